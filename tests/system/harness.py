"""What the test scripts share: preparing a drive for a scenario, building
its packages, the small disk, reading back the tree and the host build's
transcript, and the choice between skipping and failing when a tool is
missing."""

import os
import shutil
import stat
import subprocess
import sys

from scenarios import CAPTION, DIR, FIFO, LINK, PREFIX_OWN, SMALL_DISK, WATCHED

SKIPPED = 77  # the exit status ctest takes for a skipped test


class HarnessError(Exception):
    """The harness failed, not the program under test: the session's X server
    or wine server is gone, or its prefix cannot show a window. Whatever
    runs after it in the session would fail the same way, so it stops."""


class WaitExpired(Exception):
    """A wait of a test ran out of its own bound; the text names what was
    waited for and the bound. The suite stops there (run_suite)."""


def run_bounded(command, waited_for, seconds, **options):
    """subprocess.run(command, **options), given seconds to end: when it has
    not, it is killed and WaitExpired names waited_for and the bound."""
    try:
        return subprocess.run(command, timeout=seconds, **options)
    except subprocess.TimeoutExpired:
        raise WaitExpired("%s did not end within %d s" % (waited_for, seconds)) from None


def run_suite(main):
    """Exits with main()'s status; a wait that ran out or a failure of the
    harness ends the suite with one FAIL line saying what it was, and
    status 1, not a traceback (whatever main had open is closed first, as
    the exception leaves it)."""
    try:
        status = main()
    except (WaitExpired, HarnessError, subprocess.TimeoutExpired) as error:
        print("FAIL the suite stopped: %s" % error, flush=True)
        status = 1
    sys.exit(status)


def unavailable(what):
    """Reports that a test cannot run here (what is missing) and returns its
    exit status: a skip, except under CI (CI set in the environment), where
    every test must run and a missing tool is a failure."""
    under_ci = bool(os.environ.get("CI"))
    print("%s: %s" % ("FAIL" if under_ci else "skipped", what))
    return 1 if under_ci else SKIPPED


def parse_transcript(stdout, caption=CAPTION):
    """The host build's boxes: each line is one, "caption: text", a question
    adding " [y/N] "; the uninstaller's caption is another. Returns (boxes,
    problems)."""
    boxes, problems = [], []
    for line in stdout.split("\n")[:-1] if stdout.endswith("\n") else stdout.split("\n"):
        if not line.startswith(caption + ": "):
            problems.append("line without the caption: %r" % line)
            continue
        body = line[len(caption) + 2:]
        if body.endswith(" [y/N] "):
            boxes.append(("ask", body[:-len(" [y/N] ")]))
        else:
            boxes.append(("show", body))
    if stdout and not stdout.endswith("\n"):
        problems.append("transcript does not end its last line")
    return boxes, problems

# The start of every shortcut file: the header's size, 0x4C, then the shell
# link class id; the rest of the header zeros.
SHELL_LINK_HEADER = (b"L\0\0\0\x01\x14\x02\0\0\0\0\0\xc0\0\0\0\0\0\0\x46" +
                     bytes(0x4C - 20))

START = "setup"  # the start folder, c:\setup; "..\kelvo.dat" is c:\kelvo.dat


# The five bytes code page 1252 leaves undefined; Windows maps each to the
# C1 control of the same value.
UNDEFINED_1252 = (0x81, 0x8D, 0x8F, 0x90, 0x9D)


def from_1252(text):
    """A string of byte values (as read from Wine's trace) as the letters they
    are in code page 1252; the five bytes 1252 leaves undefined stay the C1
    controls of the same value, as Windows has them."""
    return "".join(c if ord(c) in UNDEFINED_1252 or ord(c) >= 0x100
                   else bytes([ord(c)]).decode("cp1252") for c in text)


# The letters of code page 1252, every one: what names may be made of.
LETTERS_1252 = "".join(c for c in bytes(range(0x20, 0x100)).decode("cp1252", "ignore")
                       if c.isalpha())


def windows_fold(name):
    """A name as Windows compares it: each letter of 1252 that has a capital
    in 1252 (a-z, à-þ but ÷, ÿ, š, œ, ž) as that capital, everything else,
    ß and µ among it, as it is. Python's str.upper() is not this: it makes
    ß "SS" and µ a Greek capital. The same table as the host build's."""
    special = {"\u00ff": "\u0178", "\u0161": "\u0160", "\u0153": "\u0152",
               "\u017e": "\u017d"}
    return "".join(chr(ord(c) - 0x20) if "a" <= c <= "z" or (
        "\u00e0" <= c <= "\u00fe" and c != "\u00f7") else special.get(c, c) for c in name)


def terminal_form(text):
    """A box's text as the host build's terminal dialogue shows it: control
    characters (C0, DEL, and the C1 controls that stand for the bytes 1252
    leaves undefined) as \\xNN, so that a box line stays one line."""
    return "".join("\\x%02X" % ord(c) if ord(c) < 0x20 or ord(c) == 0x7F
                   or ord(c) in UNDEFINED_1252 else c for c in text)


def build_package(mkpackage, package, out):
    os.makedirs(os.path.dirname(out), exist_ok=True)
    if package.raw is not None:
        with open(out, "wb") as f:
            f.write(package.raw)
    else:
        manifest = "".join("%s\t%s\t%s\n" % row for row in package.rows)
        run_bounded([mkpackage, *package.options, out, "-"], "mkpackage making " + out, 300,
                    input=manifest.encode(), check=True)
    if package.sparse_size is not None:
        os.truncate(out, package.sparse_size)


def mount_small_disk(path):
    """A tmpfs of SMALL_DISK bytes on path: a real disk that fills. Root only."""
    os.makedirs(path, exist_ok=True)
    return run_bounded(["mount", "-t", "tmpfs", "-o", "size=%d" % SMALL_DISK, "tmpfs", path],
                       "mount of the small disk on " + path, 60,
                       stderr=subprocess.DEVNULL).returncode == 0


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def reset_drive(drive_c):
    """Removes what any scenario may have left under drive_c; the folders
    the prefix itself has are emptied, not removed."""
    for relative in WATCHED + [START, "kelvo.dat", "bin"]:
        path = os.path.join(drive_c, relative)
        if relative in PREFIX_OWN and os.path.isdir(path) and not os.path.islink(path):
            for name in os.listdir(path):
                remove(os.path.join(path, name))
        else:
            remove(path)


def prepare(scenario, drive_c, mkpackage):
    """Lays out the drive for a scenario; returns the host start folder."""
    for folder in scenario.drive:
        os.makedirs(os.path.join(drive_c, folder), exist_ok=True)
    for relative, content in scenario.drive_files.items():
        path = os.path.join(drive_c, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    for relative in scenario.fifos:
        path = os.path.join(drive_c, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.mkfifo(path)
    for relative, target in scenario.symlinks.items():
        path = os.path.join(drive_c, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)
    for relative in scenario.read_only:
        os.chmod(os.path.join(drive_c, relative), 0o444)
    start = os.path.join(drive_c, START)
    os.makedirs(start, exist_ok=True)
    for relative, package in scenario.packages.items():
        build_package(mkpackage, package, os.path.normpath(
            os.path.join(start, relative.replace("\\", "/"))))
    return start


def is_alive(pid):
    """True for a process that exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def node(path):
    """What stands at path, never followed or waited on: DIR, the bytes of a
    regular file, LINK + its target, or FIFO."""
    info = os.lstat(path)
    if stat.S_ISLNK(info.st_mode):
        return LINK + os.readlink(path)
    if stat.S_ISFIFO(info.st_mode):
        return FIFO
    if stat.S_ISDIR(info.st_mode):
        return DIR
    with open(path, "rb") as f:
        return f.read()


def watched_tree(drive_c):
    """Everything under the watched folders: relative path -> bytes, DIR,
    LINK + target or FIFO."""
    tree = {}
    for root in WATCHED:
        top = os.path.join(drive_c, root)
        if not os.path.lexists(top):
            continue
        if not os.path.isdir(top):
            with open(top, "rb") as f:
                tree[root] = f.read()
            continue
        tree[root] = DIR
        for folder, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(folder, name)
                tree[os.path.relpath(path, drive_c)] = node(path)
    return tree


def describe_tree_difference(expected, actual):
    lines = []
    for path in sorted(set(expected) | set(actual)):
        want, got = expected.get(path, "<absent>"), actual.get(path, "<absent>")
        if want != got:
            short = lambda v: v if isinstance(v, str) else "%d bytes %r" % (len(v), v[:24])
            lines.append("  %s: expected %s, got %s" % (path, short(want), short(got)))
    return "\n".join(lines)
