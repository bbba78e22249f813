# Sanitizer builds. They apply to every target of the tree, including the host runtime
# and the network module, so that a fault crossing a library boundary is still caught.
if(KPELLIX_ASAN AND KPELLIX_TSAN)
  message(FATAL_ERROR "KPELLIX_ASAN and KPELLIX_TSAN cannot be combined")
endif()
if(KPELLIX_ASAN)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
if(KPELLIX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
