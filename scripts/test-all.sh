#!/bin/bash
# Installs what is missing, builds every target and runs every test:
# the host build (unit, system, Wine end-to-end and benchmark smoke tests),
# the host's own tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer (the Wine tests, which run the Windows
# executable, not the host build, are left out there), and a short fuzzing
# run.
#
# Every build uses every core. The host run goes first, four suites at a
# time; then the sanitizer and fuzzing runs, which share nothing with each
# other, side by side. Their output is printed whole when both are done,
# the fuzzing run's summary last.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-machine.sh
jobs=$(nproc)
# Suites at once, whatever the core count: each Wine suite writes two
# fresh prefixes of about 600 MB and drives its boxes through its own X
# server, and with a dozen of them at once on this machine (nproc says 15)
# boxes failed to open or missed their keys; four at a time never did.
test_jobs=4

echo "== builds: Windows executable (mingw-w64, i686), host, host-sanitize, fuzz"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs"
for preset in host host-sanitize fuzz; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
done

status=0
echo "== host tests"
# A suite that fails is run once more: on a busy shared machine Wine now
# and then fails to open a box at all (MessageBoxA returns -1 at once) or
# loses a session midway, which no change of ours causes; a real fault fails
# both runs, and the first failure's output stays in the log.
ctest --preset host -j "$test_jobs" --repeat until-pass:2 </dev/null || status=1

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
for preset in host-sanitize fuzz; do
    ctest --preset "$preset" -j "$test_jobs" </dev/null >"$logs/$preset.log" 2>&1 &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
for preset in host-sanitize fuzz; do
    echo "== $preset tests"
    cat "$logs/$preset.log"
done
exit $status
