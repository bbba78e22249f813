# Installation: the library a host loads, the reference host runtime it links, the
# network module it loads (next to the runtime, where the runtime looks for plug-ins),
# the tools, the public headers and a CMake package so a host project can say
#   find_package(kpellix REQUIRED)
#   target_link_libraries(myhost PRIVATE kpellix::khost)     # the reference host runtime
# and load libkpellix.so (kpellix::kpellix) with dlopen or link it.
include(CMakePackageConfigHelpers)

install(TARGETS kpellix khost EXPORT kpellixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS netmod LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kpellix DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
foreach(part runlib applib cfgsvc khost)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/${part} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/khost
    FILES_MATCHING PATTERN "*.h" PATTERN "*_p.h" EXCLUDE)
endforeach()

set(KPELLIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kpellix)
install(EXPORT kpellixTargets NAMESPACE kpellix:: DESTINATION ${KPELLIX_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kpellixConfig.cmake.in
  ${CMAKE_BINARY_DIR}/kpellixConfig.cmake INSTALL_DESTINATION ${KPELLIX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kpellixConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kpellixConfig.cmake ${CMAKE_BINARY_DIR}/kpellixConfigVersion.cmake
  DESTINATION ${KPELLIX_CMAKE_DIR})
