#!/usr/bin/env python3
"""Install throughput and memory: veltrane-setup against tar, cp and a floor.

For each shape it generates the tree (fixed seed), then times, in rounds
that each run every tool once: the installer installing the tree's package
(answers yes, no, no) into a scratch drive; tar -xf of an uncompressed tar
of the tree; cp -r of the tree; and bench-floor, the same folders and files
written from the package in memory with plain open/write/close. The order
of the tools turns by one each round. Every tool writes into the folder the
installer installs to, so that each pays for the same path walks, and runs
under the same launcher; the folder is removed and the disk synced before
each run, outside the timing. Prints the median and spread of wall time,
the ratios of the installer to the others, and the installer's peak
resident memory next to the package size. The ratios are paired: for each
round, the installer's time over the other tool's in that round, given as
the median of the rounds with their smallest and largest.

Each round also runs the installer built bound to the shape's package
(VELTRANE_RELEASE_PACKAGE, configured and built here from --source) and
`openssl dgst -sha256` on the package, the hash's own cost. The binding row
gives, per round, the bound build's extra time over the unbound one divided
by that cost: at most about 1 when the package is hashed once, in memory,
with nothing else added.

With --exe (the Windows executable, its floors beside it), the same shapes
are then timed under Wine as well (wine_bench.py).

--quick uses small trees and one run: it keeps the benchmark working, the
Wine mode included, and asserts nothing about time.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_tree  # noqa: E402
import wine_bench  # noqa: E402


def timed(command, cwd=None, stdin_text=None, env=None):
    """Wall time of one command, and its peak resident memory in bytes when
    it runs under bench-peak-rss; then the wall time is the launcher's, of
    the command alone."""
    began = time.perf_counter()
    process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if stdin_text:
        process.stdin.write(stdin_text.encode())
    process.stdin.close()
    output = process.stdout.read()
    errors = process.stderr.read()
    status = process.wait()
    elapsed = time.perf_counter() - began
    if status != 0:
        raise SystemExit("%s failed (%d): %s" % (command[0], status, errors[:300]))
    lines = errors.decode(errors="replace").splitlines()
    peak = launcher_figures(lines)
    return peak.pop("wall_ns", elapsed * 1e9) / 1e9, peak, output


def launcher_figures(lines):
    """What bench-peak-rss printed last of each figure: peak_rss and
    peak_anon in bytes, wall_ns."""
    figures = {}
    for line in lines:
        words = line.split()
        if len(words) == 2 and words[0] in ("peak_rss", "peak_anon", "wall_ns"):
            figures[words[0]] = int(words[1])
    return figures


def build_bound(package, folder, source):
    """The host installer bound to package, built in folder."""
    subprocess.run(["cmake", "--preset", "host", "-S", source, "-B", folder,
                    "-DVELTRANE_TESTS=OFF", "-DVELTRANE_RELEASE_PACKAGE=" + package],
                   cwd=source, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", folder, "--target", "veltrane-setup",
                    "-j", str(len(os.sched_getaffinity(0)))],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(folder, "veltrane-setup")


def run_shape(shape, args):
    data = os.path.join(args.work, shape)
    os.makedirs(data, exist_ok=True)
    folders, files, package_size = make_tree.generate(
        shape, args.scale, 1998, data, args.mkpackage)
    package = os.path.join(data, "kelvo.dat")
    prefix = os.path.join(args.work, "prefix")
    drive = os.path.join(prefix, "drive_c")
    setup_dir = os.path.join(drive, "setup")
    installed = os.path.join(drive, "Program Files", "Veltrane")
    shutil.rmtree(prefix, ignore_errors=True)
    os.makedirs(os.path.join(drive, "Program Files"))
    os.makedirs(setup_dir)
    os.link(package, os.path.join(setup_dir, "kelvo.dat"))
    env = dict(os.environ, WINEPREFIX=prefix)
    bound = build_bound(package, os.path.join(args.work, "bound-" + shape), args.source)

    # Every tool runs under the launcher, so that each pays for its fork
    # and exec.
    launch = [args.peak_rss]
    tools = {
        "installer": lambda: timed(launch + [args.setup], cwd=setup_dir, stdin_text="y\nn\nn\n",
                                   env=env),
        "tar": lambda: timed(launch + ["tar", "-xf", os.path.join(data, "tree.tar"), "-C",
                                       installed]),
        "cp": lambda: timed(launch + ["cp", "-r", os.path.join(data, "tree"), installed]),
        "floor": lambda: timed(launch + [args.floor, package, installed]),
        "bound": lambda: timed(launch + [bound], cwd=setup_dir, stdin_text="y\nn\nn\n",
                               env=env),
        "sha256": lambda: timed(launch + ["openssl", "dgst", "-sha256", package]),
    }
    times = {name: [] for name in tools}
    peaks = {name: {"peak_anon": 0, "peak_rss": 0} for name in tools}
    names = list(tools)
    for round_number in range(args.runs):
        # The order turns by one tool each round: a tool that always ran
        # straight after the same one would pay for what that one left the
        # disk to do.
        turn = round_number % len(names)
        for name in names[turn:] + names[:turn]:
            run = tools[name]
            shutil.rmtree(installed, ignore_errors=True)
            if name == "tar":
                os.makedirs(installed)
            # The quick run times nothing that counts, and a sync beside the
            # other test suites stalls their disk writes for seconds.
            if not args.quick:
                subprocess.run(["sync"])
            elapsed, peak, output = run()
            times[name].append(elapsed)
            for figure in peaks[name]:
                peaks[name][figure] = max(peaks[name][figure], peak.get(figure, 0))
            if name in ("installer", "bound"):
                if b"Finished" not in output:
                    raise SystemExit("installer did not finish: %r" % output[-300:])
    shutil.rmtree(prefix, ignore_errors=True)

    print("\n%s: %d folders, %d files, package %.1f MiB, %d run(s)"
          % (shape, folders, files, package_size / 2.0 ** 20, args.runs))
    print("  %-10s %10s %10s %10s" % ("tool", "median s", "min s", "max s"))
    for name, values in times.items():
        print("  %-10s %10.3f %10.3f %10.3f" % (name, statistics.median(values), min(values),
                                               max(values)))
    # Each round's installer run against the other tools' runs of the same
    # round: a ratio of medians of separate runs swings with whatever the
    # machine does meanwhile, a median of paired ratios much less.
    print("  %-16s %8s %8s %8s" % ("paired ratio", "median", "min", "max"))
    for other in ("tar", "cp", "floor"):
        ratios = [mine / theirs for mine, theirs in zip(times["installer"], times[other])]
        print("  installer/%-6s %8.2f %8.2f %8.2f" % (other, statistics.median(ratios),
                                                      min(ratios), max(ratios)))
    # The bound build's cost over the unbound one, in units of the hash's
    # own time, paired by round.
    extra = [(b - u) / h for b, u, h in zip(times["bound"], times["installer"], times["sha256"])]
    print("  (bound-installer)/sha256 %6.2f %8.2f %8.2f" % (statistics.median(extra), min(extra),
                                                           max(extra)))
    # Anonymous: the process's own memory, which the kernel must zero and
    # keep; total adds the package's pages it maps, which it may drop.
    for name in ("installer", "bound", "tar"):
        print("  %-9s peak memory: anonymous %.1f MiB, total %.1f MiB (package %.1f MiB)"
              % (name, peaks[name]["peak_anon"] / 2.0 ** 20, peaks[name]["peak_rss"] / 2.0 ** 20,
                 package_size / 2.0 ** 20))
    return shape, data, folders, files, package_size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--setup", required=True)
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--peak-rss", required=True, help="the bench-peak-rss launcher")
    parser.add_argument("--work", required=True, help="scratch folder for trees and targets")
    parser.add_argument("--source", required=True, help="the project's source, for the bound build")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--quick", action="store_true", help="small trees, one run")
    parser.add_argument("--shape", choices=["game", "small", "large"], action="append")
    parser.add_argument("--exe", help="the Windows executable, for the Wine mode")
    parser.add_argument("--floors", help="the folder of bench-floor-win32.exe and "
                        "bench-floor-stdio.exe (default: the executable's)")
    args = parser.parse_args()
    if args.exe and not args.floors:
        args.floors = os.path.dirname(os.path.abspath(args.exe))
    # The tools run from other folders, so relative paths are made whole.
    for name in ("setup", "mkpackage", "floor", "peak_rss", "work", "source", "exe", "floors"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    if args.quick:
        args.runs, args.scale = 1, 0.02
    shapes = [run_shape(shape, args) for shape in args.shape or ["game", "small", "large"]]
    if args.exe:
        demo = os.path.join(args.work, "demo-kelvo.dat")
        with open(os.path.join(args.source, "demo", "links.args"), encoding="utf-8") as f:
            links = f.read().splitlines()
        subprocess.run([args.mkpackage, "--tree", os.path.join(args.source, "demo", "tree"),
                        *links, demo], check=True, stdout=subprocess.DEVNULL)
        wine_bench.run_wine(args, shapes, demo)
    shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
