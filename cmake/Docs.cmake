# `docs`: the API reference of the public headers, generated with Doxygen into
# <build>/docs/html. A Doxygen warning on a public header fails the target (the
# warnings are in <build>/docs/warnings.log and printed). CI builds it.
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  message(STATUS "Doxygen not found: the docs target is not available")
  return()
endif()
set(KPELLIX_DOCS_OUTPUT ${CMAKE_BINARY_DIR}/docs)
set(_kpx_docs_dirs ${PROJECT_SOURCE_DIR}/include/kpellix ${PROJECT_SOURCE_DIR}/host/api/hostapi
  ${PROJECT_SOURCE_DIR}/host/api/runlib ${PROJECT_SOURCE_DIR}/host/api/applib
  ${PROJECT_SOURCE_DIR}/host/api/cfgsvc ${PROJECT_SOURCE_DIR}/host/khost/configuration)
set(_kpx_docs_public_files ${PROJECT_SOURCE_DIR}/host/khost/hostruntime.h
  ${PROJECT_SOURCE_DIR}/host/khost/hostconfig.h ${PROJECT_SOURCE_DIR}/host/khost/push/kpushfollower.h)
set(_kpx_docs_files ${_kpx_docs_public_files} ${PROJECT_SOURCE_DIR}/docs/mainpage.md)
list(JOIN _kpx_docs_dirs " " _kpx_docs_input)
list(JOIN _kpx_docs_files " " _kpx_docs_more)
set(KPELLIX_DOCS_INPUT "${_kpx_docs_input} ${_kpx_docs_more}")
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${KPELLIX_DOCS_OUTPUT}/Doxyfile @ONLY)
set(_kpx_docs_headers ${_kpx_docs_public_files})
foreach(dir ${_kpx_docs_dirs})
  file(GLOB _kpx_h CONFIGURE_DEPENDS ${dir}/*.h)
  list(FILTER _kpx_h EXCLUDE REGEX "_p\\.h$")
  list(APPEND _kpx_docs_headers ${_kpx_h})
endforeach()
# Every class of a public header gets a \brief and a \code example (cmake/CheckDocs.awk).
add_custom_command(OUTPUT ${KPELLIX_DOCS_OUTPUT}/html/index.html
  COMMAND awk -f ${PROJECT_SOURCE_DIR}/cmake/CheckDocs.awk ${_kpx_docs_headers}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KPELLIX_DOCS_OUTPUT}/html
  COMMAND ${CMAKE_COMMAND} -DDOXYGEN=${DOXYGEN_EXECUTABLE} -DDOXYFILE=${KPELLIX_DOCS_OUTPUT}/Doxyfile
    -DLOG=${KPELLIX_DOCS_OUTPUT}/warnings.log -P ${PROJECT_SOURCE_DIR}/cmake/RunDoxygen.cmake
  DEPENDS ${_kpx_docs_headers} ${_kpx_docs_files} ${KPELLIX_DOCS_OUTPUT}/Doxyfile
    ${PROJECT_SOURCE_DIR}/cmake/CheckDocs.awk
  COMMENT "API reference (Doxygen)")
add_custom_target(docs DEPENDS ${KPELLIX_DOCS_OUTPUT}/html/index.html)
