#!/usr/bin/env python3
"""The last check's rule for what the Wine suites left running: a process of
Wine's (its program named wine...) under a suite's folder is found; any
other process there, such as a release build of a suite that runs beside
the Wine suites, is not, and so is never ended. Each probe lives under a
folder of this test's own, which no other suite uses."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_leftovers import leftovers  # noqa: E402


def main():
    root = tempfile.mkdtemp(prefix="veltrane-leftovers-rule-")
    probes = []
    try:
        # A stand-in for a Wine program: sleep under a name of Wine's.
        wine = os.path.join(root, "wine64-preloader")
        shutil.copy(shutil.which("sleep"), wine)
        env = dict(os.environ, TMPDIR=os.path.join(root, "tmp"))
        probes.append(("wine", subprocess.Popen([wine, "30"], env=env)))
        probes.append(("other", subprocess.Popen(["sleep", "30"], env=env)))
        found = {pid for pid, _, _ in leftovers([root + "/"])}
        failures = []
        if probes[0][1].pid not in found:
            failures.append("a process of Wine's under the folder was not found")
        if probes[1][1].pid in found:
            failures.append("a process that is not Wine's was taken for a leftover")
        for failure in failures:
            print("FAIL " + failure)
        return 1 if failures else 0
    finally:
        for _, process in probes:
            process.kill()
            process.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
