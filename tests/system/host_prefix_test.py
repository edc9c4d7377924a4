#!/usr/bin/env python3
"""The host build and the Wine prefix it is given: which prefixes it takes,
and the menu builder it starts for each shortcut in a real one.

A real prefix is told by the menu builder wineboot puts in
drive_c/windows/system32 at once, before its registry files exist. Here the
prefixes are laid out by hand with that file, and the Wine loader is a
stand-in early on PATH that records its arguments, so nothing of Wine runs:
  - PATH with an empty entry first, and a program named wine in the
    start-menu folder the installer moves into: only the loader on PATH's
    absolute entry runs, once for each shortcut, and it gets the shortcut's
    path in UTF-8 (the third shortcut is café.lnk);
  - a FIFO where the registry file system.reg would be: the install ends
    with "Finished" within its bound;
  - a prefix owned by another user (as root only): one box names it and
    says why, and nothing changes, neither in it nor where its links point;
  - a drive_c that is a regular file, or a link to nothing: the no-prefix
    box, and nothing is made;
  - a relative WINEPREFIX: the install ends with "Finished", and the
    shortcuts are in that prefix.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from scenarios import (FINISHED, FULL_DRIVE, WINE_DRIVE, WINE_PROGRAMS,  # noqa: E402
                       WINE_PROGRAMS_PATH)

DEMO_TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo", "tree")
LINKS = ["--link", "kelvo320.lnk=veltrane.exe", "--link", "readme.lnk=readme.txt",
         "--icon", "veltrane.exe", "--link", "café.lnk=veltrane.exe"]
# What the stand-in loader is given, one run a line, for Yes to everything:
# the three start-menu shortcuts, then the two desktop ones.
DESKTOP_PATH = "C:\\users\\Public\\Desktop"
BUILDER_RUNS = ["winemenubuilder.exe -w %s\\Veltrane\\%s" % (WINE_PROGRAMS_PATH, name)
                for name in ("kelvo320.lnk", "readme.lnk", "café.lnk")] + \
               ["winemenubuilder.exe -w %s\\%s" % (DESKTOP_PATH, name)
                for name in ("kelvo320.lnk", "readme.lnk")]
SECONDS = 30


def make_package(mkpackage, out):
    subprocess.run([mkpackage, "--tree", DEMO_TREE, *LINKS, out], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write_script(path, body):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


def real_prefix(scratch, package, registry="file"):
    """A prefix as wineboot makes it, with its menu builder, the package in
    c:\\setup, and system.reg a file, a FIFO or absent; returns (prefix,
    start folder)."""
    prefix = os.path.join(scratch, "prefix")
    harness.remove(prefix)
    drive_c = os.path.join(prefix, "drive_c")
    for folder in WINE_DRIVE + ["windows/system32"]:
        os.makedirs(os.path.join(drive_c, folder), exist_ok=True)
    with open(os.path.join(drive_c, "windows/system32/winemenubuilder.exe"), "wb") as f:
        f.write(b"MZ")
    registry_path = os.path.join(prefix, "system.reg")
    if registry == "file":
        with open(registry_path, "w") as f:
            f.write("WINE REGISTRY Version 2\n#arch=win32\n")
    elif registry == "fifo":
        os.mkfifo(registry_path)
    start = os.path.join(drive_c, harness.START)
    os.makedirs(start)
    shutil.copy(package, os.path.join(start, "kelvo.dat"))
    return prefix, start


def run(setup, cwd, env, answers=b"y\ny\ny\n"):
    """(boxes, problems) of one run, a run that outlives SECONDS a problem."""
    try:
        result = subprocess.run([setup], cwd=cwd, env=env, input=answers, capture_output=True,
                                timeout=SECONDS)
    except subprocess.TimeoutExpired:
        return [], ["still running after %d s" % SECONDS]
    boxes, problems = harness.parse_transcript(result.stdout.decode("utf-8", "backslashreplace"))
    if result.returncode != 0:
        problems.append("exit status %d" % result.returncode)
    return boxes, problems


def finished(boxes, problems):
    if boxes and boxes[-1] == ("show", FINISHED):
        return problems
    return problems + ["last box %r, not %r" % (boxes[-1:] or None, FINISHED)]


def snapshot(folder):
    """Every path under folder, links not followed: what stands there."""
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            state[os.path.relpath(path, folder)] = harness.node(path)
    return state


def loader_checks(args, scratch, package):
    """PATH's empty entry and a wine in the start-menu folder; the UTF-8
    path; a FIFO system.reg."""
    failures = []
    loader_log = os.path.join(scratch, "loader.log")
    planted_log = os.path.join(scratch, "planted.log")
    fake_bin = os.path.join(scratch, "bin")
    write_script(os.path.join(fake_bin, "wine"), 'printf "%%s\\n" "$*" >> "%s"\n' % loader_log)
    env = dict(os.environ, PATH=":%s:%s" % (fake_bin, os.environ.get("PATH", "/usr/bin:/bin")))

    harness.remove(loader_log)
    prefix, start = real_prefix(scratch, package)
    write_script(os.path.join(prefix, "drive_c", WINE_PROGRAMS, "Veltrane", "wine"),
                 'echo "$PWD" >> "%s"\n' % planted_log)
    env["WINEPREFIX"] = prefix
    failures += ["PATH with an empty entry: " + p for p in finished(*run(args.setup, start, env))]
    if os.path.exists(planted_log):
        with open(planted_log) as f:
            failures.append("the wine in the start-menu folder ran, in %s" % f.read().split())
    runs = []
    if os.path.exists(loader_log):
        with open(loader_log, encoding="utf-8", errors="backslashreplace") as f:
            runs = f.read().splitlines()
    # The builders of one offer are started one after another and run at
    # once, so their lines may come in any order.
    if sorted(runs) != sorted(BUILDER_RUNS):
        failures.append("the loader on PATH ran with:\n    %s\n  expected:\n    %s" % (
            "\n    ".join(runs), "\n    ".join(BUILDER_RUNS)))

    prefix, start = real_prefix(scratch, package, registry="fifo")
    env["WINEPREFIX"] = prefix
    failures += ["FIFO system.reg: " + p for p in finished(*run(args.setup, start, env))]
    return failures


def refusal_checks(args, scratch, package):
    """A prefix that is not the user's; a drive_c that is no folder."""
    failures = []
    if os.geteuid() == 0:
        prefix, start = real_prefix(scratch, package, registry=None)
        outside = os.path.join(scratch, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "root-only"), "w") as f:
            f.write("root's own\n")
        os.chmod(os.path.join(outside, "root-only"), 0o600)
        installed = os.path.join(prefix, "drive_c", "Program Files", "Veltrane")
        os.makedirs(os.path.join(installed, "docs"))
        os.symlink(os.path.join(outside, "root-only"), os.path.join(installed, "veltrane.exe"))
        os.symlink(os.path.join(outside, "made-by-root"), os.path.join(installed, "readme.txt"))
        os.chown(prefix, 4242, 4242)
        before = snapshot(scratch)
        boxes, problems = run(args.setup, start, dict(os.environ, WINEPREFIX=prefix))
        expected = [("show", "the Wine prefix '%s' is not owned by you: run the installer as "
                             "its owner, or name another prefix in WINEPREFIX" % prefix)]
        if boxes != expected or problems:
            failures.append("another user's prefix: %s %s" % (boxes, problems))
        if snapshot(scratch) != before:
            failures.append("another user's prefix: something changed")
        os.chown(prefix, 0, 0)
    else:
        print("skipped: another user's prefix (needs root)")

    for kind in ("regular file", "link to nothing"):
        prefix = os.path.join(scratch, "no-drive")
        harness.remove(prefix)
        os.makedirs(prefix)
        drive_c = os.path.join(prefix, "drive_c")
        if kind == "regular file":
            with open(drive_c, "w") as f:
                f.write("not a drive\n")
        else:
            os.symlink(os.path.join(scratch, "nowhere"), drive_c)
        before = snapshot(scratch)
        boxes, problems = run(args.setup, scratch, dict(os.environ, WINEPREFIX=prefix))
        expected = [("show", "no Wine prefix in '%s' (it has no drive_c): make one with "
                             "'wineboot -i', or name another in WINEPREFIX" % prefix)]
        if boxes != expected or problems:
            failures.append("drive_c a %s: %s %s" % (kind, boxes, problems))
        if snapshot(scratch) != before:
            failures.append("drive_c a %s: something was made" % kind)
    return failures


def relative_prefix_checks(args, scratch, package):
    """WINEPREFIX=pfx, relative to the folder the installer starts in."""
    folder = os.path.join(scratch, "relative")
    drive_c = os.path.join(folder, "pfx", "drive_c")
    for name in FULL_DRIVE:
        os.makedirs(os.path.join(drive_c, name))
    shutil.copy(package, os.path.join(folder, "kelvo.dat"))
    failures = finished(*run(args.setup, folder, dict(os.environ, WINEPREFIX="pfx")))
    for link in ("windows/start menu/programs/Veltrane/café.lnk", "windows/desktop/kelvo320.lnk",
                 "Program Files/Veltrane/veltrane.exe"):
        if not os.path.isfile(os.path.join(drive_c, link)):
            failures.append("no %s in the relative prefix" % link)
    return ["relative WINEPREFIX: " + f for f in failures]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--setup", required=True)
    parser.add_argument("--mkpackage", required=True)
    args = parser.parse_args()
    args.setup = os.path.abspath(args.setup)
    failed = 0
    with tempfile.TemporaryDirectory(prefix="veltrane-host-prefix-") as scratch:
        package = os.path.join(scratch, "kelvo.dat")
        make_package(args.mkpackage, package)
        for label, check in [("the menu builder's loader and its arguments", loader_checks),
                             ("prefixes refused", refusal_checks),
                             ("a relative prefix", relative_prefix_checks)]:
            failures = check(args, scratch, package)
            failed += 1 if failures else 0
            print("%s %s%s" % ("FAIL" if failures else "ok  ", label,
                               "".join("\n  " + line for line in failures)), flush=True)
    print("%d of 3 host prefix checks failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
