#!/usr/bin/env python3
"""mkpackage --tree against tar -cf followed by a sync of the archive, on
three trees made with a fixed seed: "large", a few large files in two
folders; "small", many files of 1-4 KiB in many folders; and "entries",
100,000 files of 68 bytes. In rounds that each run both once (the order
turning by one each round), with the output removed and the disk synced
before each run, outside the timing: mkpackage writes its package synced
(fsync, then rename), tar writes its archive and `sync ARCHIVE` flushes
that file alone.
Prints the median and spread of the wall times, the paired ratio (for each
round, mkpackage's time over tar's in that round; the median with the
smallest and largest) and each tool's peak resident memory next to the
package's size. Then the same for `mkpackage --check` on the package made
against `sha256sum` of it, in five times as many rounds of their own.
Wall times are the launcher's (bench-peak-rss), from its fork of the
command to its reaping.

    bench/mkpackage_bench.py --mkpackage build/host/mkpackage \\
        --peak-rss build/host/bench/bench-peak-rss --work /tmp/mkpackage-bench

--quick makes small trees and runs one round: it keeps the benchmark
working and asserts nothing about time.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import timed  # noqa: E402

# A shell link's header, then its name: what mkpackage takes as a shortcut.
SHELL_LINK = b"L\0\0\0\x01\x14\x02\0\0\0\0\0\xc0\0\0\0\0\0\0\x46" + bytes(0x4C - 20)


def make_tree(shape, scale, folder):
    """The tree of a shape, scaled, with a seed of its own; returns its
    file count and bytes."""
    rng = random.Random(2026 + len(shape))
    tree = os.path.join(folder, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    files = total = 0
    if shape == "large":
        size = int(256 * 1024 * 1024 * scale)
        for index in range(6):
            path = os.path.join(tree, "d%d" % (index % 2), "big%d.bin" % index)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                for _ in range(0, size, 1 << 20):
                    f.write(rng.randbytes(min(1 << 20, size)))
            files, total = files + 1, total + os.path.getsize(path)
    else:
        # small: 30,000 files of 1-4 KiB in 300 folders; entries: 100,000
        # files of 68 bytes in 1,000 folders, where the per-entry work is
        # all there is.
        count, folders = (30000, 300) if shape == "small" else (100000, 1000)
        count = int(count * scale)
        for index in range(count):
            path = os.path.join(tree, "f%03d" % (index % folders), "%05d.dat" % index)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            data = rng.randbytes(rng.randint(1024, 4096) if shape == "small" else 68)
            with open(path, "wb") as f:
                f.write(data)
            files, total = files + 1, total + len(data)
    links = []
    for name in ("kelvo320.lnk", "readme.lnk", "uninst.lnk"):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(SHELL_LINK + name.encode())
        links += ["--shortcut", path]
    return tree, links, files, total


def paired(tools, runs, before_each=None):
    """Rounds that each run every tool once, the order turning by one each
    round; returns each tool's wall times and peak resident memory."""
    names = list(tools)
    times = {name: [] for name in names}
    peaks = {name: 0 for name in names}
    for round_number in range(runs):
        order = names[round_number % len(names):] + names[:round_number % len(names)]
        for name in order:
            if before_each:
                before_each()
            elapsed, peak, _ = tools[name]()
            times[name].append(elapsed)
            peaks[name] = max(peaks[name], peak)
    return times, peaks


def report(times, peaks, a, b):
    """Each tool's times and peak, then a's over b's, paired by round."""
    print("  %-16s %10s %10s %10s %14s" % ("tool", "median s", "min s", "max s", "peak RSS MiB"))
    for name in times:
        print("  %-16s %10.4f %10.4f %10.4f %14.1f" % (
            name, statistics.median(times[name]), min(times[name]), max(times[name]),
            peaks[name] / 2**20))
    ratios = [x / y for x, y in zip(times[a], times[b])]
    print("  %s / %s, paired: median %.2f [%.2f, %.2f]; %s's peak RSS %.1f MiB" % (
        a, b, statistics.median(ratios), min(ratios), max(ratios), a, peaks[a] / 2**20))


def run_shape(shape, args):
    folder = os.path.join(args.work, shape)
    os.makedirs(folder, exist_ok=True)
    tree, links, files, total = make_tree(shape, args.scale, folder)
    package, archive = os.path.join(folder, "kelvo.dat"), os.path.join(folder, "tree.tar")
    launch = [args.peak_rss]
    tools = {
        "mkpackage": lambda: timed(launch + [args.mkpackage, "--tree", tree, *links, package]),
        # tar's archive synced alone, as mkpackage syncs only its package.
        "tar+sync": lambda: timed(launch + ["sh", "-c", 'tar -cf "$1" -C "$2" . && sync "$1"',
                                            "tar", archive, tree]),
    }

    def fresh_outputs():
        for path in (package, archive):
            if os.path.exists(path):
                os.remove(path)
        subprocess.run(["sync"], check=True)

    times, peaks = paired(tools, args.runs, fresh_outputs)
    if not os.path.exists(package):  # the last round ended with tar's run
        tools["mkpackage"]()
    print("\n%s: %d files, %.1f MiB, %d round(s); package %.1f MiB" % (
        shape, files, total / 2**20, args.runs, os.path.getsize(package) / 2**20))
    report(times, peaks, "mkpackage", "tar+sync")
    # The package just made, judged against reading it whole for its digest,
    # both from the page cache, in five times the rounds: a run of --check
    # is a few milliseconds, where the machine's own noise tells most.
    checks = {
        "mkpackage --check": lambda: timed(launch + [args.mkpackage, "--check", package]),
        "sha256sum": lambda: timed(launch + ["sha256sum", package]),
    }
    times, peaks = paired(checks, 5 * args.runs)
    report(times, peaks, "mkpackage --check", "sha256sum")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--peak-rss", required=True, help="the bench-peak-rss launcher")
    parser.add_argument("--work", required=True, help="scratch folder for the trees")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--shape", choices=["large", "small", "entries"], action="append")
    parser.add_argument("--quick", action="store_true", help="small trees, one round")
    args = parser.parse_args()
    if args.quick:
        args.runs, args.scale = 1, 0.01
    for shape in args.shape or ["large", "small", "entries"]:
        run_shape(shape, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
