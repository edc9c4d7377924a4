"""mkpackage --tree's refusals about the uninstaller, and where it finds the
uninstaller, for mkpackage_uninstaller_test.py."""

import os
import shutil
import subprocess

from mkpackage_test import DEMO, run
from uninstall_lists import entry_content

LINKS = ["--link", "kelvo320.lnk=veltrane.exe", "--link", "readme.lnk=readme.txt"]
TO_IT = ["--link", "uninstal.lnk=uninstal.exe"]
KEPT = ("%s: one name on Windows with %s, the %s that --uninstaller packs at the top of the "
        "install folder: rename it, or leave it out with --exclude '%s'")
NOT_PACKED = ("%s: the %s uninstal.exe is the uninstaller, which only --uninstaller packs: "
              "add --uninstaller")


def kept(name, which):
    """What a game's file that takes the uninstaller's name is told."""
    program = which == "uninstal.exe"
    return KEPT % ("GAME/" + name, which, "uninstaller" if program else "uninstall list", name)


def refusal_cases(args, work, fail):
    """Each refusal, one line, no file left; and the shortcut's target and
    icon named uninstal.exe in another case, taken with --uninstaller."""
    def make(name, folder=False):
        def plant(game):
            path = os.path.join(game, name)
            if folder:
                os.makedirs(path)
            else:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(b"the game's own")
        return plant

    cases = [
        ("the uninstaller's name taken", make("uninstal.exe"), ["--uninstaller"] + TO_IT,
         kept("uninstal.exe", "uninstal.exe")),
        ("the uninstaller's name in another case", make("UNINSTAL.EXE"),
         ["--uninstaller"] + TO_IT, kept("UNINSTAL.EXE", "uninstal.exe")),
        ("the list's name taken, without --uninstaller", make("Uninstal.Lst"),
         ["--link", "w.lnk=veltrane.exe"], kept("Uninstal.Lst", "uninstal.lst")),
        ("the list's name taken by a folder", make("UNINSTAL.LST", folder=True),
         ["--uninstaller"] + TO_IT, kept("UNINSTAL.LST", "uninstal.lst")),
        ("no shortcut opens the uninstaller", None,
         ["--uninstaller", "--link", "w.lnk=veltrane.exe"],
         "--uninstaller: none of the three shortcuts opens uninstal.exe, so a player would "
         "find no uninstaller in the start menu: add --link uninstal.lnk=uninstal.exe as one "
         "of them"),
        ("only a fourth shortcut opens it", None,
         ["--uninstaller", "--link", "w.lnk=veltrane.exe"] + TO_IT,
         "--uninstaller: none of the three shortcuts opens uninstal.exe"),
        ("a shortcut to the uninstaller without --uninstaller", None, TO_IT,
         NOT_PACKED % ("--link uninstal.lnk=uninstal.exe", "target")),
        ("its icon without --uninstaller", None,
         ["--link", "w.lnk=readme.txt", "--icon", "uninstal.exe"],
         NOT_PACKED % ("--link w.lnk=readme.txt", "icon")),
        ("the target in another case, with --uninstaller", None,
         ["--uninstaller", "--link", "u.lnk=UNINSTAL.EXE", "--icon", "Uninstal.exe"], None),
        ("a game's uninstal.exe below the top", make("d/uninstal.exe"),
         ["--uninstaller"] + TO_IT, None),
    ]
    for label, plant, options, message in cases:
        shutil.rmtree(work, ignore_errors=True)
        game = os.path.join(work, "game")
        shutil.copytree(os.path.join(DEMO, "tree"), game)
        if plant:
            plant(game)
        out_folder = os.path.join(work, "out")
        os.makedirs(out_folder)
        out = os.path.join(out_folder, "kelvo.dat")
        result = run([args.mkpackage, "--tree", game, *LINKS, *options, out])
        if message is None:
            checked = run([args.mkpackage, "--check", out]) if result.returncode == 0 else None
            if result.returncode != 0 or checked.returncode != 0:
                fail("%s: refused: %s" % (label, result.stderr))
            continue
        expected = "mkpackage: " + message.replace("GAME", game)
        lines = result.stderr.splitlines()
        if result.returncode != 1 or not any(expected in line for line in lines):
            fail("%s: status %d, expected %r in:\n%s" % (
                label, result.returncode, expected, result.stderr))
        elif os.listdir(out_folder):
            fail("%s: left %s" % (label, os.listdir(out_folder)))


def lookup_cases(args, work, fail):
    """A copy of mkpackage as cmake --install lays it out, PREFIX/bin: what
    PREFIX/share/veltrane holds is taken before the build's uninstaller, and
    read as a game's file is (a link or a FIFO refused, never waited on);
    with neither, the message names both places."""
    bin_folder = os.path.join(work, "prefix", "bin")
    os.makedirs(bin_folder)
    mkpackage = os.path.join(bin_folder, "mkpackage")
    shutil.copy(args.mkpackage, mkpackage)
    planted = os.path.join(os.path.realpath(bin_folder), "..", "share", "veltrane",
                           "uninstal.exe")
    os.makedirs(os.path.dirname(planted))
    shim = os.path.join(work, "hide_path.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim,
                    os.path.join(os.path.dirname(os.path.abspath(__file__)), "hide_path.c"),
                    "-ldl"], check=True)
    hidden = dict(os.environ, LD_PRELOAD=shim, VELTRANE_HIDE=args.uninstaller,
                  ASAN_OPTIONS="verify_asan_link_order=0")
    with open(args.uninstaller, "rb") as f:
        built = f.read()

    def write(content):
        def plant():
            with open(planted, "wb") as f:
                f.write(content)
        return plant

    cases = [
        ("none installed: the build's", lambda: None, None, built),
        ("one installed: taken first", write(built + b"installed"), None, built + b"installed"),
        ("a link installed", lambda: os.symlink(args.uninstaller, planted), None,
         "%s: the uninstaller: a symbolic link (refused, not followed)" % planted),
        ("a FIFO installed", lambda: os.mkfifo(planted), None,
         "%s: the uninstaller: not a regular file" % planted),
        ("no Windows program installed", write(b"#!/bin/sh\n"), None,
         "%s: the uninstaller is no Windows program (it does not start with MZ): build it "
         "again with cmake --build --preset win32" % planted),
        ("none anywhere", lambda: None, hidden,
         "--uninstaller: no uninstaller found: looked for it at %s (beside this mkpackage, "
         "where cmake --install puts it) and at %s (the win32 build's): build it with cmake "
         "--preset win32 && cmake --build --preset win32, or install it with cmake --install"
         % (planted, args.uninstaller)),
    ]
    game = os.path.join(DEMO, "tree")
    out = os.path.join(work, "kelvo.dat")
    for label, plant, env, expected in cases:
        if os.path.lexists(planted):
            os.remove(planted)
        plant()
        try:
            result = run([mkpackage, "--tree", game, "--uninstaller", *LINKS, *TO_IT, out],
                         env=env, timeout=20)
        except subprocess.TimeoutExpired:
            fail("the uninstaller, %s: mkpackage hung" % label)
            continue
        if isinstance(expected, bytes):
            if result.returncode != 0 or entry_content(out, b"uninstal.exe") != expected:
                fail("the uninstaller, %s: status %d, not the one expected packed: %s" % (
                    label, result.returncode, result.stderr))
        elif result.returncode != 1 or "mkpackage: " + expected not in result.stderr or \
                os.path.exists(out):
            fail("the uninstaller, %s: status %d, expected %r in:\n%s" % (
                label, result.returncode, expected, result.stderr))
        if os.path.exists(out):
            os.remove(out)
