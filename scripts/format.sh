#!/usr/bin/env bash
# Formats every C++ source and header of the tree with the repository's .clang-format
# (Debian 12's clang-format 14; another version may format differently).
#   scripts/format.sh           rewrite the files in place
#   scripts/format.sh --check   change nothing: list the files clang-format would change
#                               and exit 1 when there are any (CI runs this)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=fix
if [ "${1:-}" = "--check" ]; then mode=check; fi

if [ "$mode" = fix ]; then
  git ls-files -z '*.cpp' '*.h' | xargs -0 -r -P "$(nproc)" -n 20 clang-format -i
  exit 0
fi

# clang-format names each file that would change in its diagnostics ("FILE:LINE:COL:
# error: code should be clang-formatted").
bad=$(git ls-files -z '*.cpp' '*.h' |
  { xargs -0 -r -P "$(nproc)" -n 25 clang-format --dry-run -Werror 2>&1 || true; } |
  { grep -E '^[^ :]+:[0-9]+:[0-9]+: error:' || true; } | cut -d: -f1 | sort -u)
if [ -n "$bad" ]; then
  echo "format: these files differ from .clang-format (run scripts/format.sh):" >&2
  echo "$bad" | sed 's/^/  /' >&2
  exit 1
fi
echo "format: $(git ls-files '*.cpp' '*.h' | wc -l) files match .clang-format"
