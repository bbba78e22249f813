# The Qt major version is chosen at configure time: -DKPELLIX_QT_MAJOR=5 (default, the
# host ABI of the library is Qt 5's) or 6. Everything in the tree links the versionless
# targets (Qt::Core, Qt::Network, Qt::Test), which both versions define.
#
# The two builds install side by side in one prefix: the Qt 6 build's libraries, plug-in
# folder, header folder, CMake package and pkg-config files carry a "-qt6" suffix
# (libkpellix-qt6.so, find_package(kpellix-qt6), pkg-config kpellix-qt6), so nothing of
# one can overwrite the other.
set(KPELLIX_QT_MAJOR 5 CACHE STRING "Qt major version to build against (5 or 6)")
set_property(CACHE KPELLIX_QT_MAJOR PROPERTY STRINGS 5 6)

if(KPELLIX_QT_MAJOR STREQUAL "5")
  find_package(Qt5 5.15 REQUIRED COMPONENTS Core Network Test)
  set(KPELLIX_QT_MIN_VERSION 5.15)
  set(KPELLIX_NAME_SUFFIX "")
elseif(KPELLIX_QT_MAJOR STREQUAL "6")
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Network Test)
  set(KPELLIX_QT_MIN_VERSION 6.4)
  set(KPELLIX_NAME_SUFFIX "-qt6")
else()
  message(FATAL_ERROR "KPELLIX_QT_MAJOR must be 5 or 6, not '${KPELLIX_QT_MAJOR}'")
endif()
if(NOT TARGET Qt::Core)
  message(FATAL_ERROR "Qt ${KPELLIX_QT_MAJOR} defines no versionless targets (Qt::Core); "
                      "do not set QT_NO_CREATE_VERSIONLESS_TARGETS")
endif()
message(STATUS "Building against Qt ${Qt${KPELLIX_QT_MAJOR}Core_VERSION}")

# Names of what is installed (see cmake/Install.cmake).
set(KPELLIX_PACKAGE_NAME kpellix${KPELLIX_NAME_SUFFIX})
# The network module's private folder below the library folder, next to libkhost.
set(KPELLIX_PLUGIN_SUBDIR kpellix${KPELLIX_NAME_SUFFIX})
# The headers of the Qt 6 build go below their own folder (include/kpellix-qt6/kpellix/...),
# the Qt 5 build's stay where hosts have always found them (include/kpellix/...).
if(KPELLIX_NAME_SUFFIX)
  set(KPELLIX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kpellix${KPELLIX_NAME_SUFFIX})
else()
  set(KPELLIX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
endif()
# The tools do the same work whichever Qt they were built with; the Qt 6 build keeps its
# own out of the search path so that one prefix can hold both builds.
if(KPELLIX_NAME_SUFFIX)
  set(KPELLIX_TOOLS_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/kpellix${KPELLIX_NAME_SUFFIX})
else()
  set(KPELLIX_TOOLS_INSTALL_DIR ${CMAKE_INSTALL_BINDIR})
endif()
set(KPELLIX_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/${KPELLIX_PLUGIN_SUBDIR})
