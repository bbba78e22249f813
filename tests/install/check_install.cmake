# Run by CTest: install, configure and build the consumer, run it.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
# Names and folders of this build (the Qt 6 build's carry "-qt6").
set(inc ${INCLUDEDIR})
set(pkg kpellix${NAME_SUFFIX})
foreach(file ${LIBDIR}/libkpellix${NAME_SUFFIX}.so ${LIBDIR}/libkhost${NAME_SUFFIX}.so
             ${PLUGINDIR}/libnetmod.so ${TOOLSDIR}/kpellix-host ${TOOLSDIR}/kpellix-server
             ${inc}/kpellix/kpellixmanager.h ${inc}/kpellix/kpellixversion.h
             ${inc}/khost/applib/kcoreapplication.h ${LIBDIR}/pkgconfig/kpellix${NAME_SUFFIX}.pc
             ${LIBDIR}/pkgconfig/khost${NAME_SUFFIX}.pc ${LIBDIR}/cmake/${pkg}/${pkg}Config.cmake
             ${inc}/khost/khost/push/kpushfollower.h
             share/kpellix${NAME_SUFFIX}/kpellix-source.schema.json)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# The network module is loaded by the runtime from its private folder, never linked.
if(EXISTS ${prefix}/${LIBDIR}/libnetmod.so)
  message(FATAL_ERROR "the network module is installed on the linker's path: ${LIBDIR}/libnetmod.so")
endif()
# The host API and what a host uses of the runtime are installed; the runtime's internals
# are not.
foreach(file ${inc}/khost/hostapi/khostregistry.h ${inc}/khost/runlib/kcc.h
             ${inc}/khost/runlib/kpluginssettings.h ${inc}/khost/khost/hostruntime.h
             ${inc}/khost/khost/hostconfig.h ${inc}/khost/khost/configuration/kconfigreader.h)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
foreach(dir ${inc}/khost/khost/store ${inc}/khost/khost/settings ${inc}/khost/khost/services
            ${inc}/khost/khost/logging)
  if(EXISTS ${prefix}/${dir})
    message(FATAL_ERROR "a runtime internal is installed: ${dir}")
  endif()
endforeach()
if(EXISTS ${prefix}/${inc}/khost/khost/khostfiles.h)
  message(FATAL_ERROR "a runtime internal is installed: include/khost/khost/khostfiles.h")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DNAME_SUFFIX=${NAME_SUFFIX}
    "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the consumer failed:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the consumer failed:\n${out}")
endif()
execute_process(COMMAND ${WORK_DIR}/consumer/consumer ${WORK_DIR}/home ${prefix}/${LIBDIR}/libkpellix${NAME_SUFFIX}.so
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the consumer failed (${rc}):\n${out}")
endif()
message(STATUS "${out}")
execute_process(COMMAND ${WORK_DIR}/consumer/consumer_linked
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "linked against kpellix 2\\.0\\.0")
  message(FATAL_ERROR "the linked consumer failed (${rc}):\n${out}")
endif()
message(STATUS "${out}")
