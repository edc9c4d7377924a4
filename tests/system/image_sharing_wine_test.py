#!/usr/bin/env python3
"""The executable holds its package with no write sharing, under Wine: in a
fresh 32-bit and 64-bit prefix, while the installer's "installed" box is
open (the package loaded, its view held until the run ends), a second
program's open of kelvo.dat to write (win32/open_to_write.c, built here
with the cross compiler) fails with a sharing violation; once the installer
has ended, the same open succeeds. Exits 77 (skipped) when a tool is
missing, unless CI is set."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from scenarios import STANDARD, Package  # noqa: E402
from wine_driver import (PRESS_AGAIN_AFTER, box_window, drive_boxes, fresh_prefixes,  # noqa: E402
                         missing_tools, press, read_trace, report)

PACKAGE = "C:\\setup\\kelvo.dat"
SHARING_VIOLATION = 32


def open_to_write(session, probe, setup):
    """The probe's status: 0 opened to write, else the system's error."""
    return harness.run_bounded(["wine", probe, PACKAGE], "the probe's open to write", 120,
                               cwd=setup, env=session.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


def wait_for_installed_box(process, trace, session, deadline):
    """Answers Yes to the opening question and waits until the next box
    (the install's message) stands open; a problem, or None."""
    pressed = 0.0
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return "the installer ended before its second box"
        calls, rets = read_trace(trace)
        if len(calls) >= 2 and len(rets) == 1:
            return None
        window = box_window(session.env) if len(calls) == 1 and not rets else None
        if window is not None and time.monotonic() - pressed > PRESS_AGAIN_AFTER:
            press(session.env, window, "y")
            pressed = time.monotonic()
        time.sleep(0.05)
    return "no second box within the bound"


def check_prefix(session, drive_c, exe, package, probe):
    harness.reset_drive(drive_c)
    setup = os.path.join(drive_c, "setup")
    harness.remove(setup)
    os.makedirs(setup)
    shutil.copy(package, os.path.join(setup, "kelvo.dat"))
    trace = session.new_trace()
    deadline = time.monotonic() + 120
    with open(trace, "wb") as log:
        process = subprocess.Popen(["wine", exe], cwd=setup,
                                   env=dict(session.env, WINEDEBUG="+relay"),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=log)
        problem = wait_for_installed_box(process, trace, session, deadline)
        held = open_to_write(session, probe, setup) if problem is None else None
        problem = drive_boxes(process, trace, ["y", "n", "n"], session, deadline) or problem
        process.wait()
    failures = [problem] if problem else []
    if held is not None and held != SHARING_VIOLATION:
        failures.append("while the installer ran, an open to write gave %d, not %d (a sharing "
                        "violation)" % (held, SHARING_VIOLATION))
    after = open_to_write(session, probe, setup)
    if after != 0:
        failures.append("after the installer ended, an open to write gave %d, not 0" % after)
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--arch", default="win32,win64")
    args = parser.parse_args()
    absent = missing_tools(args.exe)
    if absent:
        return harness.unavailable(absent)
    failed = 0
    with tempfile.TemporaryDirectory(prefix="veltrane-image-sharing-") as scratch:
        probe = os.path.join(scratch, "open_to_write.exe")
        harness.run_bounded([shutil.which("i686-w64-mingw32-gcc"), "-O2", "-s", "-o", probe,
                             os.path.join(HERE, "win32", "open_to_write.c")],
                            "the cross compiler building the probe", 120, check=True)
        package = os.path.join(scratch, "kelvo.dat")
        harness.build_package(args.mkpackage, Package(STANDARD), package)
        with fresh_prefixes(scratch, args.arch) as prefixes:
            for session, drive_c in prefixes:
                failed += report("%s: kelvo.dat held with no write sharing while installing" %
                                 session.arch, check_prefix(session, drive_c,
                                                            os.path.abspath(args.exe), package,
                                                            probe))
    print("%d prefixes failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    harness.run_suite(main)
