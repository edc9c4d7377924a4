#!/usr/bin/env python3
"""The host uninstaller in a real 32-bit prefix (a copy of the run's
`wineboot -i` prefix, make_wine_templates.py), after an install by the host
build of the demo packed with the uninstaller (uninstall_packages.py), Yes
to everything, and Wine's menu builder making its entries. The player then
changes veltrane.ini and adds a save in saves\\, and veltrane-uninstall is
answered Yes. Left are her two files and their folders, and nothing else of
the install: no shortcut, no desktop entry or .menu file of the game, no
menu folder Programs/Veltrane/ and no wine-Programs-Veltrane.directory. A
listing of the drive and of the home (the XDG folders) before the install
and after the removal differs by those files alone, but for what Wine
itself changes as it runs (WINE_OWN). The last box names what was kept.
Exits 77 (skipped) when Wine is missing, unless CI is set."""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import uninstall_packages  # noqa: E402
from host_prefix_test import snapshot  # noqa: E402
from uninstall_test import CAPTION, removed_box, WINDOWS_INSTALL  # noqa: E402
from wine_driver import fresh_prefixes, missing_tools, report, wait_for_builders  # noqa: E402

INSTALL = "drive_c/Program Files/Veltrane"
# What Wine changes by itself as any program runs in the prefix, and so
# never the uninstaller's doing: the icons the builder extracted stay
# (Wine's -r removes entries and menus, never icons: other programs' entries
# may share them); Wine's own menu folders, applications/wine/Programs and
# their .directory files (wine-wine, wine-Programs), which hold every Wine
# program's entries and are made by the first builder that runs; and the
# registry files and Wine's own files of the running session.
WINE_OWN = (".local/share/icons",
            ".local/share/desktop-directories/wine-wine.directory",
            ".local/share/desktop-directories/wine-Programs.directory", "prefix/system.reg", "prefix/user.reg", "prefix/userdef.reg",
            "prefix/.update-timestamp", "prefix/drive_c/windows", "prefix/drive_c/users",
            ".cache", ".local/share/mime", ".local/share/applications/mimeinfo.cache")


def listing(session):
    """Everything under the prefix and the home, as snapshot gives it,
    with Wine's own changes left out."""
    home, prefix = session.env["HOME"], session.env["WINEPREFIX"]
    state = {os.path.join("prefix", k): v for k, v in snapshot(prefix).items()}
    state.update({k: v for k, v in snapshot(home).items()})
    return {k: v for k, v in state.items() if not k.startswith(WINE_OWN) and
            k not in (".local/share/applications/wine",
                      ".local/share/applications/wine/Programs")}


def game_entries(home):
    """The game's desktop entries, .menu files and menu folder in the home."""
    found = []
    for root, dirs, files in os.walk(home):
        if os.path.relpath(root, home).startswith(".local/share/icons"):
            continue  # Wine's, as WINE_OWN says
        for name in dirs + files:
            path = os.path.relpath(os.path.join(root, name), home)
            if "Veltrane" in path or "kelvo320" in path or "uninstal" in path or \
                    "readme.desktop" in path:
                found.append(path)
    return sorted(found)


def check(session, drive_c, args, package):
    home = session.env["HOME"]
    start = os.path.join(drive_c, harness.START)
    before = listing(session)
    os.makedirs(start)
    os.link(package, os.path.join(start, "kelvo.dat"))
    result = harness.run_bounded([args.setup], "the host install", 120, cwd=start,
                                 input=b"y\ny\ny\n", capture_output=True, env=session.env)
    harness.remove(start)
    if not result.stdout.rstrip().endswith(b"Finished"):
        return ["install: %r" % result.stdout[-300:]]
    wait_for_builders(session.env)
    if not [e for e in game_entries(home) if e.endswith("kelvo320.desktop")]:
        return ["no desktop entry after the install: %s" % game_entries(home)]
    with open(os.path.join(drive_c, "Program Files/Veltrane/veltrane.ini"), "a") as f:
        f.write("volume=3\n")
    with open(os.path.join(drive_c, "Program Files/Veltrane/saves/mine.sav"), "wb") as f:
        f.write(b"her game")
    result = harness.run_bounded([args.uninstall], "the host uninstaller", 120, cwd="/",
                                 input=b"y\n", capture_output=True, env=session.env)
    wait_for_builders(session.env)
    boxes, problems = harness.parse_transcript(result.stdout.decode("utf-8", "replace"), CAPTION)
    kept = [(WINDOWS_INSTALL + "\\veltrane.ini", "changed since the install"),
            (WINDOWS_INSTALL + "\\saves", "still holds files: those kept, or added since the install"),
            (WINDOWS_INSTALL, "still holds files: those kept, or added since the install")]
    if boxes[-1:] != [removed_box(kept)] or problems or result.returncode != 0:
        problems.append("boxes %s, status %d" % (boxes, result.returncode))
    if game_entries(home):
        problems.append("left of the game's entries: %s" % game_entries(home))
    after = listing(session)
    mine = {"prefix/" + INSTALL, "prefix/" + INSTALL + "/veltrane.ini",
            "prefix/" + INSTALL + "/saves", "prefix/" + INSTALL + "/saves/mine.sav"}
    made = sorted(set(after) - set(before) - mine)
    changed = sorted(k for k in before if k in after and before[k] != after[k])
    if made or changed or set(before) - set(after):
        problems.append("made %s, changed %s, removed %s" % (
            made, changed, sorted(set(before) - set(after))))
    if set(after) & mine != mine:
        problems.append("the player's files are not all there: %s" % sorted(set(after) & mine))
    return problems


def main():
    args = uninstall_packages.program_arguments("--exe")
    missing = uninstall_packages.missing_uninstaller() or missing_tools(args.setup)
    if missing:
        return harness.unavailable(missing)
    with tempfile.TemporaryDirectory(prefix="veltrane-uninstall-wine-") as scratch:
        package = uninstall_packages.pack_demo(args.mkpackage, scratch)
        with fresh_prefixes(scratch, "win32") as prefixes:
            failed = sum(report("%s: the host uninstaller after the host install" % s.arch,
                                check(s, d, args, package)) for s, d in prefixes)
    return 1 if failed else 0


if __name__ == "__main__":
    harness.run_suite(main)
