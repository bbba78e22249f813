# Runs Doxygen and fails on any warning, printing them (Doxygen itself only writes them
# to its log file).
execute_process(COMMAND ${DOXYGEN} ${DOXYFILE} RESULT_VARIABLE rc)
set(warnings "")
if(EXISTS ${LOG})
  file(READ ${LOG} warnings)
endif()
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "Doxygen failed (exit ${rc}) or warned:\n${warnings}")
endif()
