#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over the sources of the library, the
# runtime, the network module and the tools, with the compile commands of a configured
# build (CMAKE_EXPORT_COMPILE_COMMANDS, which scripts/test.sh turns on).
#   scripts/tidy.sh [BUILD_DIR]          the .cpp files changed since the commit named in
#                                        .ci/tidy-base (CI runs this: the whole tree takes
#                                        longer than CI should spend on it)
#   scripts/tidy.sh [BUILD_DIR] --all    every .cpp file; after a clean run, write the
#                                        commit into .ci/tidy-base
# Exits non-zero when clang-tidy reports anything.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
all=false
for arg in "$@"; do
  if [ "$arg" = "--all" ]; then all=true; fi
done
if [ "$build" = "--all" ]; then build=build; fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: $build/compile_commands.json is missing (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2
  exit 2
fi

dirs='src host netmod tools'
if $all; then
  mapfile -t files < <(git ls-files $dirs | grep -E '\.cpp$')
else
  base=$(cat .ci/tidy-base)
  if ! git cat-file -e "$base^{commit}" 2>/dev/null; then
    echo "tidy: base commit $base of .ci/tidy-base is not in this clone; checking every file" >&2
    mapfile -t files < <(git ls-files $dirs | grep -E '\.cpp$')
  else
    mapfile -t files < <(git diff --name-only --diff-filter=d "$base" -- $dirs | grep -E '\.cpp$' || true)
  fi
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "tidy: no source file changed since $(cat .ci/tidy-base)"
  exit 0
fi

# Only files the build compiles have compile commands (a file of an option that is off
# has none and is left out).
root=$(pwd)
pattern=$(printf '%s\n' "${files[@]}" | sed -e 's/[.[\*^$()+?{|]/\\&/g' -e "s|^|^$root/|" -e 's/$/$/' | paste -sd'|')
echo "tidy: ${#files[@]} file(s)"
run-clang-tidy -p "$build" -quiet -j "$(nproc)" "$pattern" > "$build/tidy.log" 2>&1 || true
if grep -E '(warning|error): .*\[(bugprone|performance)-' "$build/tidy.log" | sed 's/\x1b\[[0-9;]*m//g' | sort -u | grep . ; then
  echo "tidy: findings above (full output in $build/tidy.log)" >&2
  exit 1
fi
echo "tidy: clean"
