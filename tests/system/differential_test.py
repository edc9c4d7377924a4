#!/usr/bin/env python3
"""Differential test: the host build against the Windows build under Wine.

Seeded random packages, sound and damaged, with names drawn from a table of
the kinds Windows treats specially (devices, trailing dots and spaces,
refused characters, code page 1252 letters and their letter case, names that
climb out) beside ordinary ones. Each package is installed by both builds
in the same real prefix, made by wineboot, with the same answers, and the two runs are compared
box by box (kind, text, and Wine's flags and owner), by exit status, and by
the tree left in the target folders. Neither side is the expectation: any
difference fails. Exits 77 (skipped) when the executable or Wine is missing,
unless CI is set in the environment.
"""

import argparse
import collections
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import wine_driver  # noqa: E402
from scenarios import FULL_DRIVE, WINE_DRIVE, Package, Scenario, text  # noqa: E402

# Entry names by kind, as mkpackage spells them (%XX for a byte). The sound
# kinds are what a release may hold, odd or not; the refused kinds make the
# package damaged.
SOUND_NAMES = {
    "plain": ["a.txt", "data", "readme", "B.BIN", "x"],
    "nested": ["data\\x.txt", "data\\sub", "data\\sub\\y", "x\\a"],
    "letter case": ["DATA\\z.txt", "Readme", "A.TXT", "X", "Data\\SUB\\q"],
    "code page": ["caf%E9", "CAF%C9\\x", "%FF", "%9F\\e", "%9A.txt", "%8A.TXT", "%E9t%E9",
                  "%80", "%81%9D", "%D6l", "%F6L\\u"],
    "kept as given": [" lead", "com10", "nul1", "a.b.c", "LONGFI~1.TXT", "del%7F", ".cfg",
                      "conf.txt", "x.nul"],
    "longest": ["0123456789abcde", "data\\89abcdefgh"],
    "shortcut": ["kelvo320.lnk", "b.lnk", "c.lnk"],
}
REFUSED_NAMES = {
    "device": ["nul", "com1.txt", "data\\aux", "lpt%B2", "CONIN$", "Prn .x", "com0"],
    "trailing": ["a.", "a%20", "data.\\x", "...", "x\\."],
    "refused character": ["a?b", "a*", "a%01", "a<b", "a|b", "q%22"],
    "empty component": ["data\\\\x", "x\\"],
    "climbs out": ["..\\x", "a\\..\\..\\b", "\\abs", "d:x", "a/b"],
}
FLAGS = [0, 1, 2, 2, 2, 3, 1, 0x102]


def random_content(rng):
    return text(bytes(rng.randrange(256) for _ in range(rng.randint(0, 40))))


def random_package(rng):
    """A package's rows: mostly sound entries, usually after their folders,
    sometimes with one refused name."""
    kinds = list(SOUND_NAMES)
    rows, folders = [], set()
    for _ in range(rng.randint(0, 9)):
        name = rng.choice(SOUND_NAMES[rng.choice(kinds)])
        parts = name.split("\\")
        if rng.random() < 0.8:
            # Its folders first, as a sound package has them.
            for depth in range(1, len(parts)):
                folder = "\\".join(parts[:depth])
                if folder not in folders:
                    folders.add(folder)
                    rows.append((folder, 1, "-"))
        flags = rng.choice(FLAGS)
        if rows and rng.random() < 0.15:
            content = "same:%d" % rng.randrange(len(rows))  # shared content
        elif flags & 2 or rng.random() < 0.3:
            content = random_content(rng)
        else:
            content = "-"
        rows.append((name, flags, content))
        if flags & 1:
            folders.add(name)
    if rng.random() < 0.6:
        # The shortcut run, mostly complete, somewhere in the table.
        run = [("kelvo320.lnk", rng.choice([0, 2]), text(b"L1")), ("b.lnk", 0, text(b"L2")),
               ("c.lnk", 0, text(b"L3"))][:rng.choice([1, 2, 3, 3, 3, 3])]
        at = rng.randint(0, len(rows))
        rows[at:at] = run
    if rng.random() < 0.25:
        bad = rng.choice(REFUSED_NAMES[rng.choice(list(REFUSED_NAMES))])
        rows.insert(rng.randint(0, len(rows)), (bad, rng.choice([0, 1, 2]), text(b"bad")))
    return rows


def random_case(rng, index):
    rows = random_package(rng)
    answers = [rng.choice("yn") for _ in range(3)]
    answers[0] = "y" if rng.random() < 0.95 else "n"
    packages = {"kelvo.dat": Package(rows, options=["--allow-bad-names"])}
    if rng.random() < 0.2:
        packages["backup\\kelvo.dat"] = Package(random_package(rng),
                                                options=["--allow-bad-names"])
    # Mostly the prefix as wineboot made it; sometimes with the classic
    # folders laid out as well, which then take the shortcuts.
    drive = WINE_DRIVE if rng.random() < 0.7 else WINE_DRIVE + FULL_DRIVE
    return Scenario("case %d" % index, answers, [], None, packages=packages, drive=drive)


def run_on_host(case, args, drive_c, env):
    """The host build in the same real prefix the Windows build runs in, with
    the session's environment: the menu builder it starts for shortcuts in
    a real prefix then runs on the session's X server and home, as the
    Windows build's does."""
    harness.reset_drive(drive_c)
    start = harness.prepare(case, drive_c, args.mkpackage)
    result = harness.run_bounded([args.setup], "the host build on %s" % case.name, 60, cwd=start,
                                 env=env, input="".join(a + "\n" for a in case.answers).encode(),
                                 capture_output=True)
    boxes, problems = harness.parse_transcript(result.stdout.decode("utf-8", "backslashreplace"))
    return {"status": result.returncode, "boxes": boxes, "problems": problems,
            "tree": harness.watched_tree(drive_c)}


def run_on_wine(case, session, drive_c, args):
    harness.reset_drive(drive_c)
    start = harness.prepare(case, drive_c, args.mkpackage)
    trace = session.new_trace()
    with open(trace, "wb") as log:
        process = subprocess.Popen(["wine", args.exe], cwd=start,
                                   env=dict(session.env, WINEDEBUG="+relay"),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=log)
        problem = wine_driver.drive_boxes(process, trace, case.answers, session,
                                        time.monotonic() + 60)
        status = process.wait()
    calls, rets = wine_driver.read_trace(trace)
    kinds = {flags: kind for kind, flags in wine_driver.FLAGS.items()}
    # Compared as the host's terminal shows a box: control characters escaped.
    boxes = [(kinds.get(flags, "flags %08x" % flags), harness.terminal_form(text_))
             for _, text_, _, flags in calls]
    problems = [problem] if problem else []
    problems += ["box %r: owner %08x, caption %r" % (t, owner, caption)
                 for owner, t, caption, _ in calls if owner != 0 or caption != wine_driver.CAPTION]
    if len(rets) != len(calls):
        problems.append("%d boxes shown, %d closed" % (len(calls), len(rets)))
    return {"status": status, "boxes": boxes, "problems": problems,
            "tree": harness.watched_tree(drive_c)}


def compare(host, wine):
    differences = []
    for side, run in (("host", host), ("wine", wine)):
        differences += ["%s: %s" % (side, p) for p in run["problems"]]
    if host["status"] != wine["status"]:
        differences.append("exit status: host %d, wine %d" % (host["status"], wine["status"]))
    if host["boxes"] != wine["boxes"]:
        differences.append("boxes:\n    host %s\n    wine %s" % (host["boxes"], wine["boxes"]))
    tree = harness.describe_tree_difference(host["tree"], wine["tree"])
    if tree:
        differences.append("trees (expected = host, got = wine):\n" + tree)
    return differences


def describe(case):
    lines = ["answers %s" % " ".join(case.answers)]
    for path, package in case.packages.items():
        lines.append("%s:" % path)
        lines += ["    %-18r %#x %s" % row for row in package.rows]
    return "\n  ".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--setup", required=True)
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--cases", type=int, default=300)
    parser.add_argument("--seed", type=int, default=20261222)
    parser.add_argument("--shard", default="1/1",
                        help="I/N: run every Nth case from the Ith, so that N runs share them")
    args = parser.parse_args()
    args.exe, args.setup, args.mkpackage = (os.path.abspath(p) for p in
                                            (args.exe, args.setup, args.mkpackage))
    missing = wine_driver.missing_tools(args.exe)
    if missing:
        return harness.unavailable(missing)
    rng = random.Random(args.seed)
    cases = [random_case(rng, i) for i in range(args.cases)]
    shard, shards = (int(n) for n in args.shard.split("/"))
    cases = cases[shard - 1::shards]
    failed = 0
    endings = collections.Counter()
    with tempfile.TemporaryDirectory(prefix="veltrane-diff-") as scratch:
        session = wine_driver.Session(scratch, "win32")
        try:
            drive_c = session.start()
            began = time.monotonic()
            for case in cases:
                host = run_on_host(case, args, drive_c, session.env)
                differences = compare(host, run_on_wine(case, session, drive_c, args))
                last = host["boxes"][-1][1] if host["boxes"] else "no box"
                endings[last.split(" '")[0]] += 1
                if differences:
                    failed += 1
                    print("FAIL %s\n  %s\n  %s" % (case.name, describe(case),
                                                    "\n  ".join(differences)))
            print("%d cases in %.1f s; how they ended:" % (len(cases), time.monotonic() - began))
            for ending, count in endings.most_common():
                print("  %4d  %s" % (count, ending))
        finally:
            session.stop()
    print("%d of %d differential cases differ between the host and Wine (seed %d, shard %s)" % (
        failed, len(cases), args.seed, args.shard))
    return 1 if failed else 0


if __name__ == "__main__":
    harness.run_suite(main)
