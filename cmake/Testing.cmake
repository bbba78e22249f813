# kpellix_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <s>] [LABELS <labels>]
#                  [STATIC_RUNTIME])
# Builds one Qt Test executable and registers it with CTest. It links libkhost.so (the
# runtime's exported API), or with STATIC_RUNTIME the runtime's static archive with all
# its internals instead; such a test must not load libkpellix.so or libnetmod.so in its
# own process (they bring libkhost.so, a second runtime). Every test gets its own
# temporary directory through TMPDIR so lock files and host homes never collide.
function(kpellix_add_test)
  cmake_parse_arguments(T "STATIC_RUNTIME" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  # Tests drive the reference host runtime (its headers included), not the API alone.
  if(T_STATIC_RUNTIME)
    set(runtime khost_runtime)
    # kpellix_core's link interface follows this choice.
    set_target_properties(${T_NAME} PROPERTIES KHOST_STATIC_RUNTIME ON)
  else()
    set(runtime khost)
  endif()
  target_link_libraries(${T_NAME} PRIVATE Qt::Test ${T_LIBS} ${runtime})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
  # The file names of the two shared libraries in this build (libkpellix.so, or
  # libkpellix-qt6.so in the Qt 6 build), for tests that load or inspect them.
  target_compile_definitions(${T_NAME} PRIVATE
    KPELLIX_TEST_LIBRARY_FILE="$<TARGET_LINKER_FILE_NAME:kpellix>"
    KPELLIX_TEST_RUNTIME_FILE="$<TARGET_LINKER_FILE_NAME:khost>")
  kpellix_set_warnings(${T_NAME})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(tmp ${CMAKE_BINARY_DIR}/testtmp/${T_NAME})
  file(MAKE_DIRECTORY ${tmp})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TMPDIR=${tmp};XDG_RUNTIME_DIR=;QT_QPA_PLATFORM=offscreen;KPELLIX_BIN_DIR=${CMAKE_BINARY_DIR}/bin;KPELLIX_LIB_DIR=${CMAKE_BINARY_DIR}/lib;KPELLIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(KPELLIX_TSAN)
    # Qt itself is not instrumented; see the suppression file for what that hides.
    set_property(TEST ${T_NAME} APPEND PROPERTY ENVIRONMENT
      "TSAN_OPTIONS=ignore_noninstrumented_modules=1 suppressions=${PROJECT_SOURCE_DIR}/tests/common/tsan.supp")
  endif()
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
    # Tests that time several real processes against each other run alone, so that a
    # loaded machine does not stretch their timing.
    if("multiprocess" IN_LIST T_LABELS)
      set_tests_properties(${T_NAME} PROPERTIES RUN_SERIAL TRUE)
    endif()
  endif()
endfunction()
