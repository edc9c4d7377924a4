"""The benchmark's Wine mode: the Windows executable under Wine against its
two floors and xcopy, in fresh 32-bit and 64-bit prefixes on a private X
server (the tests' Wine driver), and what the shortcuts cost a player.

In each round, for each shape: the installer (Yes, No, No), bench-floor-
win32.exe (CreateFileA/WriteFile/CloseHandle), bench-floor-stdio.exe
(fopen/fwrite/fclose, as the installer writes) and `xcopy /e /i /q` of the
tree, each writing C:\\Program Files\\Veltrane, removed before each run
outside the timing, the disk synced, the order turning by one each round,
after one untimed run of each. One wine server serves all of a prefix's
runs, started persistent (wineserver -p) with the prefix's services, so
that no run pays for starting them.
Every run is `wine PROGRAM` under bench-peak-rss, timed from start to end,
with the same timestamped relay trace (of MessageBoxA and the folder calls)
for every program. The installer's time leaves out the time its boxes
stood open, read from that trace: what is left is what a floor does too,
Wine's start and end included, with the package loaded, checked and
written. Prints medians and spreads, the installer's paired ratios to each
floor and to xcopy, and its and xcopy's peak memory, anonymous and total,
next to the package size.

The shortcuts' row installs the demo package (real shortcuts with icons),
Yes to all three: the time from the start-menu answer to the desktop
question, and from the desktop answer to "Finished", with Wine's menu
builder and with it disabled (winemenubuilder.exe=d).

It has no command line of its own: it is run through run.py, with --exe
(bench/run.py --help), which builds its trees and floors first.
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import harness  # noqa: E402
import wine_driver  # noqa: E402

TARGET = "C:\\Program Files\\Veltrane"
STAMP = re.compile(r"^\s*(\d+\.\d+):")
FLOORS = ("floor-win32", "floor-stdio")


def box_times(trace):
    """[(opened, closed)] of each box, in seconds of Wine's clock."""
    boxes = []
    with open(trace, "r", encoding="latin-1") as f:
        for line in f:
            stamp = STAMP.match(line)
            if not stamp:
                continue
            if "Call user32.MessageBoxA(" in line:
                boxes.append([float(stamp.group(1)), None])
            elif "Ret  user32.MessageBoxA()" in line and boxes:
                boxes[-1][1] = float(stamp.group(1))
    return boxes


def peaks_of(trace):
    """The launcher's peak_rss and peak_anon, in bytes, from the trace."""
    peaks = {"peak_rss": 0, "peak_anon": 0}
    with open(trace, "r", encoding="latin-1") as f:
        for line in f:
            words = line.split()
            if len(words) == 2 and words[0] in peaks and words[1].isdigit():
                peaks[words[0]] = int(words[1])
    return peaks


def run_program(session, peak_rss, command, cwd, answers=None, overrides=None, check=True):
    """Runs `wine COMMAND` under the launcher; with answers, drives its boxes.
    Returns (seconds, trace); with check false, None when it fails."""
    # The same trace for every program, so that each pays for it alike: the
    # installer's boxes are read from it.
    env = dict(session.env, WINEDEBUG="+timestamp,+relay")
    if overrides:
        env["WINEDLLOVERRIDES"] = overrides
    trace = session.new_trace()
    with open(trace, "wb") as log:
        began = time.perf_counter()
        process = subprocess.Popen([peak_rss, "wine", *command], cwd=cwd, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=log)
        if answers is not None:
            problem = wine_driver.drive_boxes(process, trace, answers, session,
                                              time.monotonic() + 600)
            if problem:
                raise SystemExit("%s: %s" % (command[0], problem))
        status = process.wait()
        elapsed = time.perf_counter() - began
    if status != 0 and not check:
        return None
    if status != 0:
        raise SystemExit("%s exited with %d" % (" ".join(command), status))
    return elapsed, trace


def windows_path(drive_c, path):
    return "C:\\" + os.path.relpath(path, drive_c).replace("/", "\\")


def run_shapes(session, drive_c, shapes, args):
    bench = os.path.join(drive_c, "bench")
    os.makedirs(bench, exist_ok=True)
    floors = {name: shutil.copy(os.path.join(args.floors, "bench-%s.exe" % name), bench)
              for name in FLOORS}
    installed = os.path.join(drive_c, "Program Files", "Veltrane")
    setup = os.path.join(drive_c, "setup")
    for shape, data, folders, files, package_size in shapes:
        harness.remove(setup)
        os.makedirs(setup)
        package = os.path.join(setup, "kelvo.dat")
        shutil.copy(os.path.join(data, "kelvo.dat"), package)
        tree = os.path.join(bench, "tree")
        harness.remove(tree)
        shutil.copytree(os.path.join(data, "tree"), tree)
        tools = {
            "installer": lambda: run_program(session, args.peak_rss, [args.exe], setup,
                                             answers=["y", "n", "n"]),
            "xcopy": lambda: run_program(session, args.peak_rss,
                                         ["xcopy", "/e", "/i", "/q", windows_path(drive_c, tree),
                                          TARGET], setup),
        }
        for name in FLOORS:
            tools[name] = (lambda exe: lambda check=True: run_program(
                session, args.peak_rss, [exe, windows_path(drive_c, package), TARGET],
                setup, check=check))(floors[name])
        times = {name: [] for name in tools}
        peaks = {name: {"peak_rss": 0, "peak_anon": 0} for name in tools}
        names = list(tools)
        # One untimed run of each first: the first programs of a prefix pay
        # for what Wine does once (its libraries read from disk, the
        # registry written back).
        # A floor that cannot run the shape (its one block of the package's
        # size, 1.5 GiB, is more than a 32-bit process finds) is left out.
        for name in list(names):
            harness.remove(installed)
            if name in FLOORS and tools[name](check=False) is None:
                print("\n%s, %s prefix: %s left out, it failed (no block of %.1f MiB)"
                      % (shape, session.arch, name, package_size / 2.0 ** 20))
                names.remove(name)
                del times[name], peaks[name]
            elif name not in FLOORS:
                tools[name]()
        for round_number in range(args.runs):
            turn = round_number % len(names)
            for name in names[turn:] + names[:turn]:
                harness.remove(installed)
                if not args.quick:
                    subprocess.run(["sync"])
                elapsed, trace = tools[name]()
                if name == "installer":
                    opened = sum(closed - shown for shown, closed in box_times(trace))
                    elapsed -= opened
                for figure, value in peaks_of(trace).items():
                    peaks[name][figure] = max(peaks[name][figure], value)
                times[name].append(elapsed)
        harness.remove(installed)
        print("\n%s, %s prefix: %d folders, %d files, package %.1f MiB, %d round(s)"
              % (shape, session.arch, folders, files, package_size / 2.0 ** 20, args.runs))
        print("  %-12s %10s %10s %10s" % ("tool", "median s", "min s", "max s"))
        for name, values in times.items():
            print("  %-12s %10.3f %10.3f %10.3f" % (name, statistics.median(values),
                                                   min(values), max(values)))
        print("  %-22s %8s %8s %8s" % ("paired ratio", "median", "min", "max"))
        for other in [name for name in FLOORS if name in times] + ["xcopy"]:
            ratios = [mine / theirs for mine, theirs in zip(times["installer"], times[other])]
            print("  installer/%-12s %8.3f %8.3f %8.3f" % (other, statistics.median(ratios),
                                                          min(ratios), max(ratios)))
        # Anonymous: the process's own memory, Wine's included; total adds
        # the mapped package's pages, which the kernel may drop.
        for name in ("installer", "xcopy"):
            print("  %-9s peak memory: anonymous %.1f MiB, total %.1f MiB (package %.1f MiB)"
                  % (name, peaks[name]["peak_anon"] / 2.0 ** 20,
                     peaks[name]["peak_rss"] / 2.0 ** 20, package_size / 2.0 ** 20))


def run_shortcuts(session, drive_c, demo_package, args):
    """The waits the shortcuts put on a player, with and without Wine's menu
    builder: start-menu answer to the desktop question, desktop answer to
    "Finished"."""
    setup = os.path.join(drive_c, "setup")
    rows = {}
    for label, overrides in [("with the menu builder", None),
                             ("without (winemenubuilder.exe=d)",
                              "mscoree,mshtml=d;winemenubuilder.exe=d")]:
        spans = []
        for _ in range(args.runs):
            harness.reset_drive(drive_c)
            harness.remove(setup)
            os.makedirs(setup)
            shutil.copy(demo_package, os.path.join(setup, "kelvo.dat"))
            _, trace = run_program(session, args.peak_rss, [args.exe], setup,
                                   answers=["y", "y", "y"], overrides=overrides)
            boxes = box_times(trace)
            # Boxes: install?, installed, start menu?, desktop?, Finished.
            spans.append((boxes[3][0] - boxes[2][1], boxes[4][0] - boxes[3][1]))
        rows[label] = spans
    print("\nshortcuts, %s prefix (demo package, %d round(s)): median s [min, max]"
          % (session.arch, args.runs))
    for label, spans in rows.items():
        menu = [s[0] for s in spans]
        desktop = [s[1] for s in spans]
        print("  %-32s start menu %.3f [%.3f, %.3f]  desktop %.3f [%.3f, %.3f]" % (
            label, statistics.median(menu), min(menu), max(menu), statistics.median(desktop),
            min(desktop), max(desktop)))
    harness.reset_drive(drive_c)


def run_wine(args, shapes, demo_package):
    """Every shape and the shortcuts' row in a fresh prefix of each
    architecture; shapes are (name, data folder, folders, files, size)."""
    missing = wine_driver.missing_tools(args.exe) or next(
        ("no " + os.path.join(args.floors, "bench-%s.exe" % name) for name in FLOORS
         if not os.path.exists(os.path.join(args.floors, "bench-%s.exe" % name))), None)
    if missing:
        if os.environ.get("CI"):
            raise SystemExit("Wine mode: %s" % missing)
        print("\nWine mode skipped: %s" % missing)
        return
    scratch = os.path.join(args.work, "wine")
    os.makedirs(scratch, exist_ok=True)
    with wine_driver.fresh_prefixes(scratch, "win32,win64") as prefixes:
        for session, drive_c in prefixes:
            # One wine server for all of a prefix's runs, kept until the
            # session stops it. Otherwise it ends 3 s after a program, and
            # a program that starts after the removal and sync that come
            # before it has had the server to itself or has to start one,
            # with Wine's own services (wineboot, services.exe, plugplay,
            # winedevice, explorer): a second or more, by chance.
            for command in (["-k"], ["-w"], ["-p"]):
                subprocess.run(["wineserver", *command], env=session.env,
                               stderr=subprocess.DEVNULL)
            run_shapes(session, drive_c, shapes, args)
            run_shortcuts(session, drive_c, demo_package, args)


if __name__ == "__main__":
    import sys
    sys.exit("wine_bench.py is run through run.py: bench/run.py --exe "
             "build/win32/veltrane-setup.exe ... (see bench/run.py --help)")
