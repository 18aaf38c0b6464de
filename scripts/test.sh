#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs every test.
# Extra arguments go to ctest, e.g.  scripts/test.sh -L core   or   -LE slow
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release
cd "$root"
jobs="$(nproc)"
[ "$jobs" -gt 16 ] && jobs=16
ctest --preset release -j "$jobs" "$@"
