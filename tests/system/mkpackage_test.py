#!/usr/bin/env python3
"""mkpackage as the people who make the game's release use it.

- Seeded random trees (folders, empty files, shared contents, code page 1252
  letters, names up to 15 characters) go through --tree and then the host
  installer, and the installed tree must equal the source tree byte for
  byte, names included; two runs of --tree give identical bytes.
- Each bad tree fails with its own message and leaves no file behind.
- --check finds each kind of damage the installer's checker knows, and the
  rules the installer relies on without checking them.
"""

import argparse
import os
import signal as signals
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from scenarios import FULL_DRIVE, SCENARIOS, Package, text  # noqa: E402

# Letters of names in random trees: ASCII and letters of 1252 with both
# cases (no ß, whose capital is not one letter), and inner dots and spaces.
LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-~" \
          "éÉöÖšŠœŒžŽÿŸ€£çÇ"
INNER = ". "

failures = []
# How long a run of mkpackage that should end at once is given before it
# is taken for hung.
HANG_SECONDS = 120


def fail(what):
    failures.append(what)
    print("FAIL", what)


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def windows_key(name):
    """Letter case as Windows folds it."""
    return harness.windows_fold(name)


def random_name(rng, room):
    length = rng.randint(1, max(1, min(room, 8)))
    name = "".join(rng.choice(LETTERS) for _ in range(length))
    if length > 2 and rng.random() < 0.3:
        at = rng.randint(1, length - 2)
        name = name[:at] + rng.choice(INNER) + name[at + 1:]
    return name


def is_refused(name):
    """Device names are left out of random trees; they are the bad-tree table's."""
    base = name.split(".")[0].rstrip(" ").upper()
    return base in ("CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$") or (
        len(base) == 4 and base[:3] in ("COM", "LPT") and base[3].isdigit())


def random_tree(rng, root):
    """Makes a random tree under root; returns {relative path: bytes or None}."""
    made = {}
    keys = set()
    folders = [""]
    shared = [b"", b"shared content\r\n", bytes(range(256))]
    for _ in range(rng.randint(1, 30)):
        parent = rng.choice(folders)
        room = 15 - (len(parent.encode("cp1252")) + 1 if parent else 0)
        if room < 1:
            continue
        name = random_name(rng, room)
        relative = parent + "/" + name if parent else name
        key = windows_key(relative)
        if key in keys or is_refused(name) or relative == "kelvo320.lnk":
            continue
        keys.add(key)
        path = os.path.join(root, relative)
        if rng.random() < 0.3:
            os.mkdir(path)
            folders.append(relative)
            made[relative] = None
        else:
            content = rng.choice(shared) if rng.random() < 0.4 else rng.randbytes(
                rng.randint(0, 300))
            with open(path, "wb") as f:
                f.write(content)
            made[relative] = content
    return made


def make_shortcuts(folder):
    paths = []
    for name, content in (("kelvo320.lnk", harness.SHELL_LINK_HEADER + b"1"),
                          ("readme.lnk", harness.SHELL_LINK_HEADER + b"2"),
                          ("uninst.lnk", harness.SHELL_LINK_HEADER + b"3")):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(content)
        paths.append(path)
    return paths


def shortcut_options(paths):
    return [option for path in paths for option in ("--shortcut", path)]


def round_trip(args, seed, scratch):
    """One random tree through --tree and the installer."""
    rng = random.Random(seed)
    work = os.path.join(scratch, "round-trip")
    shutil.rmtree(work, ignore_errors=True)
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    made = random_tree(rng, tree)
    shortcuts = make_shortcuts(os.path.join(work))
    prefix = os.path.join(work, "prefix")
    drive_c = os.path.join(prefix, "drive_c")
    for folder in FULL_DRIVE:
        os.makedirs(os.path.join(drive_c, folder))
    start = os.path.join(drive_c, harness.START)
    os.makedirs(start)
    package = os.path.join(start, "kelvo.dat")
    again = os.path.join(work, "again.dat")
    for out in (package, again):
        made_it = run([args.mkpackage, "--tree", tree, *shortcut_options(shortcuts), out])
        if made_it.returncode != 0:
            fail("seed %d: --tree failed: %s" % (seed, made_it.stderr))
            return
    with open(package, "rb") as a, open(again, "rb") as b:
        if a.read() != b.read():
            fail("seed %d: two runs of --tree differ" % seed)
    checked = run([args.mkpackage, "--check", package])
    if checked.returncode != 0:
        fail("seed %d: --check finds fault with a --tree package:\n%s" % (seed, checked.stdout))
    result = subprocess.run([args.setup], cwd=start, input=b"y\nn\nn\n", capture_output=True,
                            env=dict(os.environ, WINEPREFIX=prefix), timeout=60)
    if b"Finished" not in result.stdout:
        fail("seed %d: the install did not finish: %r" % (seed, result.stdout[-300:]))
        return
    installed = {path: content for path, content in harness.watched_tree(drive_c).items()
                 if path.startswith("Program Files/")}
    expected = {"Program Files/Veltrane": harness.DIR}
    for relative, content in made.items():
        expected["Program Files/Veltrane/" + relative] = harness.DIR if content is None \
            else content
    difference = harness.describe_tree_difference(expected, installed)
    if difference:
        fail("seed %d: installed tree differs from the source:\n%s" % (seed, difference))


def bad_tree_cases(args, scratch):
    """Each bad tree, with the message it must give; OUT must not appear."""
    def file(path, content=b"x"):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)

    def sparse(path, size):
        with open(path, "wb") as f:
            f.truncate(size)

    def differ_at_start(path):
        with open(path, "r+b") as f:
            f.write(b"b")

    cases = [
        ("name over 15 bytes", lambda t: file(t + "/sixteen.chars.tx"),
         "sixteen.chars.tx: 16 bytes as a package path (sixteen.chars.tx in code page 1252), over the 15 a package's paths hold: shorten its name"),
        ("path over 15 bytes", lambda t: file(t + "/folder/x.txt.longer"),
         "folder/x.txt.longer: 19 bytes as a package path (folder\\x.txt.longer in code page 1252), over the 15 a package's paths hold: shorten its name or its folders' names, or move it up a folder"),
        ("device name", lambda t: file(t + "/nul.txt"),
         "nul.txt: the installer refuses this name: NUL is a device name on Windows, whatever "
         "follows the dot: rename it"),
        ("device name in a folder", lambda t: file(t + "/data/com1"),
         "data/com1: the installer refuses this name: COM1 is a device name on Windows: rename it"),
        ("trailing dot", lambda t: file(t + "/readme."),
         "readme.: the installer refuses this name: Windows drops the dot that ends a name"),
        ("trailing space", lambda t: os.makedirs(t + "/dir "),
         "dir : the installer refuses this name: Windows drops the space that ends a name"),
        ("reserved character", lambda t: file(t + "/what?"),
         "what?: the installer refuses this name: '?' is a character Windows refuses in a name"),
        ("colon", lambda t: file(t + "/a:b"), "a:b: the installer refuses this name: ':' separates a drive or a "
         "stream on Windows: rename it"),
        ("letter case", lambda t: (file(t + "/Readme.txt"), file(t + "/README.TXT")),
         "Readme.txt: one name on Windows with <tree>/README.TXT, which differs from it only in "
         "letter case, and Windows does not tell them apart: rename one of them"),
        ("1252 letter case", lambda t: (os.makedirs(t + "/café"), os.makedirs(t + "/CAFÉ")),
         "café: one name on Windows with "),
        ("no 1252 form", lambda t: file(t + "/\u0101.txt"),
         "\u0101.txt: the name has a character that Windows' code page 1252 lacks, so the "
         "installer cannot name it"),
        ("symbolic link", lambda t: os.symlink("/etc/passwd", t + "/link"),
         "link: a symbolic link (refused, not followed)"),
        ("FIFO", lambda t: os.mkfifo(t + "/pipe"),
         "pipe: neither a folder nor a regular file"),
        ("a tree file named like the first shortcut", lambda t: file(t + "/kelvo320.lnk"),
         "kelvo320.lnk: named like the first shortcut"),
        ("a backslash in a host name", lambda t: file(t + "/x\\y.txt"),
         "x\\y.txt: the name holds a backslash, which Windows takes for a folder separator"),
        ("a C1 control in a host name, shown escaped", lambda t: file(t + "/a\u009b31m"),
         "a\\u009B31m: the name has a character that Windows' code page 1252 lacks"),
        ("a line feed in a host name, shown on one line", lambda t: file(t + "/a\nb"),
         "a\\x0Ab: the installer refuses this name: '\\x0A' is a character Windows refuses in a name"),
        ("a name of exactly 15 bytes and an over-long folder told once",
         lambda t: (file(t + "/fifteen-bytes.1"), file(t + "/sixteen-bytes-ab/in.txt"),
                    file(t + "/sixteen-bytes-ab/deeper/x")),
         "sixteen-bytes-ab: 16 bytes as a package path (sixteen-bytes-ab in code page 1252), over the 15"),
        ("over 2^31-1 bytes", lambda t: sparse(t + "/huge.bin", 1 << 31),
         "huge.bin: the package would be at least <n> bytes, <n> over the 2147483647 "
         "the installer can load; this file is the largest, 2147483648 bytes, then "
         "<tree>/good.txt (30 bytes): leave files out with --exclude, or make them smaller"),
        # Files of one size could share a range, so only reading them tells
        # (their first bytes differ): told before anything is written.
        ("over 2^31-1 bytes in files of one size",
         lambda t: (sparse(t + "/a.bin", 3 << 29), sparse(t + "/b.bin", 3 << 29),
                    differ_at_start(t + "/b.bin")),
         "a.bin: the package would be <n> bytes, <n> over the 2147483647 the "
         "installer can load; this file is the largest, 1610612736 bytes, then <tree>/b.bin "
         "(1610612736 bytes), <tree>/good.txt (30 bytes): leave files out"),
    ]
    if os.geteuid() != 0:  # root reads whatever the mode says
        cases.append(("unreadable file",
                      lambda t: (file(t + "/secret"), os.chmod(t + "/secret", 0)),
                      "secret: cannot read the file: Permission denied"))
    work = os.path.join(scratch, "bad-trees")
    shortcuts = make_shortcuts(os.path.join(scratch))
    for label, make, message in cases:
        shutil.rmtree(work, ignore_errors=True)
        tree = os.path.join(work, "tree")
        os.makedirs(tree)
        with open(os.path.join(tree, "good.txt"), "wb") as f:
            f.write(b"a good file beside the bad one")
        make(tree)
        out_folder = os.path.join(work, "out")
        os.makedirs(out_folder)
        result = run([args.mkpackage, "--tree", tree, *shortcut_options(shortcuts),
                      os.path.join(out_folder, "kelvo.dat")])
        # <tree> stands for the tree's path, <n> for a number.
        expected = "mkpackage: %s/%s" % (tree, message) if not message.startswith(":") \
            else "mkpackage: %s/kelvo.dat%s" % (out_folder, message)
        pattern = re.escape(expected.replace("<tree>", tree)).replace(re.escape("<n>"), r"\d+")
        if result.returncode != 1 or not re.search(pattern, result.stderr):
            fail("bad tree %s: status %d, expected %r in:\n%s" % (
                label, result.returncode, expected, result.stderr))
        if os.listdir(out_folder):
            fail("bad tree %s: left %s" % (label, os.listdir(out_folder)))
        if len(result.stderr.strip().split("\n")) != 1:
            fail("bad tree %s: not one line:\n%s" % (label, result.stderr))

    # The shortcut run: missing files, too few, a wrong first name, and
    # --shortcut files that are no shortcut: a link to a secret (a key a
    # publisher keeps beside the game), and a file that only bears the name.
    tree = os.path.join(work, "tree")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(tree)
    other = os.path.join(work, "other.lnk")
    with open(other, "wb") as f:
        f.write(harness.SHELL_LINK_HEADER)
    secret = os.path.join(work, "key.pem")
    with open(secret, "w") as f:
        f.write("-----BEGIN PRIVATE KEY-----\n")
    linked = os.path.join(work, "kelvo320.lnk")
    os.symlink(secret, linked)
    named = os.path.join(work, "named", "kelvo320.lnk")
    os.makedirs(os.path.dirname(named))
    shutil.copy(secret, named)
    for label, options, message in [
            ("missing shortcut file", shortcut_options(shortcuts[:2] + [work + "/gone.lnk"]),
             "mkpackage: %s/gone.lnk: missing shortcut file" % work),
            ("two shortcuts", shortcut_options(shortcuts[:2]),
             "kelvo.dat: 2 shortcuts given: three --link or --shortcut are needed, "
             "the first named kelvo320.lnk (the first two go on the desktop, all three in "
             "the start menu)"),
            ("first shortcut misnamed", shortcut_options([other] + shortcuts[1:]),
             "mkpackage: %s: the first shortcut must be named kelvo320.lnk" % other),
            ("two shortcuts one name", shortcut_options(shortcuts[:2] + [shortcuts[1]]),
             "readme.lnk: one name on Windows with"),
            ("a link as --shortcut", shortcut_options([linked] + shortcuts[1:]),
             "mkpackage: %s: a symbolic link (refused, not followed)" % linked),
            ("a file that is no shortcut", shortcut_options([named] + shortcuts[1:]),
             "mkpackage: %s: not a shortcut file" % named)]:
        out = os.path.join(work, "kelvo.dat")
        result = run([args.mkpackage, "--tree", tree, *options, out])
        if result.returncode != 1 or message not in result.stderr:
            fail("shortcuts %s: status %d, expected %r in:\n%s" % (
                label, result.returncode, message, result.stderr))
        if os.path.exists(out) or any(n.startswith("kelvo.dat") for n in os.listdir(work)):
            fail("shortcuts %s: left a file" % label)

    # Every problem of the tree is reported, not only the first, sorted by
    # path; the package's own rules are told once the tree is sound.
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(tree)
    file(tree + "/nul")
    file(tree + "/b.")
    result = run([args.mkpackage, "--tree", tree, *shortcut_options(shortcuts[:1]),
                  work + "/kelvo.dat"])
    lines = result.stderr.strip().split("\n")
    if len(lines) != 3 or lines != sorted(lines) or not any("1 shortcuts given" in line for line in lines):
        fail("not every problem reported, one line each, sorted:\n%s" % result.stderr)

    # A missing or unreadable game folder is the only line, however many
    # --link options name files in it.
    for label, folder in [("missing", work + "/gone")] + (
            [("unreadable", tree)] if os.geteuid() != 0 else []):
        if label == "unreadable":
            os.chmod(tree, 0)
        result = run([args.mkpackage, "--tree", folder, "--link", "kelvo320.lnk=a.exe",
                      "--link", "b.lnk=a.exe", "--link", "c.lnk=a.exe", work + "/kelvo.dat"])
        os.chmod(tree, 0o755)
        lines = result.stderr.strip().split("\n")
        if result.returncode != 1 or len(lines) != 1 or not lines[0].startswith(
                "mkpackage: %s: " % folder):
            fail("%s game folder: status %d, not one line:\n%s" % (
                label, result.returncode, result.stderr))


def host_file_cases(args, scratch):
    """What --tree and --check read and write on the host: a package inside
    the tree, a FIFO or a device link as a package, an interrupted run and a
    final write that fails leave no file and never hang."""
    work = os.path.join(scratch, "host-files")
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    with open(os.path.join(tree, "a.txt"), "wb") as f:
        f.write(b"a")
    shortcuts = shortcut_options(make_shortcuts(work))

    # OUT inside TREE, even by another path to it.
    for out in (os.path.join(tree, "kelvo.dat"), os.path.join(work, ".", "tree", "kelvo.dat")):
        result = run([args.mkpackage, "--tree", tree, *shortcuts, out])
        if result.returncode != 1 or "lies inside" not in result.stderr or os.listdir(tree) != [
                "a.txt"]:
            fail("OUT inside TREE %s: status %d, %s, tree holds %s" % (
                out, result.returncode, result.stderr, os.listdir(tree)))

    # A folder beside TREE whose name starts like it is not inside it.
    sibling = tree + "2"
    os.makedirs(sibling)
    result = run([args.mkpackage, "--tree", tree, *shortcuts, os.path.join(sibling, "kelvo.dat")])
    if result.returncode != 0 or os.listdir(sibling) != ["kelvo.dat"]:
        fail("OUT in %s beside TREE: status %d, %s" % (sibling, result.returncode, result.stderr))
    shutil.rmtree(sibling)

    # A file of the tree turned into a symbolic link after the walk saw it
    # (swap_on_open.c, preloaded, does it as the file is opened) is refused,
    # not followed to what it names.
    secret = os.path.join(work, "secret.txt")
    with open(secret, "wb") as f:
        f.write(b"s")  # the same size as a.txt, so only the link tells
    shim = os.path.join(work, "swap_on_open.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim,
                    os.path.join(os.path.dirname(os.path.abspath(__file__)), "swap_on_open.c"),
                    "-ldl"], check=True)
    swapped = os.path.join(tree, "a.txt")
    env = dict(os.environ, LD_PRELOAD=shim, VELTRANE_SWAP=swapped, VELTRANE_SWAP_TARGET=secret,
               ASAN_OPTIONS="verify_asan_link_order=0")
    result = run([args.mkpackage, "--tree", tree, *shortcuts, os.path.join(work, "swap.dat")],
                 env=env)
    if not os.path.islink(swapped):
        fail("the preloaded swap did not happen: %s" % result.stderr)
    elif result.returncode != 1 or "a.txt: a symbolic link (refused, not followed)" not in \
            result.stderr or os.path.exists(os.path.join(work, "swap.dat")):
        fail("a file swapped for a link after the walk: status %d, %s" % (
            result.returncode, result.stderr))
    os.remove(swapped)
    with open(swapped, "wb") as f:
        f.write(b"a")

    # A file that grows, shrinks, is written over in place at its size or is
    # replaced by another of its size between the walk and the copy into
    # the package is refused with its path, and nothing is written; so is
    # one that grows once it is open, before it is read.
    for how, told in [("grow", "changed while the package was made (2 bytes now, 1"),
                      ("grow-on-read", "changed while the package was made (longer than found)"),
                      ("shrink", "changed while the package was made (0 bytes now, 1"),
                      ("rewrite", "changed while the package was made (1 bytes now, 1"),
                      ("replace", "replaced while the package was made")]:
        with open(secret, "wb") as f:
            f.write(b"r")
        result = run([args.mkpackage, "--tree", tree, *shortcuts,
                      os.path.join(work, "changed.dat")],
                     env=dict(env, VELTRANE_SWAP_HOW=how))
        leftovers = [n for n in os.listdir(work) if n.startswith("changed.dat")]
        if result.returncode != 1 or "%s: %s" % (swapped, told) not in result.stderr or leftovers:
            fail("a file that is made to %s after the walk: status %d, left %s, %s" % (
                how, result.returncode, leftovers, result.stderr))
        for name in leftovers:
            os.remove(os.path.join(work, name))
        with open(swapped, "wb") as f:
            f.write(b"a")

    # A subfolder the walk saw, swapped before it is listed for a link to
    # the same folder moved away (no longer a folder, as the link is not
    # followed), or for another folder of the same file system holding a
    # file, is refused with its path, and nothing is written.
    sub = os.path.join(tree, "sub")
    moved = os.path.join(work, "sub-moved")
    other = os.path.join(work, "other-folder")
    for how, target, told in [("link", moved, "no longer a folder (refused, not followed)"),
                              ("replace", other, "replaced while the package was made")]:
        os.makedirs(sub)
        os.makedirs(other)
        with open(os.path.join(other, "planted.txt"), "wb") as f:
            f.write(b"p")
        result = run([args.mkpackage, "--tree", tree, *shortcuts,
                      os.path.join(work, "swapped.dat")],
                     env=dict(env, VELTRANE_SWAP=sub, VELTRANE_SWAP_TARGET=target,
                              VELTRANE_SWAP_HOW=how))
        if result.returncode != 1 or "%s: %s" % (sub, told) not in result.stderr or \
                os.path.exists(os.path.join(work, "swapped.dat")):
            fail("a subfolder swapped by %s after the walk saw it: status %d, %s" % (
                how, result.returncode, result.stderr))
        for path in (sub, moved, other, os.path.join(work, "swapped.dat")):
            harness.remove(path)

    # A file that holds more than its size says (a /proc file measures 0) is
    # refused: the file grew while it was read.
    result = run([args.mkpackage, "--check", "/proc/self/status"])
    if result.returncode != 1 or "the file changed size while it was read" not in result.stderr:
        fail("--check of a file that grows as it is read: status %d, %s" % (
            result.returncode, result.stderr))

    # --check and --list read only regular files, and never wait.
    fifo = os.path.join(work, "fifo.dat")
    os.mkfifo(fifo)
    zero = os.path.join(work, "zero.dat")
    os.symlink("/dev/zero", zero)
    for mode in ("--check", "--list"):
        for path in (fifo, zero):
            try:
                result = run([args.mkpackage, mode, path], timeout=HANG_SECONDS)
                if result.returncode != 1 or "not a regular file" not in result.stderr:
                    fail("%s %s: status %d, %s" % (mode, path, result.returncode, result.stderr))
            except subprocess.TimeoutExpired:
                fail("%s %s: hung" % (mode, path))

    # SIGTERM and SIGINT while the package is written leave nothing behind.
    big = os.path.join(work, "big")
    os.makedirs(big)
    with open(os.path.join(big, "big.bin"), "wb") as f:
        f.truncate(400 << 20)
    out_folder = os.path.join(work, "out")
    os.makedirs(out_folder)
    for signal in (15, 2):
        process = subprocess.Popen([args.mkpackage, "--tree", big, *shortcuts,
                                    os.path.join(out_folder, "kelvo.dat")],
                                   stderr=subprocess.DEVNULL)
        began = time.monotonic()
        while not os.listdir(out_folder) and process.poll() is None and \
                time.monotonic() - began < 30:
            time.sleep(0.002)
        caught = bool(os.listdir(out_folder))
        process.send_signal(signal)
        status = process.wait(30)
        if not caught:
            print("interruption by signal %d: the write ended before it was seen" % signal)
        elif status != -signal or os.listdir(out_folder):
            fail("signal %d mid-write: status %d, left %s" % (signal, status,
                                                              os.listdir(out_folder)))
        for name in os.listdir(out_folder):
            os.remove(os.path.join(out_folder, name))

    # A signal the caller ignored stays ignored (nohup's SIGHUP, a background
    # job's SIGINT): the run goes on through it and writes the package.
    for ignored in (signals.SIGHUP, signals.SIGINT):
        process = subprocess.Popen([args.mkpackage, "--tree", big, *shortcuts,
                                    os.path.join(out_folder, "kelvo.dat")],
                                   stderr=subprocess.DEVNULL,
                                   preexec_fn=lambda: signals.signal(ignored, signals.SIG_IGN))
        began = time.monotonic()
        while not os.listdir(out_folder) and process.poll() is None and \
                time.monotonic() - began < 30:
            time.sleep(0.002)
        process.send_signal(ignored)
        status = process.wait(60)
        if status != 0 or os.listdir(out_folder) != ["kelvo.dat"]:
            fail("ignored signal %d mid-write: status %d, left %s" % (
                ignored, status, os.listdir(out_folder)))
        for name in os.listdir(out_folder):
            os.remove(os.path.join(out_folder, name))

    # A final write that fails (a full disk) leaves no file.
    if os.geteuid() == 0:
        small = os.path.join(work, "small")
        if harness.mount_small_disk(small):
            try:
                with open(os.path.join(tree, "big.bin"), "wb") as f:
                    f.write(b"\x01" * 200000)
                result = run([args.mkpackage, "--tree", tree, *shortcuts,
                              os.path.join(small, "kelvo.dat")])
                if result.returncode != 1 or "No space left" not in result.stderr or \
                        os.listdir(small):
                    fail("full disk: status %d, %s, left %s" % (
                        result.returncode, result.stderr, os.listdir(small)))
            finally:
                subprocess.run(["umount", small], check=True)


def status_and_peak(command):
    """A command's exit status and its peak resident memory in KiB, run in a
    process of its own so that only that run counts."""
    measured = run([sys.executable, "-c", "import resource, subprocess, sys\n"
                    "status = subprocess.run(sys.argv[1:], capture_output=True).returncode\n"
                    "print(status, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)",
                    *command])
    status, peak_kib = (int(word) for word in measured.stdout.split())
    return status, peak_kib


def many_entries_cases(args, scratch):
    """150,000 files of 68 bytes in 1,000 folders: --tree packs them, and
    --check and --list accept the package, each in at most 64 MiB, as memory
    follows the entries and each entry costs little. Under AddressSanitizer
    the memory is mostly its own bookkeeping, so only the runs are checked."""
    work = os.path.join(scratch, "many")
    os.makedirs(work)
    # In memory where it can be (root mounts a file system of its own on
    # work): 150,000 files written and removed on a disk the other suites
    # are filling take ten times as long as mkpackage's three runs.
    in_memory = os.geteuid() == 0 and harness.run_bounded(
        ["mount", "-t", "tmpfs", "-o", "size=1g", "tmpfs", work], "mount of a tmpfs on " + work,
        60, stderr=subprocess.DEVNULL).returncode == 0
    try:
        many_entries_runs(args, work)
    finally:
        if in_memory:
            harness.run_bounded(["umount", work], "umount of " + work, 60, check=True)
        shutil.rmtree(work)


def many_entries_runs(args, work):
    """many_entries_cases' runs, in work."""
    tree = os.path.join(work, "tree")
    content = bytes(range(68))
    for index in range(150000):
        folder = os.path.join(tree, "f%03d" % (index % 1000))
        if index < 1000:
            os.makedirs(folder)
        # Each file its own bytes, so that none shares a range.
        with open(os.path.join(folder, "%06d.dat" % index), "wb") as f:
            f.write(content[:62] + b"%06d" % index)
    package = os.path.join(work, "kelvo.dat")
    command = [args.mkpackage, "--tree", tree, *shortcut_options(make_shortcuts(work)), package]
    for mode, measured in (("--tree", command), ("--check", [args.mkpackage, "--check", package]),
                           ("--list", [args.mkpackage, "--list", package])):
        status, peak_kib = status_and_peak(measured)
        if status != 0 or (peak_kib > 64 * 1024 and not args.sanitized):
            fail("%s on 150,000 entries: status %d, peak %d KiB (at most 64 MiB)" % (
                mode, status, peak_kib))
    listed = run([args.mkpackage, "--list", package]).stdout.rstrip("\n").split("\n")[-1]
    if not listed.startswith("151003 entries (1000 folders, 150000 files, 3 shortcuts), %d bytes"
                             % (151004 * 28 + 150000 * 68 + 3 * len(harness.SHELL_LINK_HEADER + b"1"))):
        fail("--list on 150,000 entries: %r" % listed)


def check_cases(args, scratch):
    """--check on damaged packages and on ones the installer loads but fails."""
    work = os.path.join(scratch, "check")
    os.makedirs(work, exist_ok=True)
    run_rows = [("kelvo320.lnk", 0, text(b"L1")), ("b.lnk", 0, text(b"L2")),
                ("c.lnk", 0, text(b"L3"))]
    cases = [(s.name, s.packages["kelvo.dat"], "the installer refuses the package")
             for s in SCENARIOS if s.name.startswith(("damaged: ", "refused name: "))
             and s.packages["kelvo.dat"].sparse_size is None]
    cases += [
        ("file before its folder", Package([("sub\\a.txt", 2, text(b"a")), ("sub", 1, "-")]
                                           + run_rows),
         "entry 0 'sub\\a.txt': its folder 'sub' is not made by an earlier entry"),
        ("a file two folders below the last folder seen",
         Package([("a", 1, "-"), ("a\\b", 1, "-"), ("a\\x\\y", 2, text(b"y"))] + run_rows),
         "entry 2 'a\\x\\y': its folder 'a\\x' is not made by an earlier entry"),
        ("folder made as a file", Package([("sub", 2, text(b"a")), ("sub\\a", 2, text(b"a"))]
                                          + run_rows),
         "entry 1 'sub\\a': its folder 'sub' is not made"),
        ("both flag bits", Package([("x", 3, text(b"x"))] + run_rows), "entry 0 'x': both flag bits"),
        ("no shortcut run", Package([("a", 2, text(b"a"))]), "no entry named kelvo320.lnk"),
        ("short shortcut run", Package([("a", 2, text(b"a"))] + run_rows[:2]),
         "entry 1 'kelvo320.lnk': only 2 entries from kelvo320.lnk to the end of the table: "
         "the installer places it and the two after it"),
        ("a file where a folder is", Package([("x", 1, "-"), ("X", 2, text(b"x"))] + run_rows),
         "entry 1 'X': one name on Windows with folder entry 0 'x': writing a file where"),
        ("a folder where a file is", Package([("x", 2, text(b"x")), ("X", 1, "-")] + run_rows),
         "entry 1 'X': one name on Windows with file entry 0 'x': making a folder where"),
        ("a shortcut name with a folder",
         Package([("sub", 1, "-"), ("kelvo320.lnk", 0, text(b"L1")),
                  ("sub\\b.lnk", 0, text(b"L2")), ("c.lnk", 0, text(b"L3"))]),
         "entry 2 'sub\\b.lnk': a shortcut's name holds a folder"),
        ("the package is named as a whole", Package([], raw=b""),
         "the package: the installer refuses the package: an empty file"),
    ]
    # What only overwrites is a warning: the package installs.
    warnings = [
        ("one name on Windows", Package([("Readme.txt", 2, text(b"a")),
                                         ("README.TXT", 2, text(b"b"))] + run_rows),
         "warning: entry 1 'README.TXT': one name on Windows with entry 0 'Readme.txt'"),
        ("two shortcuts one name", Package([("kelvo320.lnk", 0, text(b"L1")),
                                            ("b.lnk", 0, text(b"L2")), ("B.LNK", 0, text(b"L3"))]),
         "warning: entry 2 'B.LNK': one name on Windows with shortcut entry 1 'b.lnk'"),
        ("one 1252 name on Windows, two folders", Package([("caf%E9", 1, "-"), ("CAF%C9", 1, "-")]
                                                          + run_rows), None),
        ("a folder made in another case", Package([("Data", 1, "-"), ("DATA\\x", 2, text(b"x"))]
                                                  + run_rows), None),
        ("a shortcut past the three", Package(run_rows + [("d.lnk", 0, text(b"L4"))]),
         "warning: entry 3 'd.lnk': a shortcut past the three the installer places, with no "
         "flag bit: it is never installed"),
    ]
    for label, package, message, status in ([c + (1,) for c in cases]
                                            + [w + (0,) for w in warnings]):
        path = os.path.join(work, "kelvo.dat")
        harness.build_package(args.mkpackage, package, path)
        result = run([args.mkpackage, "--check", path])
        if result.returncode != status or (message or "") not in result.stderr or (
                message is None and result.stderr):
            fail("--check %s: status %d, expected %d and %r in:\n%s" % (
                label, result.returncode, status, message, result.stderr))
        # --list finds the same, in the same words, and its verdict agrees:
        # 0 and "accepts it" exactly when --check passes, 2 otherwise.
        listed = run([args.mkpackage, "--list", path])
        accepts = listed.stdout.rstrip("\n").endswith("the installer accepts it")
        if listed.returncode != (0 if status == 0 else 2) or accepts != (status == 0) or \
                (message or "") not in listed.stderr:
            fail("--list %s: status %d, %s, expected %r in:\n%s" % (
                label, listed.returncode, "accepts it" if accepts else "does not accept it",
                message, listed.stderr))

    # --check and --list read the table, not the contents: on a package of
    # 1.5 GiB (its last content a hole) each holds a few MiB, where reading
    # the package whole would take 1.5 GiB. Measured in a process of its own,
    # so that only that run counts.
    path = os.path.join(work, "large.dat")
    size = 3 << 29
    harness.build_package(args.mkpackage, Package(
        [("big.bin", 2, "raw:%d:%d" % (size - 1000, 1000))] + run_rows, sparse_size=size), path)
    for mode in ("--check", "--list"):
        status, peak_kib = status_and_peak([args.mkpackage, mode, path])
        if status != 0 or peak_kib > 64 * 1024:
            fail("%s on a 1.5 GiB package: status %d, peak %d KiB (at most 64 MiB)" % (
                mode, status, peak_kib))
    os.remove(path)

    # --list shows names as the installer does: UTF-8, the bytes 1252 leaves
    # undefined as \xNN, each padded to the name column.
    path = os.path.join(work, "kelvo.dat")
    harness.build_package(args.mkpackage, Package([("caf%E9", 2, text(b"c")),
                                                   ("x%81y", 2, text(b"x"))] + run_rows), path)
    listed = run([args.mkpackage, "--list", path]).stdout.split("\n")
    for name in ["caf\u00e9", "x\\x81y"]:
        if not any(line.startswith(name + " " * (16 - len(name)) + " ")
                   for line in listed):
            fail("--list does not show %r as the installer does:\n%s" % (name, "\n".join(listed)))


DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo")
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def demo_link_options():
    """The demo's --link options, one argument a line in links.args."""
    with open(os.path.join(DEMO, "links.args"), encoding="utf-8") as f:
        return f.read().splitlines()


def demo_package(args, scratch):
    """The demo game folder makes the same sound package every time."""
    images = []
    for run_number in range(2):
        out = os.path.join(scratch, "demo-%d.dat" % run_number)
        made = run([args.mkpackage, "--tree", os.path.join(DEMO, "tree"),
                    *demo_link_options(), out])
        if made.returncode != 0:
            fail("demo: --tree failed: %s" % made.stderr)
            return
        with open(out, "rb") as f:
            images.append(f.read())
    if images[0] != images[1]:
        fail("demo: two runs of --tree differ")
    checked = run([args.mkpackage, "--check", out])
    if checked.returncode != 0 or checked.stderr:
        fail("demo: --check finds fault:\n%s" % checked.stderr)


def lnkinfo_fields(path):
    """What lnkinfo, an independent reader of shortcut files, reads in one."""
    result = run(["lnkinfo", path])
    fields = {}
    for line in result.stdout.splitlines():
        key, colon, value = line.strip().partition(":")
        if colon:
            fields[key.strip()] = value.strip()
    return fields


def link_info_path(link):
    """The target path in a shortcut's LinkInfo as a reader that takes the
    UTF-16 form reads it ([MS-SHLLINK] 2.3): only a header of 0x24 bytes or
    more holds the UTF-16 offsets. Returns (header size, path or None)."""
    flags = struct.unpack_from("<I", link, 0x14)[0]
    at = 0x4C
    if flags & 0x01:  # HasLinkTargetIDList
        at += 2 + struct.unpack_from("<H", link, at)[0]
    header = struct.unpack_from("<I", link, at + 4)[0]
    if header < 0x24:
        return header, None
    path_at, suffix_at = struct.unpack_from("<II", link, at + 0x1C)

    def wide(offset):
        end = offset
        while link[at + end:at + end + 2] != b"\0\0":
            end += 2
        return link[at + offset:at + end].decode("utf-16-le")
    return header, wide(path_at) + wide(suffix_at)


def entries_of(package):
    """name (1252 bytes) -> content of every entry of a package."""
    with open(package, "rb") as f:
        image = f.read()
    entries, at = {}, 0
    while image[at] != 0:
        name = image[at:at + 16].split(b"\0")[0]
        offset, size = struct.unpack("<II", image[at + 16:at + 24])
        entries[name] = image[offset:offset + size]
        at += 28
    return entries


def link_cases(args, scratch):
    """--link: lnkinfo reads back what was asked for, 1252 letters included;
    each bad --link is refused with its message and leaves no file."""
    work = os.path.join(scratch, "links")
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "docs"))
    for relative, content in (("veltrane.exe", b"MZ game"), ("docs/readme.txt", b"read me"),
                              ("caf\u00e9.exe", b"MZ caf\xe9")):
        with open(os.path.join(tree, relative), "wb") as f:
            f.write(content)
    out = os.path.join(work, "kelvo.dat")
    made = run([args.mkpackage, "--tree", tree, "--link", "kelvo320.lnk=veltrane.exe",
                "--link", "readme.lnk=docs\\readme.txt", "--icon", "veltrane.exe",
                "--link", "caf\u00e9.lnk=caf\u00e9.exe", "--arguments", "-windowed caf\u00e9",
                out])
    if made.returncode != 0:
        fail("--link: refused a sound tree:\n%s" % made.stderr)
        return
    folder = "C:\\Program Files\\Veltrane"
    expected = {
        b"kelvo320.lnk": {"Local path": folder + "\\veltrane.exe", "Working directory": folder,
                          "Icon location": folder + "\\veltrane.exe", "Description": "kelvo320"},
        b"readme.lnk": {"Local path": folder + "\\docs\\readme.txt",
                        "Working directory": folder + "\\docs",
                        "Icon location": folder + "\\veltrane.exe", "Description": "readme"},
        b"caf\xe9.lnk": {"Local path": folder + "\\caf\u00e9.exe", "Working directory": folder,
                         "Icon location": folder + "\\caf\u00e9.exe", "Description": "caf\u00e9",
                         "Command line arguments": "-windowed caf\u00e9"},
    }
    entries = entries_of(out)
    if shutil.which("lnkinfo") is None:
        (fail if os.environ.get("CI") else print)("--link: lnkinfo missing, round trip not run")
    else:
        for name, fields in expected.items():
            path = os.path.join(work, "read.lnk")
            with open(path, "wb") as f:
                f.write(entries.get(name, b""))
            read = lnkinfo_fields(path)
            wrong = {k: read.get(k) for k, v in fields.items() if read.get(k) != v}
            # lnkinfo falls back to the 1252 path; a reader of the UTF-16 one
            # must find the same.
            header, wide_path = link_info_path(entries.get(name, b""))
            if header != 0x24 or wide_path != fields["Local path"]:
                wrong["LinkInfo"] = "header 0x%X, UTF-16 path %r" % (header, wide_path)
            if wrong or ("Command line arguments" in read) != ("Command line arguments" in fields):
                fail("--link %r: lnkinfo reads %s, expected %s" % (name, read, fields))

    good = ["--link", "kelvo320.lnk=veltrane.exe", "--link", "b.lnk=veltrane.exe"]
    for label, options, message in [
            ("missing target", ["--link", "c.lnk=gone.exe"],
             "--link c.lnk=gone.exe: the target %s/gone.exe is not a file in the game's "
             "folder" % tree),
            ("folder as target", ["--link", "c.lnk=docs"],
             "--link c.lnk=docs: the target %s/docs is a folder: a shortcut opens a file in it"
             % tree),
            ("absolute target", ["--link", "c.lnk=/etc/passwd"],
             "--link c.lnk=/etc/passwd: the target /etc/passwd is not a path below the game's "
             "folder %s: name a file in it as the package stores it, such as veltrane.exe or "
             "docs\\readme.txt" % tree),
            ("target above the game", ["--link", "c.lnk=..\\tree\\veltrane.exe"],
             "the target ..\\tree\\veltrane.exe is not a path below the game's folder"),
            ("target in another letter case", ["--link", "c.lnk=DOCS\\readme.txt"],
             "--link c.lnk=DOCS\\readme.txt: the target %s/DOCS/readme.txt is not in the "
             "game's folder, but %s/docs/readme.txt is, differing only in letter case: write it "
             "as the folder has it, docs\\readme.txt" % (tree, tree)),
            ("target left out", ["--exclude", "docs/", "--link", "c.lnk=docs\\readme.txt"],
             "--link c.lnk=docs\\readme.txt: the target %s/docs/readme.txt is left out of the "
             "package by --exclude 'docs/': leave out less, or name another file" % tree),
            ("icon left out", ["--exclude", "*.txt", "--link", "c.lnk=veltrane.exe", "--icon",
                               "docs/readme.txt"],
             "--link c.lnk=veltrane.exe: the icon %s/docs/readme.txt is left out of the "
             "package by --exclude '*.txt'" % tree),
            ("name without .lnk", ["--link", "c.txt=veltrane.exe"],
             "--link c.txt=veltrane.exe: the shortcut's name must end in .lnk"),
            ("name the installer refuses", ["--link", "nul.lnk=veltrane.exe"],
             "--link nul.lnk=veltrane.exe: the installer refuses this name: NUL is a device name "
             "on Windows, whatever follows the dot: rename it"),
            ("name over 15 bytes", ["--link", "a-long-name1.lnk=veltrane.exe"],
             "16 bytes as a package path"),
            ("name with a folder", ["--link", "docs\\c.lnk=veltrane.exe"],
             "--link docs\\c.lnk=veltrane.exe: a shortcut's name holds a folder"),
            ("target with no 1252 form", ["--link", "c.lnk=\u2603.exe"],
             "the target's name has a character that Windows' code page 1252 lacks"),
            ("icon not in the tree", ["--link", "c.lnk=veltrane.exe", "--icon", "x.ico"],
             "--link c.lnk=veltrane.exe: the icon %s/x.ico is not a file in the game's "
             "folder" % tree),
            ("arguments too long", ["--link", "c.lnk=veltrane.exe", "--arguments", "x" * 1024],
             "over the 1023 characters a shortcut holds"),
            ("first link misnamed", ["--link", "c.lnk=veltrane.exe"] + good,
             "--link c.lnk=veltrane.exe: the first shortcut must be named kelvo320.lnk"),
            ("one name on Windows with another link", ["--link", "B.LNK=veltrane.exe"],
             "--link B.LNK=veltrane.exe: one name on Windows with shortcut "
             "--link b.lnk=veltrane.exe"),
            ("only .lnk", ["--link", ".lnk=veltrane.exe"],
             "--link .lnk=veltrane.exe: the shortcut needs a name before .lnk"),
            ("a fourth shortcut", ["--link", "c.lnk=veltrane.exe", "--link", "d.lnk=veltrane.exe"],
             "--link d.lnk=veltrane.exe: a shortcut past the third: the installer places only "
             "the first three (two on the desktop, three in the start menu), so it would never "
             "be installed"),
            ("two shortcuts", [],
             "kelvo.dat: 2 shortcuts given: three --link")]:
        if label != "first link misnamed":
            options = good + options
        for name in os.listdir(work):
            if name.startswith("kelvo.dat"):
                os.remove(os.path.join(work, name))
        result = run([args.mkpackage, "--tree", tree, *options, out])
        if result.returncode != 1 or message not in result.stderr:
            fail("--link %s: status %d, expected %r in:\n%s" % (
                label, result.returncode, message, result.stderr))
        if any(n.startswith("kelvo.dat") for n in os.listdir(work)):
            fail("--link %s: left a file" % label)


def iconless_program():
    """A PE image with no resources at all: headers only."""
    optional = struct.pack("<H", 0x10B) + bytes(94) + struct.pack("<I", 16) + bytes(16 * 8)
    coff = b"PE\0\0" + struct.pack("<HHIIIHH", 0x14C, 0, 0, 0, 0, len(optional), 0x102)
    return b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + coff + optional


def icon_warning_cases(args, scratch):
    """A shortcut's icon is judged by the file's content, not its name: a
    program with no icon resource and a file named as a program that is none
    draw a warning naming it; a program with icons, and a document with no
    --icon (which the desktop shows by its type), draw none."""
    tree = os.path.join(scratch, "icons", "game")
    shutil.copytree(os.path.join(DEMO, "tree"), tree)
    with open(os.path.join(tree, "noicon.exe"), "wb") as f:
        f.write(iconless_program())
    with open(os.path.join(tree, "fake.exe"), "w") as f:
        f.write("not a program\n")
    out = os.path.join(scratch, "icons", "kelvo.dat")
    cases = [
        ("a program with icons, a document", ["--link", "readme.lnk=readme.txt"], None),
        ("a program with no icon resource", ["--link", "readme.lnk=noicon.exe"],
         "the target %s/noicon.exe is a Windows program with no icon resource" % tree),
        ("an .exe that is no program", ["--link", "readme.lnk=fake.exe"],
         "the target %s/fake.exe is named as a program but is no Windows program" % tree),
        ("an --icon that is no program", ["--link", "readme.lnk=readme.txt", "--icon", "fake.exe"],
         "the --icon file %s/fake.exe is named as a program but is no Windows program" % tree),
        ("a document as --icon", ["--link", "readme.lnk=veltrane.exe", "--icon", "readme.txt"],
         "the --icon file %s/readme.txt is neither a program nor an icon file" % tree),
        ("an .ico as --icon", ["--link", "readme.lnk=readme.txt", "--icon", "game.ico"], None),
    ]
    shutil.copy(os.path.join(DEMO, "..", "resources", "veltrane.ico"),
                os.path.join(tree, "game.ico"))
    for label, options, message in cases:
        made = run([args.mkpackage, "--tree", tree, "--link", "kelvo320.lnk=veltrane.exe",
                    *options, "--link", "third.lnk=veltrane.exe", out])
        warnings = [line for line in made.stderr.splitlines() if "warning:" in line]
        if made.returncode != 0:
            fail("icon, %s: status %d, %r" % (label, made.returncode, made.stderr))
        elif message is None and warnings:
            fail("icon, %s: warned %r" % (label, warnings))
        elif message is not None and (len(warnings) != 1 or message not in warnings[0]):
            fail("icon, %s: %r, expected one warning with %r" % (label, warnings, message))


HER = 4242  # another user on the machine, who changes only her own files

# Her loop: two names of hers exchanged at once (renameat2's
# RENAME_EXCHANGE, syscall 316 on x86-64), again and again, until killed.
EXCHANGE_LOOP = """import ctypes, sys
call = ctypes.CDLL(None, use_errno=True).syscall
a, b = sys.argv[1].encode(), sys.argv[2].encode()
while True:
    call(316, -100, a, -100, b, 2)
"""


def neighbour_cases(args, scratch):
    """As root, on a game folder of another user's while she changes it:
    her maps/ exchanged again and again with her link to a root-only folder
    (many runs: none packs, names or lists anything of that folder), and the
    shortcut's target exchanged with a FIFO of hers (no run waits on it)."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        print("skipped: a neighbour's game folder (needs root and setpriv)")
        return
    work = os.path.join(scratch, "neighbour")
    os.makedirs(work)
    os.chmod(scratch, 0o755)
    os.chmod(work, 0o755)
    root_only = os.path.join(work, "root-only")
    os.makedirs(root_only, mode=0o700)
    for name, text in [("level1.map", "root's own map\n"), ("only-root.map", "root's\n")]:
        with open(os.path.join(root_only, name), "w") as f:
            f.write(text)
    game = os.path.join(work, "game")
    shutil.copytree(os.path.join(DEMO, "tree"), game)
    os.symlink(root_only, os.path.join(game, "maps-link"))
    os.mkfifo(os.path.join(game, "fifo"))
    for root, dirs, files in os.walk(game):
        for name in [root] + [os.path.join(root, n) for n in dirs + files]:
            os.lchown(name, HER, HER)
    links = ["--exclude", "maps-link", "--exclude", "fifo", "--link",
             "kelvo320.lnk=veltrane.exe", "--link", "readme.lnk=readme.txt", "--link",
             "third.lnk=veltrane.exe"]
    out = os.path.join(work, "kelvo.dat")
    for label, pair, runs in [("maps/ exchanged with a link to a root-only folder",
                               ("maps", "maps-link"), 200),
                              ("the target exchanged with a FIFO", ("veltrane.exe", "fifo"), 40)]:
        loop = subprocess.Popen(["setpriv", "--reuid", str(HER), "--regid", str(HER),
                                 "--clear-groups", "--", sys.executable, "-c", EXCHANGE_LOOP,
                                 *[os.path.join(game, name) for name in pair]])
        problems = []
        try:
            for _ in range(runs):
                # A hang's bound, far above a run's time even under the
                # sanitizers on a machine running two test commands.
                try:
                    made = run([args.mkpackage, "--tree", game, *links, out],
                               timeout=HANG_SECONDS)
                except subprocess.TimeoutExpired:
                    problems.append("a run waited over %d s" % HANG_SECONDS)
                    break
                if root_only in made.stderr or "only-root" in made.stderr:
                    problems.append("a run named the root-only folder: %r" % made.stderr[-300:])
                if made.returncode == 0:
                    with open(out, "rb") as f:
                        packed = f.read()
                    if b"root's" in packed or b"only-root" in packed:
                        problems.append("a run packed the root-only folder's files")
                harness.remove(out)
                if problems:
                    break
        finally:
            loop.kill()
            loop.wait()
        for problem in problems:
            fail("a neighbour's game folder, %s: %s" % (label, problem))


def layout_cases(args, scratch):
    """--tree's bytes are the layout the manifest mode writes for the same
    entries, in memory, with `same:` for each content that equals an
    earlier one: shared ranges for identical files (small, empty, and over
    the 64 KiB --tree compares first), and none for files of one size that
    differ only in their last byte or only in their first."""
    work = os.path.join(scratch, "layout")
    tree = os.path.join(work, "game")
    rng = random.Random(41)
    big = rng.randbytes(200000)
    small = rng.randbytes(1000)
    files = {"a/big": big, "a/bigcopy": big, "a/bigtail": big[:-1] + bytes([big[-1] ^ 1]),
             "a/bighead": bytes([big[0] ^ 1]) + big[1:], "b/small": small, "b/smallcopy": small,
             "b/other": rng.randbytes(1000), "empty": b"", "b/empty": b"", "c/x": big}
    for relative, content in files.items():
        os.makedirs(os.path.dirname(os.path.join(tree, relative)), exist_ok=True)
        with open(os.path.join(tree, relative), "wb") as f:
            f.write(content)
    shortcuts = make_shortcuts(work)
    # The same shortcut twice shares its range too, with the tree's files.
    with open(os.path.join(tree, "b", "lnkcopy"), "wb") as f:
        f.write(harness.SHELL_LINK_HEADER + b"1")
    out = os.path.join(work, "tree.dat")
    made = run([args.mkpackage, "--tree", tree, *shortcut_options(shortcuts), out])
    if made.returncode != 0:
        fail("layout: --tree failed: %s" % made.stderr)
        return
    entries = []
    for root, dirs, names in os.walk(tree):
        for name in dirs + names:
            path = os.path.join(root, name)
            entries.append((os.path.relpath(path, tree).replace("/", "\\"), path))
    entries.sort(key=lambda entry: entry[0].encode("cp1252"))
    entries += [(os.path.basename(path), path) for path in shortcuts]
    lines, seen = [], {}
    for index, (name, path) in enumerate(entries):
        if os.path.isdir(path):
            lines.append("%s\t1\t-" % name)
            continue
        with open(path, "rb") as f:
            content = f.read()
        flags = 0 if index >= len(entries) - len(shortcuts) else 2
        if content in seen:
            lines.append("%s\t%d\tsame:%d" % (name, flags, seen[content]))
        else:
            seen[content] = index
            lines.append("%s\t%d\tfile:%s" % (name, flags, path))
    manifest = os.path.join(work, "manifest")
    with open(manifest, "w") as f:
        f.write("\n".join(lines) + "\n")
    expected = os.path.join(work, "manifest.dat")
    laid = run([args.mkpackage, expected, manifest])
    if laid.returncode != 0:
        fail("layout: the manifest mode failed: %s" % laid.stderr)
        return
    with open(out, "rb") as a, open(expected, "rb") as b:
        if a.read() != b.read():
            fail("layout: --tree's package differs from the manifest mode's for the same entries")


def exclude_cases(args, scratch):
    """--exclude as a packager means it: '\\' and '/' both separators, a
    trailing one for folders only, a leading './' or '/' anchoring at the top
    of GAME; a pattern that leaves nothing out is a warning naming it, and
    what it would match but for letter case, or GAME's own path in it. What
    each pattern leaves out is read from the package itself."""
    work = os.path.join(scratch, "exclude")
    game = os.path.join(work, "game")
    for relative in ("veltrane.exe", "docs/readme.txt", "sounds/a.wav", "maps/l1.map",
                     "maps/docs/n.txt", "snd"):
        os.makedirs(os.path.dirname(os.path.join(game, relative)), exist_ok=True)
        with open(os.path.join(game, relative), "wb") as f:
            f.write(relative.encode())
    everything = {b"veltrane.exe", b"docs", b"docs\\readme.txt", b"sounds", b"sounds\\a.wav",
                  b"maps", b"maps\\l1.map", b"maps\\docs", b"maps\\docs\\n.txt", b"snd"}
    links = ["--link", "kelvo320.lnk=veltrane.exe", "--link", "a.lnk=veltrane.exe",
             "--link", "b.lnk=veltrane.exe"]
    nothing = "mkpackage: --exclude %s: warning: matches nothing in " + game + \
        ", so it leaves nothing out"
    for pattern, gone, warned in [
            ("sounds/", {b"sounds", b"sounds\\a.wav"}, None),
            ("sounds\\", {b"sounds", b"sounds\\a.wav"}, None),
            ("./docs", {b"docs", b"docs\\readme.txt"}, None),
            ("/docs", {b"docs", b"docs\\readme.txt"}, None),
            ("docs", {b"docs", b"docs\\readme.txt", b"maps\\docs", b"maps\\docs\\n.txt"},
             None),
            ("docs\\readme.txt", {b"docs\\readme.txt"}, None),
            ("maps\\docs\\", {b"maps\\docs", b"maps\\docs\\n.txt"}, None),
            ("MAPS", set(), "; it would match maps but for letter case"),
            ("snd/", set(), "; it would match the file snd, but a pattern that ends in a "
                            "separator matches folders only"),
            (game + "/docs", set(), "; patterns are matched below the game's folder: "
                                    "write '/docs'"),
            ("game/docs", set(), "; patterns are matched below the game's folder: "
                                 "write 'docs'"),
            ("nothing.txt", set(), "")]:
        out = os.path.join(work, "kelvo.dat")
        made = run([args.mkpackage, "--tree", game, "--exclude", pattern, *links, out])
        warnings = [line for line in made.stderr.splitlines()
                    if "is named as a program" not in line]
        expected = [] if warned is None else [nothing % pattern + warned]
        if made.returncode != 0 or [w[:len(e)] for w, e in zip(warnings, expected)] != expected \
                or len(warnings) != len(expected):
            fail("--exclude %r: status %d, warnings %r, expected %r" % (
                pattern, made.returncode, warnings, expected))
            continue
        packed = set(entries_of(out)) - {b"kelvo320.lnk", b"a.lnk", b"b.lnk"}
        if packed != everything - gone:
            fail("--exclude %r left out %s, not %s" % (pattern, sorted(everything - packed),
                                                       sorted(gone)))
    for pattern in ("/", ".\\", ""):
        refused = run([args.mkpackage, "--tree", game, "--exclude", pattern, *links,
                       os.path.join(work, "whole.dat")])
        if refused.returncode != 1 or not refused.stderr.startswith("mkpackage: --exclude") or \
                os.path.exists(os.path.join(work, "whole.dat")):
            fail("--exclude %r: status %d, %r" % (pattern, refused.returncode, refused.stderr))


def packager_word_cases(args, scratch):
    """What a packager reads: --version and --help; wrong arguments named;
    --list and --check in words, a file that is no package said to be one;
    --tree's one line on success, its warnings (a shortcut with no icon, a
    hidden file) and --exclude."""
    work = os.path.join(scratch, "words")
    tree = os.path.join(work, "game")
    shutil.copytree(os.path.join(DEMO, "tree"), tree)
    os.makedirs(os.path.join(tree, ".git"))
    for name in (".git/config", ".DS_Store", "maps/notes.bak"):
        with open(os.path.join(tree, name), "w") as f:
            f.write("left by a tool\n")
    out = os.path.join(work, "kelvo.dat")
    links = ["--link", "kelvo320.lnk=veltrane.exe", "--link", "readme.lnk=readme.txt",
             "--link", "windowed.lnk=veltrane.exe"]

    version = run([args.mkpackage, "--version"])
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        project = re.search(r"project\(veltrane VERSION (\S+)", f.read()).group(1)
    if version.returncode != 0 or version.stdout != "mkpackage (Veltrane) %s\n" % project:
        fail("--version: status %d, %r" % (version.returncode, version.stdout))
    helped = run([args.mkpackage, "--help"])
    if helped.returncode != 0 or "TREE" in helped.stdout or ".cpp" in helped.stdout or any(
            option not in helped.stdout for option in ("--tree GAME", "--exclude", "--link",
                                                       "--arguments", "--icon", "--shortcut",
                                                       "--check", "--list", "--truncate")):
        fail("--help does not describe every option in a packager's words:\n" + helped.stdout)
    # Usage errors, each one line ending in the same hint.
    for words, message in [(["--check", "a", "b"], "--check takes one PACKAGE, not 2 arguments"),
                           (["--list", "a", "b"], "--list takes one PACKAGE, not 2 arguments"),
                           (["--version", "extra"], "--version takes no arguments, not 1"),
                           (["--help", "extra"], "--help takes no arguments, not 1"),
                           (["--chek", "kelvo.dat"], "unknown option --chek"),
                           (["--chek"], "unknown option --chek"),
                           ([], "give a mode, or OUT and MANIFEST"),
                           (["--tree", tree, "--frob", "x"], "unknown option --frob for --tree"),
                           (["--tree", os.path.join(work, "gamex"), *links, out],
                            "%s: no such folder" % os.path.join(work, "gamex"))]:
        wrong = run([args.mkpackage, *words])
        lines = wrong.stderr.splitlines()
        if wrong.returncode != 1 or len(lines) != 1 or message not in lines[0] or (
                "no such folder" not in message and not lines[0].endswith("(see mkpackage --help)")):
            fail("mkpackage %s: status %d, %r" % (" ".join(words), wrong.returncode, wrong.stderr))

    made = run([args.mkpackage, "--tree", tree, "--exclude", ".git", "--exclude", "*.bak",
                *links, out])
    expected_warnings = [
        "mkpackage: %s/.DS_Store: warning: a hidden file, packed; leave it out with --exclude "
        "'.DS_Store'" % tree]
    if made.returncode != 0 or made.stderr.splitlines() != expected_warnings:
        fail("--tree warnings: status %d, %r" % (made.returncode, made.stderr))
    summary = ("wrote %s: 12 entries (2 folders, 7 files, 3 shortcuts), %d bytes; on the "
               "desktop: kelvo320.lnk, readme.lnk; in the start menu: kelvo320.lnk, readme.lnk, "
               "windowed.lnk\n" % (out, os.path.getsize(out) if os.path.exists(out) else 0))
    if made.stdout != summary:
        fail("--tree's line: %r, expected %r" % (made.stdout, summary))
    listed = run([args.mkpackage, "--list", out])
    rows = {line.split()[0]: line.split(None, 1)[1] for line in listed.stdout.splitlines()[1:-1]}
    if sorted(rows) != ["%s" % n for n in sorted([".DS_Store", "kelvo320.lnk", "maps",
                                                   "maps\\level1.map", "maps\\level2.map",
                                                   "readme.lnk", "readme.txt", "saves",
                                                   "saves\\slot1.sav", "veltrane.exe",
                                                   "veltrane.ini", "windowed.lnk"])]:
        fail("--exclude: the package holds %s" % sorted(rows))
    for name, what in [("maps", "folder"), ("saves\\slot1.sav", "empty file"),
                       ("readme.txt", "file"), ("kelvo320.lnk", "shortcut: desktop and start menu"),
                       ("windowed.lnk", "shortcut: start menu")]:
        if not rows.get(name, "").startswith(what + " "):
            fail("--list calls %s %r, not %r" % (name, rows.get(name), what))
    if not listed.stdout.splitlines()[-1].endswith("bytes: the installer accepts it"):
        fail("--list's verdict: %r" % listed.stdout.splitlines()[-1:])
    for mode in ("--list", "--check"):
        program = run([args.mkpackage, mode, os.path.join(tree, "veltrane.exe")])
        if program.returncode == 0 or "not a Veltrane package" not in program.stderr:
            fail("%s of a program: status %d, %r" % (mode, program.returncode, program.stderr))
    missing_folder = run([args.mkpackage, "--tree", tree, *links,
                          os.path.join(work, "absent", "kelvo.dat")])
    if "the folder %s does not exist" % os.path.join(work, "absent") not in missing_folder.stderr:
        fail("a missing output folder: %r" % missing_folder.stderr)


def trees_part(args, scratch):
    """Random trees, and the demo, through --tree and the installer."""
    for seed in range(args.trees):
        round_trip(args, seed, scratch)
    demo_package(args, scratch)
    print("%d trees round-tripped" % args.trees)


def rules_part(args, scratch):
    """The rule book's refusals and warnings, and --check's findings."""
    for cases in (link_cases, bad_tree_cases, check_cases, packager_word_cases, exclude_cases,
                  icon_warning_cases, layout_cases):
        cases(args, scratch)


def host_files_part(args, scratch):
    """Host files and folders that are odd, change or are swapped."""
    host_file_cases(args, scratch)
    neighbour_cases(args, scratch)


# The checks by what they are about, each part a ctest suite of its own so
# that they run side by side.
PARTS = {"trees": trees_part, "rules": rules_part, "host-files": host_files_part,
         "many": many_entries_cases}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--setup", required=True)
    parser.add_argument("--trees", type=int, default=40)
    parser.add_argument("--sanitized", action="store_true",
                        help="mkpackage is built with AddressSanitizer: its memory is not judged")
    parser.add_argument("--part", action="append", choices=list(PARTS),
                        help="run only this part's checks (more than once for more; all when none)")
    args = parser.parse_args()
    args.part = args.part or list(PARTS)
    args.mkpackage, args.setup = os.path.abspath(args.mkpackage), os.path.abspath(args.setup)
    with tempfile.TemporaryDirectory(prefix="veltrane-mkpackage-") as scratch:
        for part in args.part:
            PARTS[part](args, scratch)
    print("%s: %d problems found" % (", ".join(args.part), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
