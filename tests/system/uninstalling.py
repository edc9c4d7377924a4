"""What the uninstaller's Wine suites share: the demo game packed with the
uninstaller and the Uninstall shortcut, an install of it by either build,
the shortcut's target as the placed shortcut file names it, and the
uninstaller started there, its boxes answered."""

import hashlib
import os
import shutil
import struct
import subprocess

import harness
import uninstall_packages
from scenarios import FINISHED
from uninstall_packages import DEMO_TREE, UNINSTALL_LINKS
from wine_driver import run_answering, wait_for_builders

CAPTION = "Veltrane uninstaller"
QUESTION = "Do you want to remove Veltrane from this computer ?"
INSTALL = os.path.join("Program Files", "Veltrane")
INSTALL_WINDOWS = "c:\\Program Files\\Veltrane\\"
MENU_FOLDER = os.path.join("ProgramData", "Microsoft", "Windows", "Start Menu", "Programs",
                           "Veltrane")
UNINSTALL_LINK = "uninstal.lnk"


def package_entries(package):
    """(name, flags, content) of each entry of a package, in table order."""
    with open(package, "rb") as f:
        image = f.read()
    entries, at = [], 0
    while image[at] != 0:
        name = image[at:at + 16].split(b"\0")[0].decode("cp1252")
        offset, size, flags = struct.unpack("<III", image[at + 16:at + 28])
        entries.append((name, flags, image[offset:offset + size]))
        at += 28
    return entries


def list_text(entries):
    """The uninstall list of a package's entries (but the list's own), in
    the list's format (uninstaller/uninstall_list.h), for the damaged lists
    made from it: folders and files in table order, which makes each folder
    before what it holds, then the three shortcuts, the first two on the
    desktop as well."""
    lines = ["Veltrane uninstall list 1"]
    names = [name for name, _, _ in entries]
    first_link = names.index("kelvo320.lnk")
    for index, (name, flags, content) in enumerate(entries):
        digest = "%d %s" % (len(content), hashlib.sha256(content).hexdigest())
        if index >= first_link:
            places = "menu+desktop" if index < first_link + 2 else "menu"
            lines.append("shortcut %s %s %s" % (digest, places, name))
        elif flags & 1:
            lines.append("folder " + name)
        else:
            lines.append("file %s %s" % (digest, name))
    return ("\n".join(lines) + "\nend\n").encode("cp1252")


def pack(mkpackage, scratch, out):
    """The demo game packed into out with mkpackage --tree --uninstaller and
    the demo's options with the Uninstall shortcut (demo/uninstaller.args):
    the uninstaller packed is the one this mkpackage was built with, the
    win32 build's."""
    uninstall_packages.pack(mkpackage, DEMO_TREE, UNINSTALL_LINKS, out, scratch)
    return out


def start_folder(drive_c, package):
    """c:\\setup holding the package, on a drive with nothing of an earlier
    install; returns the folder."""
    harness.reset_drive(drive_c)
    start = os.path.join(drive_c, harness.START)
    os.makedirs(start)
    shutil.copy(package, os.path.join(start, "kelvo.dat"))
    return start


def install(session, drive_c, package, installer, build):
    """Installs the package with Yes to everything, by the Windows executable
    (build "exe") or the host build ("host"), and waits for the menu
    builders; returns the failures, then removes the start folder."""
    start = start_folder(drive_c, package)
    if build == "exe":
        problem, calls, _ = run_answering(session, installer, start, ["y", "y", "y"])
        failures = [] if not problem and calls and calls[-1][1] == FINISHED else [
            "install: %s, last box %r" % (problem, calls[-1:])]
    else:
        result = harness.run_bounded([installer], "the host install", 120, cwd=start,
                                     input=b"y\ny\ny\n", capture_output=True, env=session.env)
        failures = [] if result.stdout.rstrip().endswith(FINISHED.encode()) else [
            "host install: %r" % result.stdout[-300:]]
    wait_for_builders(session.env)
    harness.remove(start)
    return failures


def windows_to_unix(drive_c, path):
    """A c:\\ path as the prefix's drive holds it (the names as given)."""
    drive, _, rest = path.partition(":\\")
    assert drive.lower() == "c", path
    return os.path.join(drive_c, *rest.split("\\"))


def link_target(drive_c):
    """The Uninstall shortcut's target and working folder, as lnkinfo (an
    independent reader of shortcut files) reads them in the placed file."""
    found = harness.run_bounded(["lnkinfo", os.path.join(drive_c, MENU_FOLDER, UNINSTALL_LINK)],
                                "lnkinfo reading the Uninstall shortcut", 60,
                                capture_output=True, text=True, check=True).stdout
    fields = {}
    for line in found.splitlines():
        key, colon, value = line.strip().partition(":")
        if colon:
            fields.setdefault(key.strip(), value.strip())
    return fields["Local path"], fields.get("Working directory")


def uninstall_from_link(session, drive_c, answers=("y",), debug="+relay", overrides=None):
    """Starts the Uninstall shortcut's target in its working folder, as the
    shell does for the shortcut, answering its boxes; returns (problem,
    calls, trace)."""
    target, working = link_target(drive_c)
    cwd = windows_to_unix(drive_c, working or target.rsplit("\\", 1)[0])
    problem, calls, trace = run_answering(session, target, cwd, list(answers), debug=debug,
                                          overrides=overrides, caption=CAPTION,
                                          command=["wine", target])
    wait_for_builders(session.env)
    return problem, calls, trace


def removed_text(kept=(), more=0, file_at_restart=True, folder_at_restart=False):
    """The uninstaller's last box: kept is [(Windows path, reason)] of those
    it names, more how many more it counts."""
    text = "Veltrane was removed from '%s'." % INSTALL_WINDOWS
    if kept:
        text += "\n\nKept, as they are yours:"
        text += "".join("\n'%s': %s" % item for item in kept)
        if more:
            text += "\nand %d more" % more
    if file_at_restart:
        text += "\n\nThe uninstaller's own file '%suninstal.exe'%s goes when Windows next " \
            "starts." % (INSTALL_WINDOWS, ", and then its folder," if folder_at_restart else "")
    return text
