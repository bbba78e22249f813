#!/usr/bin/env bash
# The test command: installs what is missing, configures, builds into $BUILD_DIR
# (default build/) and runs the whole suite. Exits non-zero on any failure.
# Extra configure arguments can be given in KPELLIX_CMAKE_ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
extra=()
if [ -n "${KPELLIX_CMAKE_ARGS:-}" ]; then
  read -r -a extra <<<"$KPELLIX_CMAKE_ARGS"
fi
if [ "${CI:-}" = "true" ]; then
  extra+=(-DKPELLIX_WERROR=ON)
fi

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "${extra[@]}"
cmake --build "$BUILD_DIR" -j "$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" ${CTEST_ARGS:-}

# The Debian packages with the default build (Qt 5, no sanitizer), when asked for with
# KPELLIX_PACKAGE_TEST=on: as root only, since it installs and removes them (exit 77:
# skipped). CI runs it on its own after this script (.ci/run).
if [ "${KPELLIX_PACKAGE_TEST:-off}" = "on" ] && [ -z "${KPELLIX_CMAKE_ARGS:-}" ]; then
  rc=0
  scripts/package-test.sh || rc=$?
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then
    exit "$rc"
  fi
fi
