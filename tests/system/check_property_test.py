#!/usr/bin/env python3
"""Property: mkpackage --check says a package is sound exactly when the
host installer, answered Yes to every question on a drive laid out as a
fresh Wine prefix, ends with "Finished" and leaves the tree that a model of
the package's table says it should.

Seeded random packages: sound ones, the damaged kinds of the scenarios
(names the installer refuses, records that leave the file), and random
mixes of folders, files, both flag bits and flags 0, with letter-case twins
(names drawn from every letter of 1252, ß, µ and ÿ among them, and names
that only a fold unlike Windows' takes for one, as ß and SS),
files before their folders and the shortcut run anywhere, short, missing or
with a folder in a name. The model follows the table as the installer does,
with Windows' letter case: a later name that is one on Windows with an
earlier one lands on it, keeping the earlier spelling.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from scenarios import (DIR, FINISHED, REFUSED_NAMES, SCENARIOS, WINE_DESKTOP,  # noqa: E402
                       WINE_DRIVE, WINE_PROGRAMS, Package, Scenario, text)

INSTALL = "Program Files/Veltrane"
# Name parts with letter-case twins, those Windows treats specially among
# them: ß and µ have no capital (ß is not SS), ÿ's is Ÿ, outside Latin-1.
PARTS = ["a", "A", "b", "data", "DATA", "Data", "caf\u00e9", "CAF\u00c9", "x.txt", "X.TXT",
         "s\u0161", "S\u0160", "stra\u00dfe", "STRASSE", "strasse", "\u00b5", "\u00ff",
         "\u0178", "\u0153", "\u0152"]


def random_part(rng):
    """A fixed part, or one or two letters of 1252 drawn from all of them."""
    if rng.random() < 0.6:
        return rng.choice(PARTS)
    return "".join(rng.choice(harness.LETTERS_1252) for _ in range(rng.randint(1, 2)))
RUN = ["kelvo320.lnk", "b.lnk", "c.lnk"]


def spelled(name):
    """A name as mkpackage's manifest spells it: %XX for every byte past ASCII."""
    return "".join(c if ord(c) < 0x80 and c != "%" else "%%%02X" % c.encode("cp1252")[0]
                   for c in name)


def random_rows(rng):
    """(name, flags, content bytes or None) rows."""
    rows = []
    for _ in range(rng.randint(0, 8)):
        name = "x" * 16
        while len(name.encode("cp1252")) > 15:  # what a record holds
            name = "\\".join(random_part(rng) for _ in range(rng.choice([1, 1, 2, 2, 3])))
        flags = rng.choice([1, 1, 2, 2, 2, 3, 0])
        rows.append((name, flags, bytes([rng.randrange(256)]) * rng.randint(0, 5)))
        if rng.random() < 0.6:
            # Usually the folders first, as a sound package has them.
            parts = name.split("\\")
            for cut in range(len(parts) - 1, 0, -1):
                rows.insert(len(rows) - 1, ("\\".join(parts[:cut]), 1, None))
    if rng.random() < 0.25:
        # Names that only a fold like Python's str.upper() takes for one.
        for name in rng.sample(["stra\u00dfe", "STRASSE", "strasse", "\u00df", "SS"], 2):
            rows.insert(rng.randint(0, len(rows)), (name, 2, bytes([rng.randrange(256)])))
    roll = rng.random()
    if roll < 0.85:
        run = [(n, rng.choice([0, 0, 2]), b"L" + bytes([i])) for i, n in enumerate(RUN)]
        if rng.random() < 0.15:
            run = run[:rng.choice([1, 2])]
        if rng.random() < 0.1 and len(run) > 1:
            run[rng.randrange(1, len(run))] = ("data\\s.lnk", 0, b"L9")
        if rng.random() < 0.1 and len(run) == 3:
            run[2] = ("B.LNK", 0, b"L7")
        at = rng.randint(0, len(rows))
        rows[at:at] = run
    if rng.random() < 0.1:
        _, bad, _ = rng.choice(REFUSED_NAMES)
        rows.insert(rng.randint(0, len(rows)), (bad.replace("%20", " ").replace("%01", "\x01")
                                                 .replace("%B9", "\u00b9"), 2, b"bad"))
    return rows


def model(rows):
    """What the installer leaves with Yes to every question, as a tree, or
    None when it fails."""
    tree = {INSTALL: DIR}
    fold = harness.windows_fold
    keys = {fold(INSTALL): INSTALL}  # folded path -> path as first spelled

    def resolve(folder, name):
        path = folder + "/" + name
        return keys.get(fold(path), path)

    def place(folder, name, content):
        """Writes a file or makes a folder (content DIR); False on failure."""
        parts = name.split("\\")
        for part in parts[:-1]:
            folder = resolve(folder, part)
            if tree.get(folder) != DIR:
                return False
        path = resolve(folder, parts[-1])
        there = tree.get(path)
        if content == DIR:
            if there is not None and there != DIR:
                return False
        elif there == DIR:
            return False
        tree[path] = content
        keys[fold(path)] = path
        return True

    for name, flags, content in rows:
        if flags & 1 and not place(INSTALL, name, DIR):
            return None
        if flags & 2 and not place(INSTALL, name, content or b""):
            return None
    first = next((i for i, row in enumerate(rows) if row[0] == RUN[0]), None)
    tree[WINE_DESKTOP] = DIR
    for folder, count in ((WINE_PROGRAMS + "/Veltrane", 3), (WINE_DESKTOP, 2)):
        if first is None or len(rows) - first < count:
            return None
        run = rows[first:first + count]
        if any("\\" in name for name, _, _ in run):
            return None
        tree[folder] = DIR
        keys[fold(folder)] = folder
        for name, _, content in run:
            path = resolve(folder, name)
            tree[path] = content or b""
            keys[fold(path)] = path
    return tree


def run_case(args, rows, scratch):
    """(--check's verdict, whether the install matched the model, detail)."""
    prefix = os.path.join(scratch, "prefix")
    shutil.rmtree(prefix, ignore_errors=True)
    drive_c = os.path.join(prefix, "drive_c")
    manifest = [(spelled(n), f, text(c) if c is not None else "-") for n, f, c in rows]
    case = Scenario("case", ["y", "y", "y"], [], None, drive=WINE_DRIVE,
                    packages={"kelvo.dat": Package(manifest, options=["--allow-bad-names"])})
    start = harness.prepare(case, drive_c, args.mkpackage)
    package = os.path.join(start, "kelvo.dat")
    checked = subprocess.run([args.mkpackage, "--check", package], capture_output=True,
                             text=True)
    result = subprocess.run([args.setup], cwd=start, env=dict(os.environ, WINEPREFIX=prefix),
                            input=b"y\ny\ny\n", capture_output=True, timeout=60)
    boxes, _ = harness.parse_transcript(result.stdout.decode("utf-8", "backslashreplace"))
    finished = bool(boxes) and boxes[-1] == ("show", FINISHED)
    expected = model(rows)
    tree = harness.watched_tree(drive_c)
    matched = finished and expected is not None and tree == expected
    detail = "check: %s\n  boxes: %s\n  %s" % (
        checked.stderr.strip() or checked.stdout.strip(), boxes[-1:],
        harness.describe_tree_difference(expected or {}, tree) if finished else "")
    return checked.returncode == 0, matched, detail


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--setup", required=True)
    parser.add_argument("--cases", type=int, default=300)
    parser.add_argument("--seed", type=int, default=20261222)
    args = parser.parse_args()
    args.mkpackage, args.setup = os.path.abspath(args.mkpackage), os.path.abspath(args.setup)
    rng = random.Random(args.seed)
    failed = sound = 0
    with tempfile.TemporaryDirectory(prefix="veltrane-check-") as scratch:
        # The damaged packages of the scenarios, then random ones.
        fixed = [s.packages["kelvo.dat"] for s in SCENARIOS
                 if s.name.startswith("damaged: ") and s.packages["kelvo.dat"].raw is None]
        for index in range(args.cases):
            rows = random_rows(rng)
            said_sound, matched, detail = run_case(args, rows, scratch)
            sound += said_sound
            if said_sound != matched:
                failed += 1
                print("FAIL case %d: --check says %s, the install %s the model\n  rows %r\n  %s"
                      % (index, "sound" if said_sound else "unsound",
                         "matched" if matched else "did not match", rows, detail))
        for package in fixed:
            start = os.path.join(scratch, "fixed")
            os.makedirs(start, exist_ok=True)
            path = os.path.join(start, "kelvo.dat")
            harness.build_package(args.mkpackage, package, path)
            if subprocess.run([args.mkpackage, "--check", path],
                              capture_output=True).returncode == 0:
                failed += 1
                print("FAIL damaged package said sound: %r" % package.rows)
    print("%d of %d packages: --check and the installer disagree (%d sound; seed %d)" % (
        failed, args.cases + len(fixed), sound, args.seed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
