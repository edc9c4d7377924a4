#!/usr/bin/env python3
"""The Windows uninstaller under Wine against what stands where the list
names a file or folder, after an install by the host build in a fresh
32-bit prefix: a FIFO, and Unix links (which Wine shows a Windows program)
to copies outside the prefix with the installed bytes, in place of listed
items, of the start-menu folder, of a shortcut and of the menu's
leftovers in the desktop's data folder. Each row of PLANTS: the run must
end within its bound, with its last box; what a link leads to must be left
as it was; what was planted must be kept, and named as kept.
Exits 77 (skipped) when a tool is missing, unless CI is set.
"""

import argparse
import hashlib
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import uninstalling  # noqa: E402
from uninstalling import (INSTALL, INSTALL_WINDOWS, MENU_FOLDER, QUESTION,  # noqa: E402
                          UNINSTALL_LINK)
from wine_driver import fresh_prefixes, missing_tools, report  # noqa: E402


def tree(top):
    found = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            key = os.path.relpath(path, top)
            if os.path.islink(path):
                found[key] = "link " + os.readlink(path)
            elif os.path.isdir(path):
                found[key] = "dir"
            else:
                with open(path, "rb") as f:
                    found[key] = hashlib.sha256(f.read()).hexdigest()
    return found


def plant_fifo(session, drive_c, victim):
    install = os.path.join(drive_c, INSTALL)
    os.remove(os.path.join(install, "readme.txt"))
    os.mkfifo(os.path.join(install, "readme.txt"))


def plant_link(top, name):
    """Moves top/name (top: a function of the session and the drive) into
    the victim's folder and leaves a Unix link to it in its place."""
    def plant(session, drive_c, victim):
        here = os.path.join(top(session, drive_c), name)
        shutil.move(here, os.path.join(victim, os.path.basename(name)))
        os.symlink(os.path.join(victim, os.path.basename(name)), here)
    return plant


def install_folder(session, drive_c):
    return os.path.join(drive_c, INSTALL)


def menu_parent(session, drive_c):
    return os.path.join(drive_c, os.path.dirname(MENU_FOLDER))


def menu_folder(session, drive_c):
    return os.path.join(drive_c, MENU_FOLDER)


def desktop_data(session, drive_c):
    return os.path.join(session.env["HOME"], ".local", "share")


MENU_WINDOWS = "C:\\" + MENU_FOLDER.replace(os.sep, "\\")
MENU_DESCRIPTION = os.path.join("desktop-directories", "wine-Programs-Veltrane.directory")

# (label, what is planted after the install, where the item that must still
# stand there after the run is (a function of the session and the drive,
# and a name below), or None, and the Windows path the last box must name
# as kept, or None). Wine removes a Unix link's target whichever way a
# program asks it to remove the link, so every link stays.
PLANTS = [
    ("a FIFO in place of a listed file", plant_fifo,
     (install_folder, "readme.txt"), INSTALL_WINDOWS + "readme.txt"),
    ("a link in place of a listed file", plant_link(install_folder, "readme.txt"),
     (install_folder, "readme.txt"), INSTALL_WINDOWS + "readme.txt"),
    ("a link in place of a listed folder, its files listed below it",
     plant_link(install_folder, "maps"), (install_folder, "maps"), INSTALL_WINDOWS + "maps"),
    ("a link in place of the start-menu folder",
     plant_link(menu_parent, "Veltrane"), (menu_parent, "Veltrane"), MENU_WINDOWS),
    ("a link in place of a shortcut", plant_link(menu_folder, UNINSTALL_LINK),
     (menu_folder, UNINSTALL_LINK), MENU_WINDOWS + "\\" + UNINSTALL_LINK),
    ("a link in place of the menu folder's description",
     plant_link(desktop_data, MENU_DESCRIPTION), (desktop_data, MENU_DESCRIPTION), None),
]


def plant_run(session, drive_c, args, package, row):
    label, plant, stays, named = row
    failures = uninstalling.install(session, drive_c, package, args.setup, "host")
    if failures:
        return failures
    victim = os.path.join(os.path.dirname(drive_c), "..", "victim-" + label.replace(" ", "-"))
    victim = os.path.abspath(victim)
    harness.remove(victim)
    os.makedirs(victim)
    if stays is not None and not os.path.lexists(os.path.join(stays[0](session, drive_c),
                                                              stays[1])):
        return ["the install left no %s to plant on" % stays[1]]
    plant(session, drive_c, victim)
    before = tree(victim)
    problem, calls, _ = uninstalling.uninstall_from_link(session, drive_c)
    if problem:
        failures.append(problem)
    texts = [text for _, text, _, _ in calls]
    if not texts or texts[0] != QUESTION or len(texts) < 2 or \
            not texts[-1].startswith("Veltrane was removed from '%s'" % INSTALL_WINDOWS):
        failures.append("boxes %r" % texts)
    if tree(victim) != before:
        failures.append("what the link leads to changed: %s, was %s" % (tree(victim), before))
    if stays is not None and not os.path.lexists(os.path.join(stays[0](session, drive_c),
                                                              stays[1])):
        failures.append("%s is gone" % stays[1])
    if named is not None and texts and "'%s': " % named not in texts[-1]:
        failures.append("the last box does not name %s as kept: %r" % (named, texts[-1]))
    harness.remove(victim)
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", help="the Windows installer (not used: the host build installs)")
    parser.add_argument("--uninstaller", required=True, help="the Windows uninstaller")
    parser.add_argument("--setup", required=True, help="the host installer")
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--arch", default="win32")
    args = parser.parse_args()
    for name in ("uninstaller", "setup", "mkpackage"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    missing = missing_tools(args.uninstaller)
    if missing:
        return harness.unavailable(missing)
    failed = total = 0
    with tempfile.TemporaryDirectory(prefix="veltrane-attack-") as scratch:
        package = uninstalling.pack(args.mkpackage, scratch, os.path.join(scratch, "kelvo.dat"))
        with fresh_prefixes(scratch, args.arch) as prefixes:
            for session, drive_c in prefixes:
                session.env.pop("XDG_DATA_HOME", None)
                for row in PLANTS:
                    total += 1
                    failed += report("%s: %s" % (session.arch, row[0]),
                                     plant_run(session, drive_c, args, package, row))
    print("%d of %d runs failed" % (failed, total))
    return 1 if failed else 0


if __name__ == "__main__":
    harness.run_suite(main)
