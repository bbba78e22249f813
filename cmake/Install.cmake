# Installation: the library a host loads, the reference host runtime it links, the
# network module it loads (next to the runtime, where the runtime looks for plug-ins),
# the tools, the public headers, a CMake package so a host project can say
#   find_package(kpellix REQUIRED)
#   target_link_libraries(myhost PRIVATE kpellix::khost)     # the reference host runtime
# and load libkpellix.so (kpellix::kpellix) with dlopen or link it, and pkg-config files
# (kpellix.pc, khost.pc) for builds without CMake.
include(CMakePackageConfigHelpers)

foreach(target kpellix khost netmod kpellix-host kpellix-server)
  kpellix_set_install_rpath(${target})
endforeach()

install(TARGETS kpellix khost khost_api EXPORT kpellixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS netmod LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kpellix DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${KPELLIX_GENERATED_DIR}/kpellix/kpellixversion.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kpellix)
# What a host includes: the host API, and of the runtime only what a host uses (the
# runtime object, its configuration and the reading API). The runtime's internals (the
# store, the INI document, the log sink, the service implementations) stay in the tree.
foreach(part runlib applib cfgsvc hostapi)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/api/${part} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/khost
    FILES_MATCHING PATTERN "*.h" PATTERN "*_p.h" EXCLUDE)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/host/khost/hostruntime.h ${PROJECT_SOURCE_DIR}/host/khost/hostconfig.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/khost/khost)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/khost/configuration DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/khost/khost
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/host/khost/push/kpushfollower.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/khost/khost/push)

set(KPELLIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kpellix)
install(EXPORT kpellixTargets NAMESPACE kpellix:: DESTINATION ${KPELLIX_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kpellixConfig.cmake.in
  ${CMAKE_BINARY_DIR}/kpellixConfig.cmake INSTALL_DESTINATION ${KPELLIX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kpellixConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kpellixConfig.cmake ${CMAKE_BINARY_DIR}/kpellixConfigVersion.cmake
  DESTINATION ${KPELLIX_CMAKE_DIR})

# pkg-config files that name their prefix relative to their own folder.
set(KPELLIX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KPELLIX_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KPELLIX_PC_TO_PREFIX "${KPELLIX_PC_TO_PREFIX}")
set(KPELLIX_PC_DL "")
foreach(lib ${CMAKE_DL_LIBS})
  string(APPEND KPELLIX_PC_DL " -l${lib}")
endforeach()
string(STRIP "${KPELLIX_PC_DL}" KPELLIX_PC_DL)
foreach(pc kpellix khost)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION ${KPELLIX_PC_DIR})
endforeach()
