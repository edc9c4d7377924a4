#!/bin/bash
# Installs what is missing, builds every target and runs every test:
# the host build (unit, system, Wine end-to-end and benchmark smoke tests),
# the host's own tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer (the Wine tests, which run the Windows
# executable, not the host build, are left out there), and a short fuzzing
# run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-machine.sh
jobs=$(nproc)

echo "== Windows executable (mingw-w64, i686)"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs"

status=0
for preset in host host-sanitize; do
    echo "== $preset build and tests"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" </dev/null || status=1
done

echo "== fuzz targets, short run"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz </dev/null || status=1

exit $status
