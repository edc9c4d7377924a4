"""Packages that carry the uninstaller, for the uninstaller's suites and the
benchmark: a game tree packed with mkpackage --tree --uninstaller and the
demo's shortcuts with the uninstaller's (demo/uninstaller.args); and the
uninstall list's lines, for the suites that damage a list."""

import argparse
import hashlib
import os
import shutil
import subprocess

import harness
from scenarios import WINE_DRIVE

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO_TREE = os.path.join(HERE, "..", "..", "demo", "tree")
# The demo's options with the uninstaller: its first two links, and the
# uninstaller's in place of windowed.lnk, one argument a line.
with open(os.path.join(HERE, "..", "..", "demo", "uninstaller.args"), encoding="utf-8") as f:
    UNINSTALL_LINKS = f.read().splitlines()


def item_line(kind, name, content=None, places=None):
    if kind == "folder":
        return "folder %s" % name
    digest = hashlib.sha256(content).hexdigest()
    if kind == "file":
        return "file %d %s %s" % (len(content), digest, name)
    return "shortcut %d %s %s %s" % (len(content), digest, places, name)


def scratch_drive(folder):
    """A drive laid out as a fresh prefix has it; returns drive_c."""
    shutil.rmtree(folder, ignore_errors=True)
    drive_c = os.path.join(folder, "drive_c")
    for name in WINE_DRIVE:
        os.makedirs(os.path.join(drive_c, name))
    return drive_c


# Where the win32 build puts the uninstaller mkpackage packs, by default.
BUILT_UNINSTALLER = os.path.join(HERE, "..", "..", "build", "win32", "uninstal.exe")


def missing_uninstaller():
    """What is missing for a package with the uninstaller in a build of the
    host alone, or None: mkpackage packs the win32 build's."""
    if os.path.isfile(BUILT_UNINSTALLER):
        return None
    return "no %s: build the win32 preset" % os.path.normpath(BUILT_UNINSTALLER)


def pack(mkpackage, tree, options, out, scratch):
    """Packs a copy of tree into out with options (which hold --uninstaller);
    returns the copy's path."""
    game = os.path.join(scratch, "game")
    shutil.rmtree(game, ignore_errors=True)
    shutil.copytree(tree, game)
    harness.run_bounded([mkpackage, "--tree", game, *options, out], "mkpackage making " + out,
                        300, check=True, stdout=subprocess.DEVNULL)
    return game


def program_arguments(*unused):
    """The suites' command line, the three programs made absolute; each of
    unused is an option taken and ignored (the Wine suites' common --exe)."""
    parser = argparse.ArgumentParser()
    for option in unused:
        parser.add_argument(option, help="unused: the Wine suites' common option")
    for option in ("--setup", "--uninstall", "--mkpackage"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    for name in ("setup", "uninstall", "mkpackage"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    return args


def pack_demo(mkpackage, scratch):
    """The demo packed with its uninstaller into scratch; its path."""
    package = os.path.join(scratch, "kelvo.dat")
    pack(mkpackage, DEMO_TREE, UNINSTALL_LINKS, package, scratch)
    return package


def run_checks(checks, args, scratch):
    """Runs each (label, check) on args and scratch, printing its failures;
    returns how many checks failed."""
    failed = 0
    for label, check in checks:
        failures = check(args, scratch)
        failed += 1 if failures else 0
        print("%s %s%s" % ("FAIL" if failures else "ok  ", label,
                           "".join("\n  " + line for line in failures)), flush=True)
    return failed

