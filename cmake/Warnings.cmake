# Project-wide warning level; CI turns warnings into errors with KPELLIX_WERROR.
function(kpellix_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(KPELLIX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
