#!/usr/bin/env python3
"""mkpackage --tree --uninstaller, and --check and --list on what it packs.

- A package made with it holds uninstal.exe (the build's uninstaller, byte
  for byte) and uninstal.lst, whose items, read here, are what an install
  of it writes: each file's SHA-256 that of the game's file or the
  uninstaller's, each folder, each shortcut where it goes. It passes
  --check, --list says it carries the uninstaller, and a package that is
  over the limit unless its contents are shared (laid out the other way)
  does too.
- Each damaged list is refused by --check and --list, naming the line.
- Each refusal of --tree says what is wrong and leaves no file; the
  uninstaller is looked for beside an installed mkpackage first, then in
  the build, and read as the game's files are.

Exits 77 (skipped) when the build's uninstaller is missing, unless CI is set.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from mkpackage_test import DEMO, run  # noqa: E402
from scenarios import FULL_DRIVE, Package, text  # noqa: E402
from uninstall_lists import damaged_list_cases, entry_content, list_items, table_rows  # noqa: E402

failures = []


def fail(what):
    failures.append(what)
    print("FAIL", what)


LINKS = ["--link", "kelvo320.lnk=veltrane.exe", "--link", "readme.lnk=readme.txt",
         "--link", "uninstal.lnk=uninstal.exe"]


def sha(content):
    return hashlib.sha256(content).hexdigest()


def make_game(work):
    """The demo's game folder, with an uninstal.exe of its own below the
    top, which is the game's and no uninstaller."""
    game = os.path.join(work, "game")
    shutil.copytree(os.path.join(DEMO, "tree"), game)
    os.makedirs(os.path.join(game, "d"))
    with open(os.path.join(game, "d", "uninstal.exe"), "wb") as f:
        f.write(b"the game's own, in a folder")
    return game


def installed(package, work):
    """What the host installer writes from package, every offer taken:
    path below drive_c -> bytes or harness.DIR."""
    drive_c = os.path.join(work, "prefix", "drive_c")
    for folder in FULL_DRIVE:
        os.makedirs(os.path.join(drive_c, folder), exist_ok=True)
    start = os.path.join(drive_c, harness.START)
    os.makedirs(start, exist_ok=True)
    shutil.copy(package, os.path.join(start, "kelvo.dat"))
    result = subprocess.run([ARGS.setup], cwd=start, input=b"y\ny\ny\n", capture_output=True,
                            env=dict(os.environ, WINEPREFIX=os.path.dirname(drive_c)), timeout=60)
    if b"Finished" not in result.stdout:
        fail("the install did not finish: %r" % result.stdout[-300:])
    return harness.watched_tree(drive_c)


def expected_install(items, lst):
    """What the list says an install writes: path below drive_c -> DIR for
    a folder of the game's, (size, SHA-256) for a file; the list itself is
    written too, unnamed."""
    folder = "Program Files/Veltrane/"
    tree = {folder.rstrip("/"): harness.DIR, folder + "uninstal.lst": (len(lst), sha(lst))}
    for kind, size, digest, places, name in items:
        name = name.decode("cp1252").replace("\\", "/")
        if kind == "folder":
            tree[folder + name] = harness.DIR
        elif kind == "file":
            tree[folder + name] = (size, digest)
        else:
            tree["windows/start menu/programs/Veltrane/" + name] = (size, digest)
            if places == "menu+desktop":
                tree["windows/desktop/" + name] = (size, digest)
    return tree


def packed_cases(work):
    """The package's two entries, its list against the game's bytes and an
    install, two runs alike, --check and --list."""
    game = make_game(work)
    out = os.path.join(work, "kelvo.dat")
    images = []
    for _ in range(2):
        made = run([ARGS.mkpackage, "--tree", game, "--uninstaller", *LINKS, out])
        if made.returncode != 0 or not made.stdout.endswith(
                "; with the uninstaller uninstal.exe and its list uninstal.lst\n"):
            return fail("--tree --uninstaller: status %d, %r %r" % (
                made.returncode, made.stdout, made.stderr))
        with open(out, "rb") as f:
            images.append(f.read())
    if images[0] != images[1]:
        fail("two runs of --tree --uninstaller differ")
    rows = table_rows(out)
    contents = {name: content for name, flags, content in rows}
    with open(ARGS.uninstaller, "rb") as f:
        uninstaller = f.read()
    if contents.get(b"uninstal.exe") != uninstaller:
        fail("the package's uninstal.exe is not the build's uninstaller")
    items = list_items(contents.get(b"uninstal.lst", b""))
    # Each file item's bytes are the game's (or the uninstaller's), in the
    # table's order, the list naming neither itself nor anything else.
    expected = []
    for name, flags, content in rows:
        host = uninstaller if name == b"uninstal.exe" else None
        if flags & 1:
            expected.append(("folder", None, None, None, name))
        elif flags & 2 and name != b"uninstal.lst":
            if host is None:
                with open(os.path.join(game, name.decode("cp1252").replace("\\", "/")),
                          "rb") as f:
                    host = f.read()
            expected.append(("file", len(host), sha(host), None, name))
    run_rows = rows[-3:]
    expected += [("shortcut", len(content), sha(content),
                  "menu+desktop" if index < 2 else "menu", name)
                 for index, (name, flags, content) in enumerate(run_rows)]
    if items != expected:
        fail("the list's items:\n%s\nexpected:\n%s" % (items, expected))
    wrote = {path: content if content == harness.DIR else (len(content), sha(content))
             for path, content in installed(out, work).items()
             if content != harness.DIR or path.startswith("Program Files/")}
    wanted = expected_install(items, contents.get(b"uninstal.lst", b""))
    if wrote != wanted:
        fail("an install writes other than the list says: %s written, %s listed" % (
            sorted(set(wrote.items()) - set(wanted.items())),
            sorted(set(wanted.items()) - set(wrote.items()))))
    checked = run([ARGS.mkpackage, "--check", out])
    listed = run([ARGS.mkpackage, "--list", out])
    if checked.returncode != 0 or checked.stderr:
        fail("--check of a --tree --uninstaller package: %r" % checked.stderr)
    lines = listed.stdout.splitlines()
    if listed.returncode != 0 or len(lines) < 2 or lines[-2] != (
            "with the uninstaller uninstal.exe and its list uninstal.lst of what the install "
            "writes"):
        fail("--list does not tell the uninstaller: %r" % listed.stdout[-300:])
    return rows


def shared_first_case(work):
    """Four sparse files alike of 540 MiB: over the limit unless they share
    one range, so the contents are placed before any is written."""
    game = make_game(work)
    for index in range(4):
        with open(os.path.join(game, "big%d.bin" % index), "wb") as f:
            f.truncate(540 << 20)
    out = os.path.join(work, "shared.dat")
    made = run([ARGS.mkpackage, "--tree", game, "--uninstaller", *LINKS, out])
    if made.returncode != 0:
        return fail("--uninstaller, contents shared first: %r" % made.stderr)
    zeros = hashlib.sha256()
    for _ in range(540):
        zeros.update(bytes(1 << 20))
    items = list_items(entry_content(out, b"uninstal.lst"))
    big = [item for item in items if item[4].startswith(b"big")]
    if len(big) != 4 or any(item[1:3] != (540 << 20, zeros.hexdigest()) for item in big):
        fail("shared first: the list's big files: %s" % big)
    checked = run([ARGS.mkpackage, "--check", out])
    if checked.returncode != 0 or checked.stderr:
        fail("--check, contents shared first: %r" % checked.stderr)
    os.remove(out)


def damaged_cases(work, rows):
    """Each damaged list, rebuilt with the manifest mode around the same
    entries: refused by --check and --list with the line named."""
    path = os.path.join(work, "damaged.dat")
    for label, damaged_rows, message in damaged_list_cases(rows):
        harness.build_package(ARGS.mkpackage, Package(
            [(name.decode("cp1252"), flags, text(content)) for name, flags, content in damaged_rows]),
            path)
        checked = run([ARGS.mkpackage, "--check", path])
        listed = run([ARGS.mkpackage, "--list", path])
        expected = "mkpackage: %s: %s" % (path, message)
        if checked.returncode != 1 or expected not in checked.stderr:
            fail("--check, %s: status %d, expected %r in:\n%s" % (
                label, checked.returncode, expected, checked.stderr))
        if listed.returncode != 2 or expected not in listed.stderr:
            fail("--list, %s: status %d, expected %r in:\n%s" % (
                label, listed.returncode, expected, listed.stderr))


# A later entry that writes the list's file again, or the program's, under
# its name or one that is the same on Windows: the install leaves the later
# bytes in place, so --check, which reads the first list only, must refuse
# the package however well that first list matches the table.
OVERWRITTEN = [
    ("the list again, in capitals", b"UNINSTAL.LST", b"Veltrane uninstall list 1\nend\n"),
    ("the list again, same name", b"uninstal.lst", b"Veltrane uninstall list 1\nend\n"),
    ("the list again, mixed case", b"Uninstal.Lst",
     b"Veltrane uninstall list 1\nfolder maps\nend\n"),
]


def overwritten_list_cases(work, rows):
    path = os.path.join(work, "overwritten.dat")
    at = [name for name, flags, content in rows].index(b"uninstal.lst")
    first = rows[at][2]
    for index, (label, name, later) in enumerate(OVERWRITTEN):
        # The first list holds the later entry's item, as the table calls
        # for, so that it matches the table line for line.
        line = b"file %d %s %s\n" % (len(later), sha(later).encode(), name)
        cut = first.index(b"shortcut ")
        listed = first[:cut] + line + first[cut:]
        changed = rows[:at] + [(b"uninstal.lst", rows[at][1], listed)] + rows[at + 1:-3] + \
            [(name, 2, later)] + rows[-3:]
        harness.build_package(ARGS.mkpackage, Package(
            [(n.decode("cp1252"), flags, text(content)) for n, flags, content in changed]), path)
        checked = run([ARGS.mkpackage, "--check", path])
        listed_run = run([ARGS.mkpackage, "--list", path])
        wrote = installed(path, os.path.join(work, "install%d" % index))
        lst = wrote.get("Program Files/Veltrane/uninstal.lst")
        if checked.returncode == 0:
            fail("--check, %s: passes (%r) though the install leaves the list %r" % (
                label, checked.stdout.strip(), lst))
        if listed_run.returncode == 0:
            fail("--list, %s: accepts it" % label)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--setup", required=True)
    parser.add_argument("--uninstaller", required=True, help="the build's uninstal.exe")
    ARGS = parser.parse_args()
    ARGS.mkpackage, ARGS.setup = os.path.abspath(ARGS.mkpackage), os.path.abspath(ARGS.setup)
    ARGS.uninstaller = os.path.abspath(ARGS.uninstaller)
    if not os.path.isfile(ARGS.uninstaller):
        return harness.unavailable("no uninstaller at %s: build the win32 preset" %
                                   ARGS.uninstaller)
    import uninstaller_refusals  # noqa: E402
    with tempfile.TemporaryDirectory(prefix="veltrane-uninstaller-") as scratch:
        rows = packed_cases(os.path.join(scratch, "packed"))
        shared_first_case(os.path.join(scratch, "shared"))
        if rows:
            damaged_cases(scratch, rows)
            overwritten_list_cases(os.path.join(scratch, "overwritten"), rows)
        uninstaller_refusals.refusal_cases(ARGS, os.path.join(scratch, "refused"), fail)
        uninstaller_refusals.lookup_cases(ARGS, os.path.join(scratch, "lookup"), fail)
    print("%d problems found" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
