#!/usr/bin/env python3
"""The Windows uninstaller under Wine, end to end.

In a fresh 32-bit and a fresh 64-bit prefix, the demo game packed with the
uninstaller (its first two shortcuts and the Uninstall shortcut,
uninstal.lnk) is installed with Yes to everything, by the Windows
executable and by the host build, with Wine's real menu builder making the
desktop's entries. One installed file is then changed and a save added in
the install's saves folder (or, in one run, nothing is touched), and the
uninstaller is started as the Uninstall shortcut names it: its target in
its working folder, as lnkinfo reads them in the placed shortcut file. Yes
to its question; then its last box must be the expected text, and the
whole prefix's drive and the home (where the menu builder keeps the XDG
folders) must be as before the install, but for the files kept and the
folders holding them, and the uninstaller's own file and folder, which go
at the restart. After `wineboot -r`, which carries out the removals left
to the next start, they must be gone.

Then a table of damaged lists, each put in place of the installed one: a
list whose digests match no file (each is kept and named, nothing outside
the install is touched), and lists cut short, naming "..", or naming an
absolute path (refused whole: nothing at all is removed, and the box says
which line is wrong and why).
Exits 77 (skipped) when a tool is missing, unless CI is set.
"""

import argparse
import hashlib
import os
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import uninstalling  # noqa: E402
from uninstalling import INSTALL, INSTALL_WINDOWS, QUESTION, removed_text  # noqa: E402
from wine_driver import fresh_prefixes, missing_tools, report  # noqa: E402

# What Wine itself writes in a prefix and a home whatever runs in them,
# left out of the before-and-after listings, each with everything below it:
# the registry files (the wine server saves the whole registry, the
# uninstaller's pending removals included, and `wineboot -r` clears them),
# the temporary folders and caches of Wine's own programs, and the icons
# the menu builder extracts for each shortcut's entry, which its -r does
# not remove, and which are named by a hash of the icon's source, not by
# the game.
IGNORED = {
    # (and the temporary file, reg*.tmp, each is written to first)
    "prefix": ["system.reg", "user.reg", "userdef.reg", ".update-timestamp"],
    "drive_c": ["windows/temp", "users/root/Temp", "users/root/AppData/Local/Temp",
                "windows/Installer"],
    "home": [".cache", "DATA/icons"],
}
# What the menu builder makes in the desktop's data folder for the first
# entry of any Windows program, shared by every program's entries: the
# menu's "wine" and "Programs" folders and their descriptions. Left out by
# themselves; what is in them is listed.
WINE_MENU_SHARED = ["DATA/applications/wine", "DATA/applications/wine/Programs",
                    "DATA/desktop-directories/wine-wine.directory",
                    "DATA/desktop-directories/wine-Programs.directory"]
CHANGED = "veltrane.ini"
SAVE = "saves\\slot2.sav"
# A file of the player's straight in the install folder, which no listed
# folder holds: the folder cannot go at the restart then.
LOOSE = "hiscore.txt"


def listing(top, ignored, alone=()):
    """Everything below top but the ignored paths (and all below them) and
    the paths alone (themselves only): relative path -> "dir", "link
    TARGET" or the SHA-256 of a file."""
    found = {}
    for root, dirs, files in os.walk(top):
        relative = os.path.relpath(root, top)
        dirs[:] = [d for d in dirs
                   if os.path.normpath(os.path.join(relative, d)) not in ignored]
        for name in dirs + files:
            path = os.path.join(root, name)
            key = os.path.normpath(os.path.join(relative, name))
            if key in ignored or key in alone:
                continue
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                found[key] = "link " + os.readlink(path)
            elif stat.S_ISDIR(info.st_mode):
                found[key] = "dir"
            else:
                with open(path, "rb") as f:
                    found[key] = hashlib.sha256(f.read()).hexdigest()
    return found


def snapshot(session, drive_c):
    """The prefix's drive and the home, each as listing() gives it, keyed by
    "drive_c/..." and "home/...", and the prefix's own files beside them."""
    prefix = os.path.dirname(drive_c)
    home = session.env["HOME"]
    data = os.path.relpath(session.env.get("XDG_DATA_HOME", os.path.join(home, ".local", "share")),
                           home)
    ignored = {name: [path.replace("DATA", data) for path in paths]
               for name, paths in IGNORED.items()}
    alone = [path.replace("DATA", data) for path in WINE_MENU_SHARED]
    whole = {}
    for name, top in [("drive_c", drive_c), ("home", home)]:
        for key, value in listing(top, ignored[name], alone if name == "home" else ()).items():
            whole[name + "/" + key] = value
    for name in os.listdir(prefix):
        saving = name.startswith("reg") and name.endswith(".tmp")
        if name not in IGNORED["prefix"] and name not in ("drive_c", "dosdevices") and not saving:
            whole["prefix/" + name] = "present"
    return whole


def difference(expected, actual):
    lines = []
    for key in sorted(set(expected) | set(actual)):
        if expected.get(key) != actual.get(key):
            lines.append("  %s: expected %s, got %s" % (key, expected.get(key, "<absent>"),
                                                        actual.get(key, "<absent>")))
    return lines[:40] + (["  and %d more" % (len(lines) - 40)] if len(lines) > 40 else [])


def change_install(drive_c, player):
    """The player's changes: one installed file changed, a save added (or,
    for "loose", only a file of hers put straight in the install folder).
    Returns the listing entries they leave, keyed as snapshot() keys them."""
    if not player:
        return {}
    install = os.path.join(drive_c, INSTALL)
    if player == "loose":
        with open(os.path.join(install, LOOSE), "wb") as f:
            f.write(b"1. Ann 4200\r\n")
        with open(os.path.join(install, LOOSE), "rb") as f:
            return {os.path.join("drive_c", INSTALL, LOOSE): hashlib.sha256(f.read()).hexdigest(),
                    os.path.join("drive_c", INSTALL): "dir",
                    os.path.join("drive_c", "Program Files"): "dir"}
    with open(os.path.join(install, CHANGED), "ab") as f:
        f.write(b"volume=3\r\n")
    with open(os.path.join(install, *SAVE.split("\\")), "wb") as f:
        f.write(b"level 2, 40 coins\r\n")
    left = {}
    for relative in ("", CHANGED, "saves", SAVE):
        path = os.path.join(install, *relative.split("\\")) if relative else install
        key = os.path.normpath(os.path.join("drive_c", INSTALL, *relative.split("\\")))
        if os.path.isdir(path):
            left[key] = "dir"
        else:
            with open(path, "rb") as f:
                left[key] = hashlib.sha256(f.read()).hexdigest()
    left[os.path.join("drive_c", "Program Files")] = "dir"
    return left


def restart(session):
    """`wineboot -r`, Windows' restart as Wine has it, which carries out the
    removals left to the next start; then the server is let go, so that the
    registry it saves says what the restart left."""
    harness.run_bounded(["wineboot", "-r"], "wineboot -r restarting the %s prefix" % session.arch,
                        120, env=session.env, stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


# The runs of one prefix: the installing build, and whether the player
# changed anything ("loose": only a file of hers straight in the install
# folder). With nothing of the player's, the folder itself goes at the
# restart; with her file in it, it cannot, and the last box must not say it
# does.
RUNS = [("exe", True), ("exe", False), ("host", True), ("host", "loose")]


def uninstall_run(session, drive_c, args, package, build, player):
    harness.reset_drive(drive_c)
    before = snapshot(session, drive_c)
    installer = args.exe if build == "exe" else args.setup
    failures = uninstalling.install(session, drive_c, package, installer, build)
    if failures:
        return failures
    kept = change_install(drive_c, player)
    problem, calls, _ = uninstalling.uninstall_from_link(session, drive_c)
    failures = [problem] if problem else []
    texts = [text for _, text, _, _ in calls]
    # The install folder is named as kept too, when anything kept is in
    # it: only the uninstaller's own file goes at the restart then, and the
    # box must not promise the folder.
    folder_kept = (INSTALL_WINDOWS.rstrip("\\"), "still holds files: those kept, or added since the install")
    kept_named = {
        True: [(INSTALL_WINDOWS + CHANGED, "changed since the install"),
               (INSTALL_WINDOWS + "saves", "still holds files: those kept, or added since the install"), folder_kept],
        "loose": [folder_kept],
    }.get(player, [])
    expected = [QUESTION, removed_text(kept_named, folder_at_restart=not kept_named)]
    if texts != expected:
        failures.append("boxes:\n    expected %r\n    got      %r" % (expected, texts))
    # Before the restart: the uninstaller's own file is still there, and
    # with it its folder.
    own = os.path.join("drive_c", INSTALL, "uninstal.exe")
    with open(os.path.join(drive_c, INSTALL, "uninstal.exe"), "rb") if os.path.exists(
            os.path.join(drive_c, INSTALL, "uninstal.exe")) else open(os.devnull, "rb") as f:
        waiting = {own: hashlib.sha256(f.read()).hexdigest(),
                   os.path.join("drive_c", INSTALL): "dir",
                   os.path.join("drive_c", "Program Files"): "dir"}
    now = snapshot(session, drive_c)
    failures += ["before the restart: " + line
                 for line in difference({**before, **kept, **waiting}, now)]
    restart(session)
    after = snapshot(session, drive_c)
    failures += ["after the restart: " + line for line in difference({**before, **kept}, after)]
    return failures


# What a list whose digests match nothing keeps: every shortcut placed,
# then the start-menu folder that holds them, each installed file, the
# uninstaller's among them, each listed folder and the install folder. The
# box names the first six (the three start-menu shortcuts, their folder and
# the two desktop shortcuts) and counts the rest: the seven files, the two
# folders and the install folder.
MENU_WINDOWS = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Veltrane"
MISMATCHED_NAMED = [(MENU_WINDOWS + "\\" + name, "changed since the install")
                    for name in ("kelvo320.lnk", "readme.lnk", "uninstal.lnk")] + [
    (MENU_WINDOWS, "still holds files: those kept, or added since the install")] + [
    ("C:\\users\\Public\\Desktop\\" + name, "changed since the install")
    for name in ("kelvo320.lnk", "readme.lnk")]
MISMATCHED_MORE = 7 + 2 + 1


def damaged_lists(entries):
    """(what, list text, the exact boxes): the damaged lists of the table. A
    refused list is the one box; a list taken is asked about first."""
    whole = uninstalling.list_text(entries).decode("cp1252")
    lines = whole.split("\n")

    def other_digest(line):
        words = line.split(" ")
        if words[0] in ("file", "shortcut"):
            words[2] = hashlib.sha256(words[2].encode()).hexdigest()
        return " ".join(words)
    digest = hashlib.sha256(b"outside\r\n").hexdigest()
    damaged = "the uninstall list '%suninstal.lst' is damaged, line %%d: %%s. Nothing was " \
        "removed." % INSTALL_WINDOWS
    cut = len(whole) // 2
    cut_lines = whole[:cut].count("\n") + 1
    return [
        ("a list whose digests match no file", "\n".join(map(other_digest, lines)),
         removed_text(MISMATCHED_NAMED, MISMATCHED_MORE, file_at_restart=False)),
        ("a list cut short", whole[:cut],
         damaged % (cut_lines, 'the list is cut short: it has no last line "end"')),
        ("a list naming ..", "\n".join(lines[:2] + ["file 9 %s ..\\outside.txt" % digest] +
                                       lines[2:]),
         damaged % (3, "name leaves its folder")),
        ("a list naming an absolute path",
         "\n".join(lines[:3] + ["file 9 %s c:\\outside.txt" % digest] + lines[3:]),
         damaged % (4, "name leaves its folder")),
    ]


def damaged_run(session, drive_c, args, package, row):
    """The host build installs; the list is replaced by the row's; the
    uninstaller, started as the shortcut says, gets Yes if it asks. A
    refused list removes nothing at all; the list taken removes only
    itself."""
    what, text, box = row
    failures = uninstalling.install(session, drive_c, package, args.setup, "host")
    if failures:
        return failures
    # Files the damaged lists name outside the install, with the bytes
    # the lists give them.
    for outside in ("Program Files/outside.txt", "outside.txt"):
        with open(os.path.join(drive_c, outside), "wb") as f:
            f.write(b"outside\r\n")
    listed = os.path.join(drive_c, INSTALL, "uninstal.lst")
    with open(listed, "wb") as f:
        f.write(text.encode("cp1252"))
    before = snapshot(session, drive_c)
    problem, calls, _ = uninstalling.uninstall_from_link(session, drive_c)
    failures = [problem] if problem else []
    texts = [text for _, text, _, _ in calls]
    after = snapshot(session, drive_c)
    expected_boxes, expected = [box], dict(before)
    if box.startswith("Veltrane was removed"):
        expected_boxes = [QUESTION, box]
        del expected[os.path.join("drive_c", INSTALL, "uninstal.lst")]
    if texts != expected_boxes:
        failures.append("boxes:\n    expected %r\n    got      %r" % (expected_boxes, texts))
    failures += difference(expected, after)
    for outside in ("Program Files/outside.txt", "outside.txt"):
        harness.remove(os.path.join(drive_c, outside))
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True, help="the Windows installer")
    parser.add_argument("--uninstaller", required=True, help="the Windows uninstaller")
    parser.add_argument("--setup", required=True, help="the host installer")
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--arch", default="win32,win64")
    args = parser.parse_args()
    for name in ("exe", "uninstaller", "setup", "mkpackage"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    missing = missing_tools(args.exe) or missing_tools(args.uninstaller)
    if missing:
        return harness.unavailable(missing)
    failed = total = 0
    with tempfile.TemporaryDirectory(prefix="veltrane-uninstall-") as scratch:
        package = uninstalling.pack(args.mkpackage, scratch, os.path.join(scratch, "kelvo.dat"))
        rows = damaged_lists([entry for entry in uninstalling.package_entries(package)
                              if entry[0] != "uninstal.lst"])
        with fresh_prefixes(scratch, args.arch) as prefixes:
            for session, drive_c in prefixes:
                # The home's data folder, as wineboot made it.
                session.env.pop("XDG_DATA_HOME", None)
                for build, player in RUNS:
                    total += 1
                    failed += report("%s: installed by the %s, %s, uninstalled from its "
                                     "shortcut" % (session.arch, build, "changed by the player"
                                                   if player is True else "with a file of the player's "
                                                   "in the install folder" if player
                                                   else "untouched"),
                                     uninstall_run(session, drive_c, args, package, build,
                                                   player))
                for row in rows:
                    total += 1
                    failed += report("%s: %s" % (session.arch, row[0]),
                                     damaged_run(session, drive_c, args, package, row))
    print("%d of %d uninstall runs failed" % (failed, total))
    return 1 if failed else 0


if __name__ == "__main__":
    harness.run_suite(main)
