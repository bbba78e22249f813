# Relocatable installation: every installed program and library finds the package's own
# libraries through a RUNPATH relative to itself ($ORIGIN/../lib for programs, $ORIGIN for
# libraries, which sit in that folder), so a prefix works wherever it is unpacked and
# without LD_LIBRARY_PATH. Targets call kpellix_set_install_rpath().
file(RELATIVE_PATH KPELLIX_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

function(kpellix_set_install_rpath target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(path "$ORIGIN/${KPELLIX_BIN_TO_LIB}")
  else()
    set(path "$ORIGIN")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${path}")
  # RUNPATH rather than the old RPATH: LD_LIBRARY_PATH still wins for a user who wants it.
  target_link_options(${target} PRIVATE "LINKER:--enable-new-dtags")
endfunction()
