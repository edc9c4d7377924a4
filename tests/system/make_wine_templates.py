#!/usr/bin/env python3
"""Makes, once per test run, a fresh prefix of each architecture as the Wine
suites' sessions make theirs (wineboot -i, the relay trace's settings, its
server gone, a window made in it), in OUT/win32 and OUT/win64, each marked
ready when whole. Each session then starts from a copy (wine_driver's
Session.copy_template, through VELTRANE_WINE_TEMPLATES), instead of making
its own: a copy takes under a second, wineboot 15 to 25. Both are made side
by side; one that cannot be made is told, and its suites make their own.
With --remove, removes OUT. Exits 77 (skipped) when Wine is missing,
unless CI is set."""

import argparse
import os
import shutil
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from wine_driver import Session  # noqa: E402


def make(out, arch, failures):
    harness.remove(os.path.join(out, arch))
    session = Session(out, arch)
    try:
        try:
            session.start()
        finally:
            session.stop()
    except Exception as error:  # reported, and the suites make their own
        failures.append("%s: %s" % (arch, error))
        return
    harness.remove(os.path.join(out, arch, "tmp"))
    with open(os.path.join(out, arch, "ready"), "w") as f:
        f.write("made by make_wine_templates.py\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--arch", default="win32,win64")
    parser.add_argument("--remove", action="store_true")
    args = parser.parse_args()
    if args.remove:
        shutil.rmtree(args.out, ignore_errors=True)
        return 0
    missing = [tool for tool in ("wine", "wineboot", "wineserver", "Xvfb")
               if shutil.which(tool) is None]
    if missing:
        return harness.unavailable("missing " + " ".join(missing))
    os.environ.pop("VELTRANE_WINE_TEMPLATES", None)
    os.makedirs(args.out, exist_ok=True)
    failures = []
    threads = [threading.Thread(target=make, args=(args.out, arch, failures))
               for arch in args.arch.split(",")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # A prefix that could not be made is told, and its suites make their own,
    # where the same fault is named by the suite that meets it.
    for failure in failures:
        print("note: no shared prefix: %s" % failure)
    print("%d of %d prefixes made" % (len(threads) - len(failures), len(threads)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
