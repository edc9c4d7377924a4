#!/usr/bin/env python3
"""Runs the shared scenarios against the real Windows executable under Wine.

One private X server serves the whole run, and the scenarios run twice:
in a fresh 32-bit prefix and in a fresh 64-bit one, where the program runs
under WoW64 as on today's Windows; the target folders are reset between
scenarios. Each box is answered as a
person would, by a key press in the window titled "Veltrane installer".
Wine's relay trace, restricted to MessageBoxA and the two directory calls,
records what the program asked the platform: each box's text, caption and
flags and the button that closed it. The trace, not a sleep, tells when the
next box is up (wine_driver.py). Exits 77 (skipped) when the executable or
Wine is missing, unless CI is set in the environment: then that is a
failure. What Wine's menu builder makes of the installed shortcuts is
desktop_entries_test.py's.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from scenarios import CAPTION, SCENARIOS, SYSTEM_FOLDERS  # noqa: E402
from wine_driver import (BUTTON, FLAGS, drive_boxes, fresh_prefixes,  # noqa: E402
                         missing_tools, read_trace)


def check_trace(scenario, calls, rets):
    failures = []
    boxes = []
    for owner, text, caption, flags in calls:
        kind = {v: k for k, v in FLAGS.items()}.get(flags, "flags %08x" % flags)
        boxes.append((kind, text))
        if owner != 0 or caption != CAPTION:
            failures.append("box %r: owner %08x, caption %r" % (text, owner, caption))
    if boxes != scenario.boxes:
        failures.append("boxes:\n    expected %s\n    got      %s" % (scenario.boxes, boxes))
    answers = iter(scenario.answers)
    expected_rets = [BUTTON[next(answers, None)] if kind == "ask" else BUTTON[None]
                     for kind, _ in scenario.boxes]
    if rets != expected_rets:
        failures.append("buttons: expected %s, got %s" % (expected_rets, rets))
    return failures


def run_scenario(scenario, session, drive_c, args):
    if scenario.small_disk and os.geteuid() != 0:
        return "skipped (needs root for a tmpfs)"
    harness.reset_drive(drive_c)
    if scenario.fresh_prefix:
        # Nothing of this drive may be laid out by hand: wineboot made it all.
        lacking = [f for f in scenario.drive if not os.path.isdir(os.path.join(drive_c, f))]
        if lacking:
            return ["the prefix wineboot made lacks %s" % lacking]
    # Folders the prefix has but the scenario wants missing are moved aside.
    aside = [f for f in SYSTEM_FOLDERS if f not in scenario.drive
             and os.path.isdir(os.path.join(drive_c, f))]
    for folder in aside:
        os.rename(os.path.join(drive_c, folder), os.path.join(drive_c, folder + ".aside"))
    mounted = None
    try:
        start = harness.prepare(scenario, drive_c, args.mkpackage)
        program = args.exe
        if scenario.beside_binary is not None:
            os.makedirs(os.path.join(drive_c, "bin"))
            program = shutil.copy(args.exe, os.path.join(drive_c, "bin"))
            harness.build_package(args.mkpackage, scenario.beside_binary,
                                  os.path.join(drive_c, "bin", "kelvo.dat"))
        if scenario.small_disk:
            mounted = os.path.join(drive_c, scenario.small_disk)
            if not harness.mount_small_disk(mounted):
                mounted = None
                return "skipped (tmpfs mount refused)"
        expected_tree = harness.watched_tree(drive_c)
        trace = session.new_trace()
        env = dict(session.env, WINEDEBUG="+relay")
        with open(trace, "wb") as log:
            process = subprocess.Popen(["wine", program, "--ignored", "arguments"], cwd=start,
                                       env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=log)
            problem = drive_boxes(process, trace, scenario.answers, session,
                                  time.monotonic() + 60)
            status = process.wait()
        # Read before the folders moved aside come back.
        tree = harness.watched_tree(drive_c) if scenario.tree is not None else None
    finally:
        if mounted:
            harness.run_bounded(["umount", mounted], "umount of the small disk", 60,
                                check=True)
        for folder in aside:
            target = os.path.join(drive_c, folder)
            if os.path.isdir(target):
                shutil.rmtree(target)
            os.rename(target + ".aside", target)
    failures = [problem] if problem else []
    if status != 0:
        failures.append("exit status %d" % status)
    failures += check_trace(scenario, *read_trace(trace))
    if failures:
        # What Wine recorded of the boxes, for a failure that does not repeat.
        with open(trace, "r", encoding="latin-1") as f:
            lines = [line.strip()[:160] for line in f if "MessageBoxA" in line or ":err:" in line]
        failures.append("trace:\n    " + "\n    ".join(lines[-12:]))
    if scenario.tree is not None:
        expected_tree.update(scenario.tree)
        difference = harness.describe_tree_difference(expected_tree, tree)
        if difference:
            failures.append("tree differs:\n" + difference)
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--arch", default="win32,win64",
                        help="comma-separated prefix architectures to run the scenarios in")
    parser.add_argument("--only", help="run only scenarios whose name contains this")
    args = parser.parse_args()
    args.exe, args.mkpackage = os.path.abspath(args.exe), os.path.abspath(args.mkpackage)
    missing = missing_tools(args.exe)
    if missing:
        return harness.unavailable(missing)
    scenarios = [s for s in SCENARIOS
                 if "wine" in s.builds and (not args.only or args.only in s.name)]
    failed = total = 0
    with tempfile.TemporaryDirectory(prefix="veltrane-wine-") as scratch:
        began = time.monotonic()
        with fresh_prefixes(scratch, args.arch) as prefixes:
            for session, drive_c in prefixes:
                arch = session.arch
                print("%s prefix ready in %.1f s" % (arch, time.monotonic() - began), flush=True)
                for scenario in scenarios:
                    began = time.monotonic()
                    outcome = run_scenario(scenario, session, drive_c, args)
                    took = time.monotonic() - began
                    total += 1
                    if isinstance(outcome, str):
                        print("SKIP %s %s: %s" % (arch, scenario.name, outcome))
                    elif outcome:
                        failed += 1
                        print("FAIL %s %s (%.1f s)\n  %s" % (arch, scenario.name, took,
                                                           "\n  ".join(outcome)))
                    else:
                        print("ok   %s %s (%.1f s)" % (arch, scenario.name, took), flush=True)
                began = time.monotonic()
    print("%d of %d Wine scenario runs failed" % (failed, total))
    return 1 if failed else 0


if __name__ == "__main__":
    harness.run_suite(main)
