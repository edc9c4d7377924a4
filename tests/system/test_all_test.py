#!/usr/bin/env python3
"""scripts/test-all.sh fails when any suite fails, and names it. Stand-ins
for cmake, ctest and nproc, early on PATH, make each run quick: ctest fails
for one preset at a time (and for none), and nproc gives two cores (one
preset after another), four (the sanitizer and fuzzing runs side by side
after the host run), eight or fifteen (all three side by side). The status
must be 1 and the failing preset named whenever one fails, and 0 when none
does; each preset's ctest gets the suites at once the README gives; and
all of them one temporary folder of the run's own, sticky as /tmp is,
removed at the end. The machine's setup runs first, against a stand-in
for dpkg-query that finds every package installed: the packages' real
state is not this test's (another apt-get on the machine leaves man-db's
triggers pending for a moment, and setup-machine.sh would then install it,
or fail on the package manager's lock), and stand-ins for apt-get and dpkg
fail the test if the package manager is ever reached."""

import os
import subprocess
import sys
import tempfile

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PRESETS = ["host", "host-sanitize", "fuzz"]


def stand_ins(folder):
    scripts = {
        "cmake": "exit 0\n",
        "dpkg-query": 'printf "install ok installed"\n',
        "apt-get": 'echo "stand-in apt-get $*: the package manager reached"; exit 1\n',
        "dpkg": 'echo "stand-in dpkg $*: the package manager reached"; exit 1\n',
        "nproc": 'echo "$STAND_IN_CORES"\n',
        # ctest --preset NAME ...: fails for the preset named in
        # STAND_IN_FAILING, after a moment, so that side-by-side runs end
        # in either order.
        "ctest": 'sleep 0.$((RANDOM % 3))\n'
                 'echo "ctest $2"\n'
                 'echo "jobs $2 $4"\n'
                 'echo "tmpdir $2 $TMPDIR"\n'
                 '[[ -d $TMPDIR && -k $TMPDIR ]] || echo "no sticky $TMPDIR"\n'
                 '[[ $2 != "$STAND_IN_FAILING" ]] || { echo "FAILED in $2"; exit 8; }\n',
    }
    for name, body in scripts.items():
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write("#!/bin/bash\n" + body)
        os.chmod(path, 0o755)


def main():
    failures = []
    with tempfile.TemporaryDirectory(prefix="veltrane-test-all-") as scratch:
        stand_ins(scratch)
        for cores in ("2", "4", "8", "15"):
            for failing in PRESETS + [None]:
                env = dict(os.environ, PATH=scratch + ":" + os.environ["PATH"], TMPDIR=scratch,
                           STAND_IN_CORES=cores, STAND_IN_FAILING=failing or "")
                result = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "test-all.sh")],
                                        env=env, capture_output=True, text=True, timeout=300,
                                        stdin=subprocess.DEVNULL)
                label = "%s cores, %s failing" % (cores, failing or "no preset")
                setup = result.stdout.find("setup-machine: all ")
                if setup < 0 or setup > result.stdout.find("ctest ") or \
                        "the package manager reached" in result.stdout + result.stderr:
                    failures.append("%s: the setup before the tests: %r" % (
                        label, (result.stdout[:300], result.stderr[-300:])))
                ran = [p for p in PRESETS if "ctest %s\n" % p in result.stdout]
                if ran != PRESETS:
                    failures.append("%s: ran %s" % (label, ran))
                # The host run's suites mostly wait on Wine: four at once
                # below eight cores, eight from eight on; the others as many
                # as there are cores, at most four.
                wanted = {"host": 4 if int(cores) < 8 else 8}
                wanted.update({p: min(int(cores), 4) for p in PRESETS[1:]})
                jobs = {p: "jobs %s %d\n" % (p, n) for p, n in wanted.items()}
                wrong = [p for p in PRESETS if jobs[p] not in result.stdout]
                if wrong:
                    failures.append("%s: suites at once for %s not %s: %r" % (
                        label, wrong, [wanted[p] for p in wrong],
                        [line for line in result.stdout.splitlines() if line.startswith("jobs")]))
                # Every preset's suites in one folder of the run's own,
                # made under the caller's temporary folder and gone after.
                folders = {line.split(" ", 2)[2] for line in result.stdout.splitlines()
                           if line.startswith("tmpdir ")}
                folder = folders.pop() if len(folders) == 1 else None
                if folder is None or os.path.dirname(folder) != scratch or \
                        os.path.basename(folder).startswith("veltrane-") or \
                        os.path.exists(folder) or "no sticky" in result.stdout:
                    failures.append("%s: the suites' temporary folders %r (of %s), left: %s"
                                    % (label, sorted(folders | {folder}), scratch,
                                       folder is not None and os.path.exists(folder)))
                if failing is None and result.returncode != 0:
                    failures.append("%s: status %d: %s" % (label, result.returncode,
                                                           result.stdout[-300:]))
                if failing is not None and (result.returncode != 1 or
                                            "test-all: the tests of %s failed" % failing
                                            not in result.stdout):
                    failures.append("%s: status %d, and it said %r" % (
                        label, result.returncode, result.stdout[-300:]))
    for failure in failures:
        print("FAIL", failure)
    print("%d test-all runs went wrong" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
