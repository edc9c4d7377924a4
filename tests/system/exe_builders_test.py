#!/usr/bin/env python3
"""The executable's menu builders under Wine, as the host build's are
tested: in a fresh 32-bit and 64-bit prefix, the prefix's menu builder is a
stand-in (win32/builder_stand_in.c, built here with the cross compiler)
that logs its working folder, starts a child of its own and never ends.
Installed with Yes to everything from c:\\setup, the installer must say
"Finished", have started one builder for each of the five shortcuts, each
in the system folder (never the folder the player started in), and once it
has ended nothing of the builders', children included, may be running: the
job they are put in ends them when the installer ends. The prefix's own
run of its builder at each wine server's start is taken out first: with
the stand-in in place it would be one of Wine's that never ends. Exits 77
(skipped) when a tool is missing, unless CI is set."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from scenarios import FINISHED  # noqa: E402
from wine_driver import (SERVER_SECONDS, fresh_prefixes, missing_tools,  # noqa: E402
                         prefix_processes, report, run_answering, wait_for_builders)

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "..", "..", "demo")
SHORTCUTS = 5  # three in the start menu, two on the desktop
# How long a builder's processes may take to be gone once the installer has
# ended: the job ends them as its last handle closes.
GONE_SECONDS = 10
# Where the prefix asks Wine to run its menu builder ("-a -r") each time a
# program finds no wine server running for the prefix and one is started.
RUN_SERVICES = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\RunServices"


def builder_processes(prefix):
    return [(pid, command) for pid, command in prefix_processes(prefix)
            if "winemenubuilder" in command.lower()]


def check_prefix(session, drive_c, exe, package, stand_in):
    # Wine's own run of the builder at a wine server's start would, with the
    # stand-in in place, be one more builder, Wine's and not the
    # installer's, started in C:\windows and never ending: so it went
    # whenever the last run's server had ended before the installer
    # started (on a busy machine). The entry is taken out of the prefix, and
    # what it started meanwhile is waited for.
    view = ["/reg:64"] if session.arch == "win64" else []
    deleted = harness.run_bounded(
        ["wine", "reg", "delete", RUN_SERVICES, "/v", "winemenubuilder", "/f", *view],
        "wine reg delete of the prefix's own builder run", SERVER_SECONDS, env=session.env,
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if deleted.returncode != 0:
        return ["wine reg delete %s winemenubuilder: status %d, %r" % (
            RUN_SERVICES, deleted.returncode, deleted.stderr[-300:])]
    wait_for_builders(session.env)
    builder = os.path.join(drive_c, "windows", "system32", "winemenubuilder.exe")
    shutil.copy(stand_in, builder)
    harness.reset_drive(drive_c)
    start = os.path.join(drive_c, harness.START)
    os.makedirs(start)
    shutil.copy(package, os.path.join(start, "kelvo.dat"))
    log = os.path.join(drive_c, "builder.log")
    harness.remove(log)
    # Native first: Wine takes its own builtin builder over a file in the
    # system folder otherwise.
    problem, calls, _ = run_answering(session, exe, start, ["y", "y", "y"],
                                      overrides="mscoree,mshtml=d;winemenubuilder.exe=n")
    failures = [problem] if problem else []
    if not calls or calls[-1][1] != FINISHED:
        failures.append("last box %r, not %r" % (calls[-1][1] if calls else None, FINISHED))
    deadline = time.monotonic() + GONE_SECONDS
    while builder_processes(session.env["WINEPREFIX"]) and time.monotonic() < deadline:
        time.sleep(0.1)
    left = builder_processes(session.env["WINEPREFIX"])
    if left:
        failures.append("running %d s after the installer ended: %s" % (
            GONE_SECONDS, ["%d %s" % found for found in left]))
    with open(log, encoding="latin-1") if os.path.exists(log) else open(os.devnull) as f:
        folders = [line.strip()[len("cwd "):] for line in f if line.startswith("cwd ")]
    if len(folders) != SHORTCUTS:
        failures.append("%d builders started, not %d" % (len(folders), SHORTCUTS))
    elsewhere = [folder for folder in folders if folder.lower().rstrip("\\") not in
                 ("c:\\windows\\system32", "c:\\windows\\syswow64")]
    if elsewhere:
        failures.append("builders started outside the system folder, in %s" % elsewhere)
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
    with tempfile.TemporaryDirectory(prefix="veltrane-exe-builders-") as scratch:
        stand_in = os.path.join(scratch, "builder_stand_in.exe")
        harness.run_bounded([shutil.which("i686-w64-mingw32-gcc"), "-O2", "-mwindows", "-s",
                             "-o", stand_in, os.path.join(HERE, "win32", "builder_stand_in.c")],
                            "the cross compiler building the builder's stand-in", 120,
                            check=True)
        package = os.path.join(scratch, "kelvo.dat")
        with open(os.path.join(DEMO, "links.args")) as f:
            links = f.read().split()
        harness.run_bounded([args.mkpackage, "--tree", os.path.join(DEMO, "tree"), *links,
                             package], "mkpackage making the demo's package", 300, check=True,
                            capture_output=True)
        with fresh_prefixes(scratch, args.arch) as prefixes:
            for session, drive_c in prefixes:
                failed += report("%s: builders in the system folder, none left running" %
                                 session.arch, check_prefix(session, drive_c,
                                                            os.path.abspath(args.exe), package,
                                                            stand_in))
    print("%d executable builder checks failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    harness.run_suite(main)
