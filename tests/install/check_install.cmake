# Run by CTest: install, configure and build the consumer, run it.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(file lib/libkpellix.so lib/libkhost.so lib/libnetmod.so bin/kpellix-host bin/kpellix-server
             include/kpellix/kpellixmanager.h include/kpellix/kpellixversion.h
             include/khost/applib/kcoreapplication.h lib/pkgconfig/kpellix.pc lib/pkgconfig/khost.pc
             lib/cmake/kpellix/kpellixConfig.cmake share/kpellix/kpellix-source.schema.json)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# The host API and what a host uses of the runtime are installed; the runtime's internals
# are not.
foreach(file include/khost/hostapi/khostregistry.h include/khost/runlib/kcc.h
             include/khost/runlib/kpluginssettings.h include/khost/khost/hostruntime.h
             include/khost/khost/hostconfig.h include/khost/khost/configuration/kconfigreader.h)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
foreach(dir include/khost/khost/store include/khost/khost/settings include/khost/khost/services
            include/khost/khost/logging)
  if(EXISTS ${prefix}/${dir})
    message(FATAL_ERROR "a runtime internal is installed: ${dir}")
  endif()
endforeach()
if(EXISTS ${prefix}/include/khost/khost/khostfiles.h)
  message(FATAL_ERROR "a runtime internal is installed: include/khost/khost/khostfiles.h")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix}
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
execute_process(COMMAND ${WORK_DIR}/consumer/consumer ${WORK_DIR}/home ${prefix}/lib/libkpellix.so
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
