#!/usr/bin/env python3
"""The host build's uninstaller, veltrane-uninstall, in prefixes laid out as
host_prefix_test.py lays them (a real prefix's menu builder file, a
stand-in Wine loader on PATH that logs its arguments), after an install by
veltrane-setup of the demo packed with the uninstaller:
  - the player's changed file and her save stay, with their folders, and
    nothing else of the install; the loader ran the builder with -r; the
    last box names what was kept;
  - damaged lists, a table: a list that does not match the files keeps
    what does not match; a truncated list, one naming '..' or an absolute
    path, and an item whose folder is not listed are refused before the
    question, naming the line, and nothing at all is removed;
  - as root, with another user (uid 4242): her folder or link on the way
    (the prefix, drive_c, the install folder, the shortcut folder) is
    refused before the question; her link, and root's, in place of a
    listed file or folder is removed as a link, never followed, the files
    it leads to intact however alike they are;
  - the missing XDG_DATA_HOME race, for both programs: root's data folder
    does not exist in a shared sticky folder; she makes it, with a link
    inside to a root-only folder, while the first question waits; the
    loader, which writes a desktop entry as the builder would, must write
    nothing there.
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import uninstall_packages  # noqa: E402
from host_prefix_test import (OTHER_UID, SECONDS, give_away, read_lines,  # noqa: E402
                              read_until, real_prefix, snapshot, write_script)
from scenarios import WINE_DESKTOP, WINE_PROGRAMS  # noqa: E402

CAPTION = "Veltrane uninstaller"
ASK = ("ask", "Do you want to remove Veltrane from this computer ?")
INSTALL = "drive_c/Program Files/Veltrane"
WINDOWS_INSTALL = "c:\\Program Files\\Veltrane"
LIST_PATH = WINDOWS_INSTALL + "\\uninstal.lst"
MENU = "drive_c/%s/Veltrane" % WINE_PROGRAMS
SHORTCUTS = ["%s/%s" % (MENU, name) for name in ("kelvo320.lnk", "readme.lnk", "uninstal.lnk")] + \
            ["drive_c/%s/%s" % (WINE_DESKTOP, name) for name in ("kelvo320.lnk", "readme.lnk")]


def removed_box(kept):
    """The last box, as the terminal shows it, for the kept [(path, why)]."""
    text = "Veltrane was removed from '%s\\'." % WINDOWS_INSTALL
    if kept:
        text += "\n\nKept, as they are yours:" + "".join(
            "\n'%s': %s" % (path, why) for path, why in kept)
    return ("show", harness.terminal_form(text))


def uninstall(args, env, answers=b"y\n"):
    """(boxes, problems, stderr) of one uninstall."""
    try:
        result = subprocess.run([args.uninstall], cwd="/", env=env, input=answers,
                                capture_output=True, timeout=SECONDS)
    except subprocess.TimeoutExpired:
        return [], ["still running after %d s" % SECONDS], ""
    boxes, problems = harness.parse_transcript(
        result.stdout.decode("utf-8", "backslashreplace"), CAPTION)
    if result.returncode != 0:
        problems.append("exit status %d" % result.returncode)
    return boxes, problems, result.stderr.decode("utf-8", "replace")


def installed_prefix(args, scratch, env):
    """A laid-out prefix with the package installed, Yes to everything."""
    prefix, start = real_prefix(scratch, args.package)
    result = subprocess.run([args.setup], cwd=start, env=dict(env, WINEPREFIX=prefix),
                            input=b"y\ny\ny\n", capture_output=True, timeout=SECONDS)
    if not result.stdout.rstrip().endswith(b"Finished"):
        raise SystemExit("the install failed: %r" % result.stdout[-300:])
    harness.remove(os.path.join(start))
    return prefix


def loader_env(scratch, body=None):
    """PATH with a stand-in wine first: it logs its arguments, or runs body."""
    log = os.path.join(scratch, "loader.log")
    harness.remove(log)
    write_script(os.path.join(scratch, "bin", "wine"),
                 body if body is not None else 'printf "%%s\\n" "$*" >> "%s"\n' % log)
    return dict(os.environ, PATH="%s:%s" % (os.path.join(scratch, "bin"), os.environ["PATH"])), log


def main_path_checks(args, scratch):
    env, log = loader_env(scratch)
    prefix = installed_prefix(args, scratch, env)
    harness.remove(log)
    with open(os.path.join(prefix, INSTALL, "veltrane.ini"), "a") as f:
        f.write("volume=3\n")
    with open(os.path.join(prefix, INSTALL, "saves", "mine.sav"), "wb") as f:
        f.write(b"her game")
    before = snapshot(prefix)
    boxes, problems, _ = uninstall(args, dict(env, WINEPREFIX=prefix))
    kept = [(WINDOWS_INSTALL + "\\veltrane.ini", "changed since the install"),
            (WINDOWS_INSTALL + "\\saves", "still holds files: those kept, or added since the install"),
            (WINDOWS_INSTALL, "still holds files: those kept, or added since the install")]
    if boxes != [ASK, removed_box(kept)] or problems:
        problems.append("boxes %s" % boxes)
    after = snapshot(prefix)
    left = sorted(p for p in after if p.startswith(INSTALL + "/"))
    if left != [INSTALL + "/saves", INSTALL + "/saves/mine.sav", INSTALL + "/veltrane.ini"]:
        problems.append("left in the install folder: %s" % left)
    gone = sorted(set(before) - set(after))
    expected_gone = sorted(p for p in before if (p.startswith((INSTALL + "/", MENU)) and
                                                 p not in left) or p in SHORTCUTS)
    if gone != expected_gone or set(after) - set(before):
        problems.append("removed %s, made %s; expected removed %s" % (
            gone, sorted(set(after) - set(before)), expected_gone))
    builder = "C:\\windows\\system32\\winemenubuilder.exe -r"
    if read_lines(log) != [builder]:
        problems.append("the loader ran with %s, not once with %r" % (read_lines(log), builder))
    return problems


def with_line(lines, number, replacement):
    """The list with its line `number` (from 1) replaced, or removed (None)."""
    lines = list(lines)
    if replacement is None:
        del lines[number - 1]
    else:
        lines[number - 1] = replacement
    return lines


# Each damaged list: how it is made from the installed one's lines, and the
# line the refusal names (None: the list is taken, and the mismatched file
# kept).
DAMAGED = [
    ("a list that does not match the files",
     lambda lines: [uninstall_packages.item_line("file", "readme.txt", b"other bytes")
                    if l.endswith(" readme.txt") else l for l in lines], None),
    ("a truncated list", lambda lines: lines[:len(lines) // 2], "end"),
    ("a list naming '..'",
     lambda lines: with_line(lines, 3, uninstall_packages.item_line(
         "file", "..\\victim.txt", b"root's own\n")), 3),
    ("a list naming an absolute path",
     lambda lines: with_line(lines, 3, uninstall_packages.item_line(
         "file", "c:\\victim.txt", b"root's own\n")), 3),
    ("an item whose folder is not listed",
     lambda lines: [l for l in lines if l != "folder maps"], "maps"),
    ("an empty list", lambda lines: None, "empty"),
    # Something else standing at the list's name: the game is installed,
    # so the box must not say it is not, and nothing may go.
    ("a FIFO in place of the list", lambda lines: os.mkfifo, "not a file"),
    ("a folder in place of the list", lambda lines: os.mkdir, "not a file"),
]


def damaged_checks(args, scratch):
    failures = []
    env, _ = loader_env(scratch)
    for label, damage, refused in DAMAGED:
        prefix = installed_prefix(args, scratch, env)
        with open(os.path.join(prefix, "drive_c", "victim.txt"), "w") as f:
            f.write("root's own\n")
        list_path = os.path.join(prefix, INSTALL, "uninstal.lst")
        with open(list_path) as f:
            lines = damage(f.read().splitlines())
        if callable(lines):
            os.remove(list_path)
            lines(list_path)
        else:
            with open(list_path, "w") as f:
                f.write("" if lines is None else "\n".join(lines) + "\n")
        # The line the refusal must name: a number, or the first line
        # that names a folder's items without the folder ("maps"), or, for
        # a list cut short, the line after its last.
        if refused == "end":
            refused = len(lines) + 1
        elif refused == "maps":
            refused = 1 + next(i for i, l in enumerate(lines) if l.endswith(" maps\\level1.map"))
        before = snapshot(prefix)
        boxes, problems, _ = uninstall(args, dict(env, WINEPREFIX=prefix))
        after = snapshot(prefix)
        outside = {p: v for p, v in after.items() if not p.startswith(INSTALL) and
                   not p.startswith(MENU) and p not in SHORTCUTS}
        if outside != {p: v for p, v in before.items() if p in outside or (
                not p.startswith(INSTALL) and not p.startswith(MENU) and p not in SHORTCUTS)}:
            problems.append("something outside the install changed")
        if refused is None:
            kept = [(WINDOWS_INSTALL + "\\readme.txt", "changed since the install"),
                    (WINDOWS_INSTALL, "still holds files: those kept, or added since the install")]
            if boxes != [ASK, removed_box(kept)]:
                problems.append("boxes %s" % boxes)
        else:
            start = "the uninstall list '%s' " % LIST_PATH + {
                "empty": "is empty, or cannot be read",
                "not a file": "is damaged: it is not a file"}.get(
                    refused, "is damaged, line %s: " % refused)
            if len(boxes) != 1 or boxes[0][0] != "show" or not boxes[0][1].startswith(start) or \
                    not boxes[0][1].endswith(". Nothing was removed."):
                problems.append("boxes %s, not one starting %r" % (boxes, start))
            if after != before:
                problems.append("something was removed or changed")
        print("  %s: %s" % (label, boxes[-1:]))
        failures += ["%s: %s" % (label, p) for p in problems]
    return failures


def her_refusal(path):
    return ("show", "'%s' belongs to another user (uid %d): the uninstaller enters no folder and "
                    "follows no link of another user's; run it as that user, or name another "
                    "prefix in WINEPREFIX" % (path, OTHER_UID))


# Her folder or link on the way, each refused before the question: where
# it stands in the prefix ("" the prefix itself), and whether it is a link
# to a copy of hers (else the folder itself is handed to her).
WAYS = [("the prefix", "", False), ("drive_c", "drive_c", True),
        ("the install folder", INSTALL, False), ("the shortcut folder", MENU, True)]


def way_checks(args, scratch):
    failures = []
    env, _ = loader_env(scratch)
    os.chmod(scratch, 0o755)
    for label, where, as_link in WAYS:
        prefix = installed_prefix(args, scratch, env)
        path = os.path.join(prefix, where) if where else prefix
        hers = os.path.join(scratch, "hers")
        harness.remove(hers)
        if as_link:
            shutil.move(path, hers)
            os.symlink(hers, path)
            give_away(hers)
            os.lchown(path, OTHER_UID, OTHER_UID)
        else:
            os.chown(path, OTHER_UID, OTHER_UID)
        expected = her_refusal(path.rstrip("/")) if where else (
            "show", "the Wine prefix '%s' is not owned by you: run the uninstaller as its owner, "
                    "or name another prefix in WINEPREFIX" % prefix)
        before = (snapshot(prefix), snapshot(hers) if os.path.isdir(hers) else None)
        boxes, problems, _ = uninstall(args, dict(env, WINEPREFIX=prefix))
        if boxes != [expected] or problems:
            failures.append("%s: %s %s" % (label, boxes, problems))
        if (snapshot(prefix), snapshot(hers) if os.path.isdir(hers) else None) != before:
            failures.append("%s: something changed" % label)
    return failures


# A link in place of a listed file or folder, hers or root's, to a copy
# outside the prefix with the same bytes: removed as a link, never
# followed.
LINKS = [("her link for a file", "readme.txt", OTHER_UID),
         ("her link for a folder", "maps", OTHER_UID),
         ("root's link for a folder", "maps", 0)]


def link_checks(args, scratch):
    failures = []
    env, _ = loader_env(scratch)
    for label, name, owner in LINKS:
        prefix = installed_prefix(args, scratch, env)
        victim = os.path.join(scratch, "victim")
        harness.remove(victim)
        os.makedirs(victim)
        installed = os.path.join(prefix, INSTALL, name)
        shutil.move(installed, os.path.join(victim, name))
        os.symlink(os.path.join(victim, name), installed)
        os.lchown(installed, owner, owner)
        before = snapshot(victim)
        boxes, problems, _ = uninstall(args, dict(env, WINEPREFIX=prefix))
        if boxes != [ASK, removed_box([])] or problems:
            problems.append("boxes %s" % boxes)
        if os.path.lexists(os.path.join(prefix, INSTALL)):
            problems.append("the install folder is still there: %s" %
                            sorted(snapshot(os.path.join(prefix, INSTALL))))
        if snapshot(victim) != before:
            problems.append("what the link leads to changed")
        failures += ["%s: %s" % (label, p) for p in problems]
    return failures


def race_checks(args, scratch):
    """Root's XDG_DATA_HOME missing in a shared sticky folder; she makes it,
    with her link applications to a root-only folder, while the first
    question waits."""
    failures = []
    os.chmod(scratch, 0o755)
    shared = os.path.join(scratch, "shared-tmp")
    root_only = os.path.join(scratch, "root-only")
    entry = os.path.join(root_only, "entry.desktop")
    # The stand-in builder writes an entry under the data folder, as Wine's
    # does, following the links it finds there.
    env, _ = loader_env(scratch, 'mkdir -p "$XDG_DATA_HOME/applications" && '
                                 'echo "[Desktop Entry]" > "$XDG_DATA_HOME/applications/entry.desktop"\n')
    for program, answers in [("veltrane-setup", b"y\ny\ny\n"), ("veltrane-uninstall", b"y\n")]:
        if program == "veltrane-setup":
            prefix, start = real_prefix(scratch, args.package)
            command, cwd = args.setup, start
        else:
            prefix = installed_prefix(args, scratch, {k: v for k, v in env.items()
                                                      if not k.startswith("XDG_")})
            command, cwd = args.uninstall, "/"
        for folder in (shared, root_only):
            harness.remove(folder)
            os.makedirs(folder)
        os.chmod(shared, 0o1777)
        os.chmod(root_only, 0o700)
        data = os.path.join(shared, "her-xdg-data")
        process = subprocess.Popen([command], cwd=cwd, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=dict(env, WINEPREFIX=prefix, XDG_DATA_HOME=data))
        seen = read_until(process.stdout, b"[y/N] ", SECONDS)
        subprocess.run(["setpriv", "--reuid", str(OTHER_UID), "--regid", str(OTHER_UID),
                        "--clear-groups", "sh", "-c", 'mkdir "$0" && ln -s "$1" "$0/applications"',
                        data, root_only], check=True)
        try:
            out, err = process.communicate(answers, timeout=SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            failures.append("%s: still running after %d s" % (program, SECONDS))
            continue
        problems = []
        if not (seen + out).rstrip().endswith(b"Finished" if program == "veltrane-setup"
                                              else b"removed from 'c:\\Program Files\\Veltrane\\'."):
            problems.append("did not end as it should: %r" % (seen + out)[-200:])
        if os.path.exists(entry) or os.listdir(root_only):
            problems.append("wrote into the root-only folder: %s" % os.listdir(root_only))
        if ("%s: " % program).encode() not in err or data.encode() not in err:
            problems.append("no line on standard error names the data folder: %r" % err[-300:])
        failures += ["%s: %s" % (program, p) for p in problems]
    return failures


def main():
    args = uninstall_packages.program_arguments()
    missing = uninstall_packages.missing_uninstaller()
    if missing:
        return harness.unavailable(missing)
    checks = [("the player's files kept, the rest removed", main_path_checks),
              ("damaged lists", damaged_checks)]
    if os.geteuid() == 0 and shutil.which("setpriv"):
        checks += [("her folder or link on the way", way_checks),
                   ("links in place of listed items", link_checks),
                   ("the missing XDG_DATA_HOME race", race_checks)]
    else:
        print("skipped: another user's folders and links (need root and setpriv)")
    with tempfile.TemporaryDirectory(prefix="veltrane-uninstall-") as scratch:
        args.package = uninstall_packages.pack_demo(args.mkpackage, scratch)
        failed = uninstall_packages.run_checks(checks, args, scratch)
    print("%d of %d uninstaller checks failed" % (failed, len(checks)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
