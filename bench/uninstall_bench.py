#!/usr/bin/env python3
"""The host uninstaller against rm -r: the small shape's tree at scale 1.5
(make_tree.py: 30,000 files of 1-4 KiB in 300 folders), packed with the
uninstaller (tests/system/uninstall_packages.py) and installed by
veltrane-setup into a scratch drive before each timed run, outside the
timing. Each round times veltrane-uninstall (Yes) removing the install and
rm -r removing the same installed tree, the order turning each round
(A B, then B A); the disk is synced before each run. Prints each tool's
median [min, max] and the paired ratio's. Asserts nothing about time."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import make_tree  # noqa: E402
import uninstall_packages  # noqa: E402


def install(args, package, prefix):
    drive_c = uninstall_packages.scratch_drive(prefix)
    start = os.path.join(drive_c, "setup")
    os.makedirs(start)
    os.link(package, os.path.join(start, "kelvo.dat"))
    subprocess.run([args.setup], cwd=start, input=b"y\nn\nn\n", check=True,
                   stdout=subprocess.DEVNULL, env=dict(os.environ, WINEPREFIX=prefix))
    shutil.rmtree(start)
    subprocess.run(["sync"])
    return os.path.join(drive_c, "Program Files", "Veltrane")


def timed(command, env=None, stdin=None):
    began = time.perf_counter()
    result = subprocess.run(command, env=env, input=stdin, capture_output=True)
    elapsed = time.perf_counter() - began
    if result.returncode != 0:
        raise SystemExit("%s failed: %r" % (command[0], result.stderr[-300:]))
    return elapsed, result.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--setup", required=True)
    parser.add_argument("--uninstall", required=True)
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--scale", type=float, default=1.5)
    args = parser.parse_args()
    for name in ("setup", "uninstall", "mkpackage", "work"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    os.makedirs(args.work, exist_ok=True)
    _, files, _ = make_tree.generate("small", args.scale, 1998, args.work, args.mkpackage)
    package = os.path.join(args.work, "uninstall.dat")
    uninstall_packages.pack(args.mkpackage, os.path.join(args.work, "tree"),
                            ["--uninstaller", "--link", "kelvo320.lnk=uninstal.exe",
                             "--link", "readme.lnk=uninstal.exe",
                             "--link", "uninstal.lnk=uninstal.exe"], package, args.work)
    prefix = os.path.join(args.work, "prefix")
    env = dict(os.environ, WINEPREFIX=prefix)

    def uninstaller():
        install(args, package, prefix)
        elapsed, out = timed([args.uninstall], env, b"y\n")
        if b"was removed from" not in out or os.path.exists(
                os.path.join(prefix, "drive_c", "Program Files", "Veltrane")):
            raise SystemExit("the uninstall did not remove everything: %r" % out[-300:])
        return elapsed

    def rm():
        return timed(["rm", "-r", install(args, package, prefix)])[0]

    tools = [("uninstaller", uninstaller), ("rm -r", rm)]
    times = {name: [] for name, _ in tools}
    for round_number in range(args.runs):
        for name, run in tools[round_number % 2:] + tools[:round_number % 2]:
            times[name].append(run())
    print("%d files, %d rounds" % (files, args.runs))
    for name, values in times.items():
        print("  %-12s median %.3f s [%.3f, %.3f]" % (name, statistics.median(values),
                                                     min(values), max(values)))
    ratios = [a / b for a, b in zip(times["uninstaller"], times["rm -r"])]
    print("  uninstaller/rm -r paired: median %.2f [%.2f, %.2f]" % (
        statistics.median(ratios), min(ratios), max(ratios)))
    shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
