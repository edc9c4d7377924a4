#!/bin/bash
# Installs what is missing, builds every target and runs every test:
# the host build (unit, system, Wine end-to-end and benchmark smoke tests),
# the host's own tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer (the Wine tests, which run the Windows
# executable, not the host build, are left out there), and a short fuzzing
# run.
#
# Builds use every core this process may run on (nproc honours the affinity
# mask, so "taskset -c 0,1" gives two). The host run's long suites are the
# Wine ones, which spend most of their time waiting on Wine's server, on
# its start and on the boxes, so it takes more suites at once than there
# are cores: four below eight cores, eight from eight on. Each Wine suite
# writes its own prefix copy of about 600 MB and drives its boxes through
# its own X server. The sanitizer and fuzzing runs keep the processors
# busy and take as many suites at once as there are cores, at most four.
# They share nothing with each other or with the host run: from eight
# cores on they go side by side with the host run, from four side by side
# after it, below four one after the other. Their output is printed whole
# when they are done, the fuzzing run's summary last. A suite that fails
# is not run again.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-machine.sh

# One folder of this run's own, under the temporary folder, for every
# suite's scratch: its prefixes, homes, X and wine servers and files. The
# check for Wine left running ends only what lies there, so a second run
# on the machine (another checkout, CI beside a manual run) and a player's
# own Wine under /tmp are left alone. Sticky and open to all, as /tmp is:
# the suites run some steps as other users.
# (Not named "veltrane-...", which a run under /tmp itself looks in.)
run_folder=$(mktemp -d "${TMPDIR:-/tmp}/veltrane.run.XXXXXXXX")
chmod 1777 "$run_folder"
export TMPDIR=$run_folder
echo "== this run's temporary folder: $run_folder"
jobs=$(nproc)
host_jobs=$(( jobs < 8 ? 4 : 8 ))
test_jobs=$(( jobs < 4 ? jobs : 4 ))
echo "== $jobs cores: builds with -j $jobs; $host_jobs host suites at once, $test_jobs in the others"

echo "== builds: Windows executable (mingw-w64, i686), host, host-sanitize, fuzz"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs"
for preset in host host-sanitize fuzz; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
done

trap 'rm -rf "$run_folder"' EXIT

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

if (( jobs < 4 )); then
    for preset in host host-sanitize fuzz; do
        echo "== $preset tests"
        suites=$([[ $preset == host ]] && echo "$host_jobs" || echo "$test_jobs")
        ctest --preset "$preset" -j "$suites" </dev/null || failed+=("$preset")
    done
    finish_run
fi

logs=$(mktemp -d)
pids=()
presets=(host-sanitize fuzz)
start_others() {
    for preset in "${presets[@]}"; do
        ctest --preset "$preset" -j "$test_jobs" </dev/null >"$logs/$preset.log" 2>&1 &
        pids+=($!)
    done
}
(( jobs < 8 )) || start_others
echo "== host tests"
ctest --preset host -j "$host_jobs" </dev/null || failed+=(host)
(( jobs >= 8 )) || start_others
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || failed+=("${presets[$i]}")
done
for preset in "${presets[@]}"; do
    echo "== $preset tests"
    cat "$logs/$preset.log"
done
finish_run
