"""Packages that carry the uninstaller, for the uninstaller's suites and the
benchmark: a game tree with uninstal.exe and the uninstall list that names
what its install writes (uninstaller/uninstall_list.h), packed with
mkpackage --tree. The list's shortcut lines need the bytes of the shortcut
files mkpackage makes, which the list does not change: the tree is packed
once with an empty list, installed with the host build into a scratch drive
(no real prefix, so no menu builder runs), and packed again with the list
read off what that install wrote."""

import hashlib
import os
import shutil
import subprocess

from scenarios import WINE_DRIVE, WINE_PROGRAMS

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO_TREE = os.path.join(HERE, "..", "..", "demo", "tree")
# The demo's first two links, and the uninstaller's in place of windowed.lnk.
UNINSTALL_LINKS = ["--link", "kelvo320.lnk=veltrane.exe", "--link", "readme.lnk=readme.txt",
                   "--icon", "veltrane.exe", "--link", "uninstal.lnk=uninstal.exe",
                   "--exclude", ".git"]
DESKTOP_SHORTCUTS = 2  # the first two of the run go on the desktop as well
LIST = "uninstal.lst"


def shortcut_names(options):
    return [options[i + 1].split("=", 1)[0] for i, option in enumerate(options)
            if option == "--link"]


def item_line(kind, name, content=None, places=None):
    if kind == "folder":
        return "folder %s" % name
    digest = hashlib.sha256(content).hexdigest()
    if kind == "file":
        return "file %d %s %s" % (len(content), digest, name)
    return "shortcut %d %s %s %s" % (len(content), digest, places, name)


def list_text(tree, shortcuts):
    """The list for a tree (every folder before what it holds, names with
    backslashes, the list itself left out) and its shortcut run, [(name,
    bytes)]."""
    lines = ["Veltrane uninstall list 1"]
    for folder, dirs, files in os.walk(tree):
        dirs.sort()
        below = os.path.relpath(folder, tree)
        prefix = "" if below == "." else below.replace("/", "\\") + "\\"
        for name in sorted(files):
            if prefix == "" and name == LIST:
                continue
            with open(os.path.join(folder, name), "rb") as f:
                lines.append(item_line("file", prefix + name, f.read()))
        for name in dirs:
            lines.append(item_line("folder", prefix + name))
    for index, (name, content) in enumerate(shortcuts):
        places = "menu+desktop" if index < DESKTOP_SHORTCUTS else "menu"
        lines.append(item_line("shortcut", name, content, places))
    return "\n".join(lines + ["end"]) + "\n"


def scratch_drive(folder):
    """A drive laid out as a fresh prefix has it; returns drive_c."""
    shutil.rmtree(folder, ignore_errors=True)
    drive_c = os.path.join(folder, "drive_c")
    for name in WINE_DRIVE:
        os.makedirs(os.path.join(drive_c, name))
    return drive_c


def pack(mkpackage, setup, tree, options, out, scratch):
    """Packs a copy of tree with uninstal.exe (a copy of the demo game, a
    real PE with an icon) and its list into out; returns the copy's path."""
    game = os.path.join(scratch, "game")
    shutil.rmtree(game, ignore_errors=True)
    shutil.copytree(tree, game)
    shutil.copy(os.path.join(DEMO_TREE, "veltrane.exe"), os.path.join(game, "uninstal.exe"))
    with open(os.path.join(game, LIST), "w") as f:
        f.write("")
    subprocess.run([mkpackage, "--tree", game, *options, out], check=True,
                   stdout=subprocess.DEVNULL)
    drive_c = scratch_drive(os.path.join(scratch, "list-prefix"))
    start = os.path.join(drive_c, "setup")
    os.makedirs(start)
    os.link(out, os.path.join(start, "kelvo.dat"))
    subprocess.run([setup], cwd=start, input=b"y\ny\nn\n", check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, WINEPREFIX=os.path.dirname(drive_c)))
    shortcuts = []
    for name in shortcut_names(options):
        with open(os.path.join(drive_c, WINE_PROGRAMS, "Veltrane", name), "rb") as f:
            shortcuts.append((name, f.read()))
    shutil.rmtree(os.path.dirname(drive_c))
    with open(os.path.join(game, LIST), "w", newline="\n") as f:
        f.write(list_text(game, shortcuts))
    os.remove(out)
    subprocess.run([mkpackage, "--tree", game, *options, out], check=True,
                   stdout=subprocess.DEVNULL)
    return game
