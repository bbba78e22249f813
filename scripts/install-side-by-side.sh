#!/usr/bin/env bash
# Installs the Qt 5 build and the Qt 6 build into one fresh prefix and checks that they
# live side by side: no file is installed by both, and each CMake package and pkg-config
# file names the Qt it was built with. Both builds must be built already.
#   scripts/install-side-by-side.sh [QT5_BUILD_DIR] [QT6_BUILD_DIR]   (build, build-qt6)
set -euo pipefail
cd "$(dirname "$0")/.."

qt5=${1:-build}
qt6=${2:-build-qt6}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

fail() {
  echo "install-side-by-side: $*" >&2
  exit 1
}

for b in "$qt5" "$qt6"; do
  [ -f "$b/CMakeCache.txt" ] || fail "$b is not a configured build folder"
done
grep -q '^KPELLIX_QT_MAJOR:STRING=5$' "$qt5/CMakeCache.txt" || fail "$qt5 is not a Qt 5 build"
grep -q '^KPELLIX_QT_MAJOR:STRING=6$' "$qt6/CMakeCache.txt" || fail "$qt6 is not a Qt 6 build"

cmake --install "$qt5" --prefix "$prefix" >/dev/null
cp "$qt5/install_manifest.txt" "$prefix.qt5"
cmake --install "$qt6" --prefix "$prefix" >/dev/null
cp "$qt6/install_manifest.txt" "$prefix.qt6"
trap 'rm -rf "$prefix" "$prefix.qt5" "$prefix.qt6"' EXIT

both=$(comm -12 <(sort "$prefix.qt5") <(sort "$prefix.qt6"))
[ -z "$both" ] || fail "installed by both builds:
$both"

libdir=$(grep -m1 '^CMAKE_INSTALL_LIBDIR:' "$qt5/CMakeCache.txt" | cut -d= -f2)
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
for pc in kpellix khost; do
  pkg-config --print-requires "$pc" | grep -q '^Qt5Core' || fail "$pc.pc does not require Qt5Core"
  pkg-config --print-requires "$pc-qt6" | grep -q '^Qt6Core' || fail "$pc-qt6.pc does not require Qt6Core"
  pkg-config --libs "$pc" | grep -q -- "-l$pc\b" || fail "$pc.pc does not link lib$pc"
  pkg-config --libs "$pc-qt6" | grep -q -- "-l$pc-qt6\b" || fail "$pc-qt6.pc does not link lib$pc-qt6"
done
grep -q 'find_dependency(Qt5 ' "$prefix/$libdir/cmake/kpellix/kpellixConfig.cmake" ||
  fail "the kpellix CMake package does not ask for Qt 5"
grep -q 'find_dependency(Qt6 ' "$prefix/$libdir/cmake/kpellix-qt6/kpellix-qt6Config.cmake" ||
  fail "the kpellix-qt6 CMake package does not ask for Qt 6"
for lib in libkpellix.so libkhost.so libkpellix-qt6.so libkhost-qt6.so \
  kpellix/libnetmod.so kpellix-qt6/libnetmod.so; do
  [ -e "$prefix/$libdir/$lib" ] || fail "$lib is not installed"
done
echo "install-side-by-side: $(wc -l <"$prefix.qt5") + $(wc -l <"$prefix.qt6") files, none shared"
