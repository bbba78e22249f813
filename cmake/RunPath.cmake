# Relocatable installation: every installed program and library finds the package's own
# libraries through a RUNPATH relative to itself ($ORIGIN/../lib for programs, $ORIGIN for
# libraries, which sit in that folder, $ORIGIN/.. for the network module in its private
# folder below it), so a prefix works wherever it is unpacked and without
# LD_LIBRARY_PATH. Targets call kpellix_set_install_rpath().
function(kpellix_set_install_rpath target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    file(RELATIVE_PATH to_lib ${CMAKE_INSTALL_PREFIX}/${KPELLIX_TOOLS_INSTALL_DIR}
      ${CMAKE_INSTALL_FULL_LIBDIR})
    string(REGEX REPLACE "/$" "" to_lib "${to_lib}")
    set(path "$ORIGIN/${to_lib}")
  elseif(type STREQUAL "MODULE_LIBRARY")
    file(RELATIVE_PATH to_lib ${CMAKE_INSTALL_PREFIX}/${KPELLIX_PLUGIN_INSTALL_DIR}
      ${CMAKE_INSTALL_FULL_LIBDIR})
    string(REGEX REPLACE "/$" "" to_lib "${to_lib}")
    set(path "$ORIGIN/${to_lib}")
  else()
    set(path "$ORIGIN")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${path}")
  # RUNPATH rather than the old RPATH: LD_LIBRARY_PATH still wins for a user who wants it.
  target_link_options(${target} PRIVATE "LINKER:--enable-new-dtags")
endfunction()
