#!/usr/bin/env python3
"""The Windows uninstaller under Wine against what stands where the list
names a file or folder, after an install by the host build in a fresh
32-bit prefix: a FIFO, and Unix links (which Wine shows a Windows program)
to copies outside the prefix with the installed bytes. Each row of PLANTS:
the run must end within its bound, with its last box; what a link leads to
must be left as it was; a FIFO must be kept, and named as kept.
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
from uninstalling import INSTALL, INSTALL_WINDOWS, QUESTION  # noqa: E402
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


def plant_fifo(install, victim):
    os.remove(os.path.join(install, "readme.txt"))
    os.mkfifo(os.path.join(install, "readme.txt"))


def plant_link(name):
    def plant(install, victim):
        shutil.move(os.path.join(install, name), os.path.join(victim, name))
        os.symlink(os.path.join(victim, name), os.path.join(install, name))
    return plant


# (label, what is planted after the install, the installed name that must
# still be there after the run, or None)
PLANTS = [
    ("a FIFO in place of a listed file", plant_fifo, "readme.txt"),
    ("a link in place of a listed file", plant_link("readme.txt"), None),
    ("a link in place of a listed folder", plant_link("maps"), None),
]


def plant_run(session, drive_c, args, package, row):
    label, plant, stays = row
    failures = uninstalling.install(session, drive_c, package, args.setup, "host")
    if failures:
        return failures
    install = os.path.join(drive_c, INSTALL)
    victim = os.path.join(os.path.dirname(drive_c), "..", "victim-" + label.replace(" ", "-"))
    victim = os.path.abspath(victim)
    harness.remove(victim)
    os.makedirs(victim)
    plant(install, victim)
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
    if stays is not None:
        if not os.path.lexists(os.path.join(install, stays)):
            failures.append("%s is gone" % stays)
        elif texts and "'%s%s': " % (INSTALL_WINDOWS, stays) not in texts[-1]:
            failures.append("the last box does not name %s as kept: %r" % (stays, texts[-1]))
    harness.remove(victim)
    return failures


def main():
    parser = argparse.ArgumentParser()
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
    sys.exit(main())
