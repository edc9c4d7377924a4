#!/usr/bin/env python3
"""The last check's rule for what the Wine suites left running: a process of
Wine's (its program named wine...) under a suite's folder is found; any
other process there, such as a release build of a suite that runs beside
the Wine suites, or a program of a folder whose name starts with wine, is
not, and so is never ended; and the check of a run with a temporary folder
of its own leaves another run's Wine alone. Each probe lives under a
folder of this test's own, which no other suite uses."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_leftovers import leftovers  # noqa: E402


def other_run_failures(root):
    """The check as the test command runs it, in a temporary folder of the
    run's own, leaves alone the Wine of another run (or a player's) under
    the usual temporary folder, here root; the same check run with root as
    its temporary folder finds it and ends it, as it should its own."""
    usual = os.path.join(root, "usual")
    os.makedirs(usual)
    ours = tempfile.mkdtemp(prefix="veltrane.run.", dir=usual)
    server = os.path.join(root, "wineserver")
    shutil.copy(shutil.which("sleep"), server)
    theirs = subprocess.Popen([server, "30"], env=dict(
        os.environ, TMPDIR=os.path.join(usual, "veltrane-another-run", "tmp")))
    check = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                          "wine_leftovers.py"),
             "--templates", os.path.join(root, "templates")]
    failures = []
    try:
        ran = subprocess.run(check, env=dict(os.environ, TMPDIR=ours), capture_output=True,
                             text=True, timeout=60)
        if ran.returncode != 0 or theirs.poll() is not None:
            failures.append("the check in a run's own folder ended another run's Wine (status "
                            "%d): %s" % (ran.returncode, ran.stdout.strip()))
        ran = subprocess.run(check, env=dict(os.environ, TMPDIR=usual), capture_output=True,
                             text=True, timeout=60)
        if ran.returncode != 1 or theirs.wait(timeout=30) is None:
            failures.append("the check in the usual folder did not find the Wine under it "
                            "(status %d)" % ran.returncode)
    finally:
        theirs.kill()
        theirs.wait()
    return failures


def main():
    root = tempfile.mkdtemp(prefix="veltrane-leftovers-rule-")
    os.makedirs(os.path.join(root, "wine-tools"))
    # Stand-ins, each sleep under another name: (what it stands for, its
    # program or None for sleep itself, whether it is Wine's).
    cases = [("a program named as Wine's", os.path.join(root, "wine64-preloader"), True),
             ("a program that is not Wine's", None, False),
             ("a program of a folder named for Wine", os.path.join(root, "wine-tools", "sleep"),
              False)]
    probes = []
    try:
        env = dict(os.environ, TMPDIR=os.path.join(root, "tmp"))
        for label, program, wine in cases:
            if program is not None:
                shutil.copy(shutil.which("sleep"), program)
            probes.append((label, wine, subprocess.Popen([program or "sleep", "30"], env=env)))
        found = {pid for pid, _, _ in leftovers([root + "/"])}
        failures = []
        for label, wine, process in probes:
            if wine and process.pid not in found:
                failures.append("%s under the folder was not found" % label)
            elif not wine and process.pid in found:
                failures.append("%s was taken for a leftover of Wine's" % label)
        failures += other_run_failures(root)
        for failure in failures:
            print("FAIL " + failure)
        return 1 if failures else 0
    finally:
        for _, _, process in probes:
            process.kill()
            process.wait()
        shutil.rmtree(root, ignore_errors=True)

if __name__ == "__main__":
    sys.exit(main())
