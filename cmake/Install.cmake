# Installation: the library a host loads, the reference host runtime it links, the
# network module it loads (in the package's private plug-in folder below the library
# folder, where the runtime looks first: <libdir>/kpellix/libnetmod.so), the tools, the
# public headers, a CMake package so a host project can say
#   find_package(kpellix REQUIRED)                           # kpellix-qt6 for the Qt 6 build
#   target_link_libraries(myhost PRIVATE kpellix::khost)     # the reference host runtime
# and load libkpellix.so (kpellix::kpellix) with dlopen or link it, and pkg-config files
# (kpellix.pc, khost.pc; kpellix-qt6.pc, khost-qt6.pc) for builds without CMake.
# The Qt 6 build's names carry "-qt6" (cmake/Qt.cmake), so both builds share a prefix.
include(CMakePackageConfigHelpers)

set_target_properties(kpellix PROPERTIES OUTPUT_NAME kpellix${KPELLIX_NAME_SUFFIX})
set_target_properties(khost PROPERTIES OUTPUT_NAME khost${KPELLIX_NAME_SUFFIX})

foreach(target kpellix khost netmod kpellix-host kpellix-server)
  kpellix_set_install_rpath(${target})
endforeach()

install(TARGETS kpellix khost khost_api EXPORT kpellixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS netmod LIBRARY DESTINATION ${KPELLIX_PLUGIN_INSTALL_DIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kpellix DESTINATION ${KPELLIX_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${KPELLIX_GENERATED_DIR}/kpellix/kpellixversion.h
  DESTINATION ${KPELLIX_INSTALL_INCLUDEDIR}/kpellix)
# What a host includes: the host API, and of the runtime only what a host uses (the
# runtime object, its configuration and the reading API). The runtime's internals (the
# store, the INI document, the log sink, the service implementations) stay in the tree.
foreach(part runlib applib cfgsvc hostapi)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/api/${part} DESTINATION ${KPELLIX_INSTALL_INCLUDEDIR}/khost
    FILES_MATCHING PATTERN "*.h" PATTERN "*_p.h" EXCLUDE)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/host/khost/hostruntime.h ${PROJECT_SOURCE_DIR}/host/khost/hostconfig.h
  DESTINATION ${KPELLIX_INSTALL_INCLUDEDIR}/khost/khost)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/khost/configuration DESTINATION ${KPELLIX_INSTALL_INCLUDEDIR}/khost/khost
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/host/khost/push/kpushfollower.h
  DESTINATION ${KPELLIX_INSTALL_INCLUDEDIR}/khost/khost/push)

set(KPELLIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${KPELLIX_PACKAGE_NAME})
install(EXPORT kpellixTargets NAMESPACE kpellix:: DESTINATION ${KPELLIX_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kpellixConfig.cmake.in
  ${CMAKE_BINARY_DIR}/${KPELLIX_PACKAGE_NAME}Config.cmake INSTALL_DESTINATION ${KPELLIX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/${KPELLIX_PACKAGE_NAME}ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/${KPELLIX_PACKAGE_NAME}Config.cmake
  ${CMAKE_BINARY_DIR}/${KPELLIX_PACKAGE_NAME}ConfigVersion.cmake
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
option(KPELLIX_PC_FPIC "Name -fPIC in the pkg-config files' Cflags" ON)
set(KPELLIX_PC_PIC_FLAG "")
if(KPELLIX_PC_FPIC)
  set(KPELLIX_PC_PIC_FLAG "-fPIC")
endif()
foreach(pc kpellix khost)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in
    ${CMAKE_BINARY_DIR}/pkgconfig/${pc}${KPELLIX_NAME_SUFFIX}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${pc}${KPELLIX_NAME_SUFFIX}.pc DESTINATION ${KPELLIX_PC_DIR})
endforeach()

# Manual pages and bash completion of the tools, for the build whose tools are on the
# search path (the Qt 6 build keeps its tools in a private folder, see cmake/Qt.cmake).
if(KPELLIX_TOOLS_INSTALL_DIR STREQUAL CMAKE_INSTALL_BINDIR)
  install(FILES ${PROJECT_SOURCE_DIR}/dist/man/kpellix-host.1 ${PROJECT_SOURCE_DIR}/dist/man/kpellix-server.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/dist/bash-completion/kpellix-host
    ${PROJECT_SOURCE_DIR}/dist/bash-completion/kpellix-server
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()
# The service: a systemd unit (its own user, state in /var/lib/kpellix) and its options
# file in /etc/kpellix/. Off by default: a plain prefix has no use for them; the Debian
# packages turn it on.
option(KPELLIX_INSTALL_SERVICE "Install the systemd unit and /etc/kpellix/server.json" OFF)
if(KPELLIX_INSTALL_SERVICE)
  install(FILES ${PROJECT_SOURCE_DIR}/dist/systemd/kpellix-server.service DESTINATION /lib/systemd/system)
  install(FILES ${PROJECT_SOURCE_DIR}/dist/config/server.json DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/kpellix)
endif()
