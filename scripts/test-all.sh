#!/bin/bash
# Installs what is missing, builds every target and runs every test:
# the host build (unit, system, Wine end-to-end and benchmark smoke tests),
# the host's own tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer (the Wine tests, which run the Windows
# executable, not the host build, are left out there), and a short fuzzing
# run.
#
# Builds use every core this process may run on (nproc honours the affinity
# mask, so "taskset -c 0,1" gives two). The host run takes four suites at
# once whatever the cores: its long suites are the Wine ones, which spend
# most of their time waiting on Wine's server, on its start and on the
# boxes, so that on two cores four at once still leave the processors
# idle at times, and each writes its own prefix copy of about 600 MB and
# drives its boxes through its own X server; more than four gain nothing
# on a big machine. The sanitizer and fuzzing runs, which keep the
# processors busy, take as many suites at once as there are cores, at most
# four. With four cores or more, those two runs, which share nothing with
# each other, go side by side after the host run, and their output is
# printed whole when both are done, the fuzzing run's summary last; with
# fewer, one after the other. A suite that fails is not run again.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-machine.sh
jobs=$(nproc)
host_jobs=4
test_jobs=$(( jobs < 4 ? jobs : 4 ))
echo "== $jobs cores: builds with -j $jobs; $host_jobs host suites at once, $test_jobs in the others"

echo "== builds: Windows executable (mingw-w64, i686), host, host-sanitize, fuzz"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs"
for preset in host host-sanitize fuzz; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
done

# The presets whose tests failed, named at the end: the status is 1 when
# any did. A run that passes ends with ctest's own closing line.
failed=()
finish_run() {
    if [[ ${#failed[@]} -gt 0 ]]; then
        echo "test-all: the tests of ${failed[*]} failed"
        exit 1
    fi
    exit 0
}

echo "== host tests"
ctest --preset host -j "$host_jobs" </dev/null || failed+=(host)

if (( jobs < 4 )); then
    for preset in host-sanitize fuzz; do
        echo "== $preset tests"
        ctest --preset "$preset" -j "$test_jobs" </dev/null || failed+=("$preset")
    done
    finish_run
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
presets=(host-sanitize fuzz)
for preset in "${presets[@]}"; do
    ctest --preset "$preset" -j "$test_jobs" </dev/null >"$logs/$preset.log" 2>&1 &
    pids+=($!)
done
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || failed+=("${presets[$i]}")
done
for preset in "${presets[@]}"; do
    echo "== $preset tests"
    cat "$logs/$preset.log"
done
finish_run
