"""Makes a release folder from the game's folder and its shortcut options:
the package kelvo.dat (mkpackage --tree), the Windows installer bound to
that package (it installs no other) and, given the publisher's key,
signed; BUILDINFO, which says what built it, so that anyone with the
source can rebuild and check it (scripts/verify-release.sh); and
SHA256SUMS for the three.

Every folder the run writes in is one it made itself, held by its
descriptor from then on:
  - OUT, made at the start (mode 0700, failing if it exists), with the
    parents it lacks (0755), on a way of folders and links that are the
    publisher's or root's, none that another user may write unless it is
    sticky (as /tmp is);
  - the build root (VELTRANE_BUILD, or build/release in the checkout),
    walked by the same rule, what it lacks made 0700;
  - under it a private folder of the run's own (0700), which holds the
    builds, the log and the release as it is made; every digest is taken
    from the files there.
The release moves into OUT at the end, and OUT is then given mode 0755 and
its files 0644, whatever the umask. The folder is whole or absent: a run
that fails, or is interrupted (INT, TERM, HUP), removes what it made, the
parent folders it created included. The signing key and the timestamp
servers are checked before anything is packed or built (sign-installer
--check). Every step runs in a process group of its own that the run
ends, under a parent-death signal.

Run by Debian's own Python (/usr/bin/python3).
"""

import ctypes
import hashlib
import os
import re
import shutil
import stat
import sys

# No bytecode of the scripts' own modules is read or written: a __pycache__
# is ignored by git, so nothing but the rule on the checkout's folders
# could tell one that another user put there (and bytecode is taken for
# its source by the source's size and time alone).
sys.dont_write_bytecode = True
sys.pycache_prefix = "/dev/null/no-bytecode"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import release_fs  # noqa: E402
from release_fs import Refused  # noqa: E402

from asn1crypto import cms  # noqa: E402

ME = "make-release"
# The files git reads from the caller's home whatever its configuration
# says (the ignore and attributes files of ~/.config/git), which may hide an
# untracked file from the check of the checkout: none.
GIT_NO_HOME_FILES = ("-c", "core.excludesFile=" + os.devnull,
                     "-c", "core.attributesFile=" + os.devnull)
USAGE = """\
usage: scripts/make-release.sh [OPTIONS] GAME LINKS OUT
       scripts/make-release.sh --check SIGNING-OPTIONS
  GAME    the game's folder, packed as it is
  LINKS   a file of mkpackage's shortcut options, one option or one value a line
          (as demo/links.args); CRLF line ends are read as LF
  OUT     the release folder to make; it must not exist yet
  --mkpackage PATH   an mkpackage already built (else it is built here)
  signing options, those of scripts/sign-installer.sh: a key in a token
          (--pkcs11-module, --key pkcs11:..., --cert, --pin-file) or in a file
          (--pkcs12, or --cert and --key; --password-file), --timestamp
          (more than once: tried in turn), --timestamp-timeout (seconds each
          server has, 30), --timestamp-ca (the roots, PEM, a timestamp must
          chain to; default: the system's CA certificates) and --time;
          without them the installer is left unsigned
  --check            only check the signing options, as every run does first
                     (scripts/sign-installer.sh --check): the key, the PIN or
                     password, the certificate, and that a timestamp server answers
                     with a timestamp that verifies
  --help             this text
Options may come before or after the three names. The source must be a git
checkout with no uncommitted changes, untracked files included: BUILDINFO
names its commit.
Exit status: 0 made, 1 failed, 2 a wrong command line, 129/130/143 interrupted.
"""

SIGNING = ("--pkcs12", "--cert", "--key", "--password-file", "--pin-file", "--pkcs11-module",
           "--timestamp", "--timestamp-timeout", "--timestamp-ca", "--time")
# mkpackage's options that LINKS may hold, each followed by its value.
SHORTCUT_OPTIONS = ("--link", "--arguments", "--icon", "--shortcut", "--exclude")
VERSION_CONTROL = (".git", ".svn", ".hg")
RELEASE_FILES = ("kelvo.dat", "veltrane-setup.exe", "BUILDINFO")
LINKS_LIMIT = 1 << 20
SECRET_LIMIT = 4096
INSTALLER_LIMIT = 256 << 20
# The largest package the installer loads.
PACKAGE_LIMIT = 2147483647
SOURCE_FILE_LIMIT = 1 << 20
# Bounds on the steps: a build, and the tools that only look something up.
BUILD_SECONDS = 3600
TOOL_SECONDS = 120
LOG_LINES = 40

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIGN_INSTALLER = os.path.join(SOURCE, "scripts", "sign_installer.py")


class Failed(Exception):
    def __init__(self, line, said="", status=1):
        super().__init__(line)
        self.line, self.said, self.status = line, said, status


class BadUsage(Exception):
    pass


def shown(text):
    """text with its control characters as \\xNN, so that a line from a
    file cannot rewrite the terminal."""
    return "".join(c if c.isprintable() else "\\x%02x" % ord(c) if ord(c) < 256 else
                   "\\u%04x" % ord(c) for c in text)


def say_failure(line, said=""):
    """The one line, then what a step said, indented; both escaped, since
    either may hold a timestamp server's words or a file's name."""
    print("%s: %s" % (ME, release_fs.escaped(line, backslash=False)), file=sys.stderr)
    for text in release_fs.escaped_lines(said):
        print("    " + text, file=sys.stderr)


def read_options(argv):
    o = dict(check=False, mkpackage=None, signing=[], names=[], secret_from_input=False,
             timestamps=False)
    index = 0
    while index < len(argv):
        word = argv[index]
        if word in ("--help", "-h"):
            sys.stdout.write(USAGE)
            sys.exit(0)
        if word == "--check":
            o["check"] = True
            index += 1
        elif word == "--mkpackage" or word in SIGNING:
            if index + 1 >= len(argv):
                raise BadUsage("%s needs a value" % word)
            value = argv[index + 1]
            index += 2
            if word == "--mkpackage":
                # Its way is walked as given, links and all (release()).
                o["mkpackage"] = os.path.abspath(value)
            else:
                o["signing"] += [word, value]
                if word in ("--password-file", "--pin-file") and value == "-":
                    o["secret_from_input"] = True
                if word == "--timestamp":
                    o["timestamps"] = True
        elif word == "--":
            o["names"] += argv[index + 1:]
            break
        elif word.startswith("-") and len(word) > 1:
            raise BadUsage("unknown option %s" % word)
        else:
            o["names"].append(word)
            index += 1
    if o["check"]:
        if o["names"]:
            raise BadUsage("--check takes no GAME, LINKS or OUT")
        if not o["signing"]:
            raise BadUsage("--check needs signing options")
    elif len(o["names"]) != 3:
        raise BadUsage("give GAME, LINKS and OUT (got %d names)" % len(o["names"]))
    return o


def parse_links(path, data):
    """The mkpackage options in LINKS: CRLF read as LF; each option one of
    SHORTCUT_OPTIONS on a line of its own, its value on the next. Anything
    else is refused by its line number and text."""
    text = data.decode("utf-8", "surrogateescape")
    if "\0" in text:
        raise Failed("%s, line %d: a NUL byte, which no option or value can hold"
                     % (path, text[:text.index("\0")].count("\n") + 1))
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    lines = [line[:-1] if line.endswith("\r") else line for line in lines]
    options, number = [], 0
    while number < len(lines):
        line = lines[number]
        number += 1
        where = "%s, line %d" % (path, number)
        if line == "":
            raise Failed("%s: an empty line (one option or one value a line)" % where)
        if line.startswith("--") and any(c.isspace() for c in line):
            raise Failed("%s: '%s' is more than one option; put each option and each value on "
                         "a line of its own" % (where, shown(line)))
        if line not in SHORTCUT_OPTIONS:
            raise Failed("%s: '%s' is not one of the shortcut options LINKS may hold (%s, each "
                         "with its value on the next line)" % (where, shown(line),
                                                               ", ".join(SHORTCUT_OPTIONS)))
        if number >= len(lines):
            raise Failed("%s: %s has no value on the next line" % (where, line))
        value = lines[number]
        number += 1
        if value == "":
            raise Failed("%s, line %d: an empty line (one option or one value a line)"
                         % (path, number))
        options += [line, value]
    return options


_libc = ctypes.CDLL(None, use_errno=True)
_libc.fnmatch.argtypes = (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int)
_libc.fnmatch.restype = ctypes.c_int
_libc.newlocale.argtypes = (ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)
_libc.newlocale.restype = ctypes.c_void_p
_libc.uselocale.argtypes = (ctypes.c_void_p,)
_libc.uselocale.restype = ctypes.c_void_p
_LC_ALL_MASK = 0x1FBF
_FNM_PATHNAME = 1
_C_LOCALE = None


def glibc_fnmatch(pattern, name, flags):
    """glibc's fnmatch, as mkpackage calls it, in the C locale (mkpackage
    sets no other), on the bytes of both. Python's fnmatch reads some
    patterns otherwise ("[^.]" is a negation to glibc)."""
    global _C_LOCALE
    if _C_LOCALE is None:
        _C_LOCALE = _libc.newlocale(_LC_ALL_MASK, b"C", None)
        if not _C_LOCALE:
            raise OSError(ctypes.get_errno(), "newlocale")
    before = _libc.uselocale(_C_LOCALE)
    try:
        return _libc.fnmatch(pattern, name, flags) == 0
    finally:
        _libc.uselocale(before)


def exclude_pattern(given):
    """An --exclude pattern as mkpackage reads it: (glob, anchored, folders
    only), '\\' and '/' both separators, a leading './' or '/' anchoring it
    at the top of GAME, a trailing separator for folders only; None for one
    mkpackage refuses (the whole game)."""
    glob = given.replace(b"\\", b"/")
    anchored = glob.startswith(b"/") or glob.startswith(b"./")
    while glob.startswith(b"./") or glob.startswith(b"/"):
        glob = glob[2:] if glob.startswith(b"./") else glob[1:]
    glob = re.sub(rb"/+", b"/", glob)
    while b"/./" in glob:
        glob = glob.replace(b"/./", b"/")
    if glob.endswith(b"/."):
        glob = glob[:-1]
    folders_only = glob.endswith(b"/")
    glob = glob.rstrip(b"/")
    return None if glob in (b"", b".") else (glob, anchored, folders_only)


def check_entry(fd, here, name, refuse, vanished_ok=False):
    """Hands refuse (path, its stat, a descriptor for its ACL or None) what
    stands at name in the folder fd (at here): a plain file held by O_PATH
    without opening it (no FIFO waited on), anything else but a folder by
    its stat alone; a folder is refused as the walk enters it. With
    vanished_ok, a name gone meanwhile is passed over."""
    try:
        info = os.stat(name, dir_fd=fd, follow_symlinks=False)
        if stat.S_ISREG(info.st_mode):
            held_file = os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
            try:
                refuse(os.path.join(here, name), os.fstat(held_file), held_file)
            finally:
                os.close(held_file)
        elif not stat.S_ISDIR(info.st_mode):
            refuse(os.path.join(here, name), info, None)
    except FileNotFoundError:
        if not vanished_ok:
            raise


def check_game(held, game, links, options):
    """What root (or whoever publishes) packs is read as the caller, so it
    must be what the caller chose: every folder and file in the game's
    folder (held, its descriptor) the caller's or root's, and no folder,
    the game's own included, that another user may add to, sticky or not:
    she could move in a file she cannot read herself and have it
    published. Nobody but the caller and root can then change the tree
    until mkpackage has read it.

    And a version-control folder in it would publish the game's history:
    refused before anything is built unless LINKS leaves it out with
    --exclude, matched as mkpackage matches it (the path below GAME, or
    the name; a folder above it left out leaves it out too). The package's
    own entries are judged again once it is written (package_facts), so a
    pattern read otherwise here cannot let one by."""
    excludes = [exclude_pattern(os.fsencode(options[i + 1]))
                for i in range(0, len(options), 2) if options[i] == "--exclude"]
    excludes = [pattern for pattern in excludes if pattern is not None]

    def matches(pattern, part, component, folder):
        glob, anchored, folders_only = pattern
        if folders_only and not folder:
            return False
        if anchored:
            return glibc_fnmatch(glob, part, _FNM_PATHNAME)
        return glibc_fnmatch(glob, part, 0) or glibc_fnmatch(glob, component, 0)

    def left_out(relative, folder):
        part, components = b"", relative.split(b"/")
        for depth, component in enumerate(components):
            part = part + b"/" + component if part else component
            inner = folder or depth < len(components) - 1
            if any(matches(pattern, part, component, inner) for pattern in excludes):
                return True
        return False

    def refuse_theirs(path, info, fd):
        shown_path = shown(os.fsdecode(path))
        if info.st_uid not in (0, os.geteuid()):
            raise Failed("%s belongs to another user (uid %d): what she put there, files she "
                         "cannot read herself included, would be published; release a copy "
                         "of your own" % (shown_path, info.st_uid))
        if fd is not None and release_fs.others_may_add(info, fd):
            raise Failed("%s may be written by other users: what they put there, files they "
                         "cannot read themselves included, would be published; release a copy "
                         "only you can write" % shown_path)
        if fd is not None and stat.S_ISREG(info.st_mode) and release_fs.held_open_to_write(fd):
            raise Failed("%s is held open to write by a process (one that opened it while it "
                         "could be written): what it writes would be published; end it, or "
                         "release a copy" % shown_path)
    control = tuple(os.fsencode(name) for name in VERSION_CONTROL)
    top = os.fsencode(game)
    for root, folders, files, fd in os.fwalk(b".", dir_fd=held):
        here = os.path.normpath(os.path.join(top, root))
        refuse_theirs(here, os.fstat(fd), fd)
        for name in sorted(folders + files):
            check_entry(fd, here, name, refuse_theirs)
            if name not in control:
                continue
            relative = os.path.normpath(os.path.join(root, name))
            if not left_out(relative, name in folders):
                raise Failed("%s is a version-control folder: its history would be published "
                             "in the package; leave it out with the two lines '--exclude' and "
                             "'%s' in %s" % (shown(os.fsdecode(os.path.join(here, name))),
                                             shown(os.fsdecode(name)), links))
        # A path below GAME over 15 bytes is refused by mkpackage, which
        # reads nothing below it: no deeper than that is read here either
        # (a 1252 character is at most 3 bytes of UTF-8).
        folders[:] = [f for f in folders if f not in control and
                      len(os.path.normpath(os.path.join(root, f))) <= 45]


def check_checkout(held, top=SOURCE, builds=True):
    """Every folder and file of the checkout (held, its descriptor, at top),
    its .git included, the caller's or root's, no folder another user may add
    to and no file another may write, as for the game's folder: what is
    built, what git runs and the scripts run later are then what git
    status saw. The builds below build/ are not read by a release (the
    build root is walked on its own): left out unless builds is False.
    A .git that is a file (a worktree's) names the folders git reads
    instead, which are walked to and checked in turn."""
    def refuse(path, info, fd):
        shown_path = shown(os.fsdecode(path))
        if info.st_uid not in (0, os.geteuid()):
            raise Failed("%s, in the source checkout, belongs to another user (uid %d): what "
                         "she puts there is built or run as you; release from a checkout of "
                         "your own" % (shown_path, info.st_uid))
        if fd is not None and release_fs.others_may_add(info, fd):
            raise Failed("%s, in the source checkout, may be written by other users: what "
                         "they put there is built or run as you; release from a checkout only "
                         "you can write" % shown_path)
        # A git run's own lock files in the git folder (a run beside this
        # one in the same checkout holds them open to write) are git's, in
        # folders only the caller and root may add to.
        git_lock = path.endswith(b".lock") and (b"/.git/" in path or not builds)
        if fd is not None and stat.S_ISREG(info.st_mode) and not git_lock and \
                release_fs.held_open_to_write(fd):
            raise Failed("%s, in the source checkout, is held open to write by a process (one "
                         "that opened it while it could be written): what it writes is built or "
                         "run as you; end it, or release from a checkout of your own"
                         % shown_path)
    for root, folders, files, fd in os.fwalk(b".", dir_fd=held):
        if root == b"." and builds:
            folders[:] = [f for f in folders if f != b"build"]
        here = os.path.normpath(os.path.join(os.fsencode(top), root))
        refuse(here, os.fstat(fd), fd)
        for name in sorted(folders + files):
            # A name git removed meanwhile (a lock of a git run beside this
            # one, in a shared .git) is no longer there to be read.
            check_entry(fd, here, name, refuse, vanished_ok=True)
    if not builds:
        return
    try:
        pointer = release_fs.read_file(held, ".git", 4096, "a .git file",
                                       os.path.join(top, ".git"))
    except Refused:
        return  # a folder, checked above
    found = re.match(rb"gitdir: (.+?)\r?\n?$", pointer)
    if not found:
        raise Failed("%s/.git names no git folder" % shown(top))
    git_dir = os.path.join(top, os.fsdecode(found.group(1)))
    folders = [git_dir]
    try:
        common = release_fs.read_file(None, os.path.join(git_dir, "commondir"), 4096,
                                      "a commondir file").strip()
        folders.append(os.path.join(git_dir, os.fsdecode(common)))
    except Refused:
        pass
    for folder in folders:
        fd, _, missing = release_fs.walk(folder, "the git folder %s of the source checkout"
                                         % folder)
        try:
            if missing:
                raise Failed("%s: the git folder of the source checkout is not there" % folder)
            check_checkout(fd, folder, builds=False)
        finally:
            os.close(fd)


def package_facts(release_fd, game, links):
    """The SHA-256 of the package mkpackage wrote, and its table read in the
    same pass: a version-control folder or file among its entries would
    publish the game's history, and is refused unless LINKS leaves it out.
    The entries are what the installer writes, read here from the package
    itself, so whatever --exclude left out, or failed to, is judged by what
    was packed."""
    digest = hashlib.sha256()
    table, names, ended = bytearray(), [], False
    for block in release_fs.file_blocks(release_fd, "kelvo.dat", PACKAGE_LIMIT, "a package"):
        digest.update(block)
        if ended:
            continue
        table += block
        whole = len(table) // 28 * 28
        for at in range(0, whole, 28):
            if table[at] == 0:
                ended = True
                break
            names.append(bytes(table[at:at + 16]).split(b"\0")[0])
        del table[:whole]
    if not ended:
        raise Failed("the package mkpackage wrote has no end to its table")
    control = {os.fsencode(name) for name in VERSION_CONTROL}
    for name in names:
        parts = name.split(b"\\")
        for depth, part in enumerate(parts):
            if part.lower() not in control:
                continue
            found = os.path.join(game, *(p.decode("cp1252", "replace")
                                         for p in parts[:depth + 1]))
            raise Failed("%s is a version-control folder: its history would be published "
                         "in the package; leave it out with the two lines '--exclude' and "
                         "'%s' in %s" % (shown(found), shown(part.decode("cp1252", "replace")),
                                         links))
    return digest.hexdigest()


def tool_output(status, out, err):
    return (out + err).decode("utf-8", "replace")


def source_commit():
    """The checkout's commit, when it has no uncommitted changes and no
    untracked file that is not ignored."""
    status, out, _ = release_fs.run(["git", *GIT_NO_HOME_FILES, "-C", SOURCE, "rev-parse",
                                     "--verify", "-q",
                                     "HEAD"], TOOL_SECONDS)
    commit = out.decode("ascii", "replace").strip()
    if status != 0 or not re.fullmatch(r"[0-9a-f]{40}|[0-9a-f]{64}", commit):
        raise Failed("%s is not a git checkout: a release names the commit it was built from"
                     % SOURCE)
    status, out, err = release_fs.run(["git", *GIT_NO_HOME_FILES, "-C", SOURCE, "status",
                                       "--porcelain", "-z",
                                       "--untracked-files=normal"], TOOL_SECONDS)
    if status != 0:
        raise Failed("git status failed in %s" % SOURCE, err)
    if out:
        raise Failed("%s has uncommitted changes: commit them first, so that BUILDINFO's "
                     "commit is what built the release" % SOURCE)
    return commit


def package_version(package):
    status, out, _ = release_fs.run(["dpkg-query", "-W", "-f=${Version}", "--", package],
                                    TOOL_SECONDS)
    return out.decode("utf-8", "replace").strip() if status == 0 else ""


def buildinfo(commit, package_sha, installer_sha):
    """What built the release: enough to rebuild the same bytes and to tell
    why they differ when they do."""
    cmake_lists = release_fs.read_file(None, os.path.join(SOURCE, "CMakeLists.txt"),
                                       SOURCE_FILE_LIMIT, "a CMakeLists.txt")
    found = re.search(rb"^project\(veltrane VERSION (\S+) ", cmake_lists, re.M)
    version = found.group(1).decode("ascii", "replace") if found else ""
    compiler = os.path.realpath(shutil.which("i686-w64-mingw32-g++") or "i686-w64-mingw32-g++")
    status, out, _ = release_fs.run(["dpkg", "-S", "--", compiler], TOOL_SECONDS)
    first = out.decode("utf-8", "replace").splitlines()[:1] if status == 0 else []
    compiler_package = first[0].split(":", 1)[0].split(",")[0].strip() if first else ""
    lines = ["project-version: %s" % version, "source-commit: %s" % commit]
    for package in (compiler_package, "mingw-w64-i686-dev", "binutils-mingw-w64-i686", "cmake"):
        lines.append("package %s: %s" % (package, package_version(package)))
    lines += ["kelvo.dat-sha256: %s" % package_sha,
              "unsigned-installer-sha256: %s" % installer_sha]
    return ("\n".join(lines) + "\n").encode()


def signature_facts(exe):
    """(the signer's certificate as DER, whether the signature carries a
    timestamp) from a signed PE file's certificate table, or None."""
    try:
        pe = int.from_bytes(exe[0x3C:0x40], "little")
        magic = int.from_bytes(exe[pe + 24:pe + 26], "little")
        directories = pe + 24 + (96 if magic == 0x10B else 112)
        entry = directories + 4 * 8
        offset = int.from_bytes(exe[entry:entry + 4], "little")
        size = int.from_bytes(exe[entry + 4:entry + 8], "little")
        if not offset or offset + size > len(exe) or size < 8:
            return None
        length = int.from_bytes(exe[offset:offset + 4], "little")
        info = cms.ContentInfo.load(exe[offset + 8:offset + min(length, size)])
        signed = info["content"]
        signer = signed["signer_infos"][0]
        sid = signer["sid"].chosen
        certificate = None
        for choice in signed["certificates"]:
            c = choice.chosen
            if c.issuer == sid["issuer"] and c.serial_number == sid["serial_number"].native:
                certificate = c
        stamped = any(a["type"].dotted in ("1.3.6.1.4.1.311.3.3.1", "1.2.840.113549.1.9.6")
                      for a in (signer["unsigned_attrs"] or []))
        return certificate, stamped
    except (ValueError, TypeError, KeyError, IndexError, AttributeError):
        return None


class Run:
    """What this run has made, removed again unless it ends well."""

    def __init__(self):
        self.out_made = []       # OUT and the parents it lacked, from make_way
        self.out_fd = None
        self.root_fd = None      # the build root
        self.folder = None       # the run's private folder in it, by name
        self.log = None
        self.finished = False

    def clean(self):
        """Removes what is left to remove; a second call (after a signal
        that came during the first) does only what the first did not."""
        if self.folder is not None:
            release_fs.remove_tree(self.root_fd, self.folder)
            self.folder = None
        for name in ("log", "root_fd", "out_fd"):
            fd = getattr(self, name)
            setattr(self, name, None)
            if fd is not None:
                os.close(fd)
        made, self.out_made = self.out_made, []
        if not self.finished and made:
            release_fs.remove_made(made)
        else:
            for parent, _ in made:
                os.close(parent)


def signer_step(o, secret, arguments, seconds):
    """sign-installer as a step, the PIN or password given on its standard
    input as it came on ours."""
    command = [sys.executable, "-I", SIGN_INSTALLER, *arguments]
    return release_fs.run(command, seconds, input=(secret + b"\n") if secret is not None
                          else None)


def signing_seconds(o):
    """How long sign-installer may take: each timestamp server's bound,
    and the rest."""
    seconds = 30
    for index in range(0, len(o["signing"]), 2):
        if o["signing"][index] == "--timestamp-timeout" and o["signing"][index + 1].isdigit():
            seconds = int(o["signing"][index + 1])
    servers = o["signing"][::2].count("--timestamp")
    return 600 + servers * (seconds + 15)


def file_system_of(path):
    """The device of the file system a path is on, or would be made on:
    that of its nearest folder that exists."""
    at = os.path.abspath(path)
    while True:
        try:
            return os.stat(at).st_dev
        except FileNotFoundError:
            if at == os.path.dirname(at):
                raise
            at = os.path.dirname(at)
        except OSError as error:
            raise Failed("%s: %s" % (shown(path), error.strerror)) from None


def without_prefix(text):
    return text[len("sign-installer: "):] if text.startswith("sign-installer: ") else text


def release(o, run):
    # The checkout first: its scripts sign, and its sources are built, by
    # their names, so the way to it must be one nobody else can change.
    held, _, missing = release_fs.walk(SOURCE, "the source checkout %s" % SOURCE)
    try:
        if missing:
            raise Failed("%s: the source checkout is not there" % SOURCE)
        # And so must everything in it: git reads its .git (whose config
        # names programs git runs), its sources are built, its scripts run
        # by their names until the end, all as the caller.
        check_checkout(held)
    finally:
        os.close(held)
    # So must the way to an mkpackage given, which runs as the caller, and
    # the program itself: a plain file nobody else may write. It is run by
    # the way walked.
    if o["mkpackage"] is not None:
        folder, at, name = release_fs.walk_to_file(o["mkpackage"],
                                                   "the mkpackage %s" % o["mkpackage"])
        os.close(folder)
        o["mkpackage"] = os.path.join(at, name)
        os.close(release_fs.hold_library(o["mkpackage"], "the mkpackage", through_fd=False))

    # The key: a wrong PIN or password, a certificate that is not for
    # this key or not for code signing, or no timestamp server answering,
    # is told before anything is made. A PIN or password on standard input
    # is read once, into memory, and handed to the signer on its standard
    # input each time.
    secret = None
    if o["secret_from_input"]:
        secret = sys.stdin.buffer.read(SECRET_LIMIT + 1)
        if len(secret) > SECRET_LIMIT:
            raise Failed("the PIN or password on standard input is more than %d bytes"
                         % SECRET_LIMIT)
        secret = secret.rstrip(b"\n")
    if o["signing"]:
        status, out, err = signer_step(o, secret, ["--check", *o["signing"]], signing_seconds(o))
        said = (out + err).decode("utf-8", "replace").strip("\n")
        if status == 2:
            raise BadUsage(without_prefix((said.splitlines() or [""])[0]))
        if status is None:
            raise Failed("the signing check did not end in %d s" % signing_seconds(o))
        if status != 0:
            first, _, rest = said.partition("\n")
            raise Failed(without_prefix(first), "\n".join(
                line[4:] if line.startswith("    ") else line for line in rest.splitlines()),
                status)
        if o["check"]:
            print("\n".join(release_fs.escaped_lines(said)))
            return 0

    # What can be checked before anything is made.
    game, links, out = o["names"]
    # GAME is read as the caller (root, for a publisher): the way to it and
    # GAME itself must be the caller's or root's, with no link another user
    # made and no folder another may write, or what root packs is what
    # she chose, root's own files included (she cannot read them; the
    # release she can).
    held, _, missing = release_fs.walk(game, "the game's folder %s" % game)
    os.close(held)
    if missing or not os.path.isdir(game):
        raise Failed("%s: not a folder" % game)
    if not os.path.lexists(links):
        raise Failed("%s: no such file" % links)
    # LINKS says what is left out and what the shortcuts run: read by the
    # rule GAME is, or another user could choose them.
    links_data = release_fs.read_own_file(links, LINKS_LIMIT, "a LINKS file",
                                          "the LINKS file %s" % links)
    if os.path.lexists(out):
        raise Failed("%s: already exists" % out)
    root = os.environ.get("VELTRANE_BUILD") or os.path.join(SOURCE, "build", "release")
    if file_system_of(out) != file_system_of(root):
        raise Failed("%s and the build folder %s are on different file systems: the release "
                     "is moved into OUT whole at the end, which cannot cross them; put OUT on "
                     "the build folder's file system, or set VELTRANE_BUILD to a folder on "
                     "OUT's" % (out, root))
    commit = source_commit()
    options = parse_links(links, links_data)
    held, _, _ = release_fs.walk(game, "the game's folder %s" % game)
    try:
        game_held = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=held)
    finally:
        os.close(held)
    try:
        check_game(game_held, game, links, options)
    finally:
        os.close(game_held)
    # A --shortcut file is read as the caller too: the way to it by the
    # same rule (mkpackage then takes the file itself, never a link).
    for i in range(0, len(options), 2):
        if options[i] == "--shortcut":
            release_fs.read_own_file(options[i + 1], 64 * 1024, "a shortcut file",
                                     "the shortcut file %s" % options[i + 1])

    # OUT, and the parents it lacks, each made by this run; OUT private
    # until the release is whole.
    run.out_fd, out_at, run.out_made = release_fs.make_way(out, out, mode=0o700,
                                                          parents_mode=release_fs.FOLDER_MODE)
    run.root_fd, root_at = release_fs.reach_folder(root, "the build folder %s" % root)
    folder_fd, run.folder = release_fs.private_folder(run.root_fd,
                                                      os.path.basename(out_at) + ".")
    at = os.path.join(root_at, run.folder)
    try:
        # Every step from now on (cmake, the compilers, mkpackage,
        # sign-installer) has a TMPDIR in the run's folder: what a step
        # killed with its group leaves there goes with the folder, and no
        # step writes in a TMPDIR another user may change.
        os.close(release_fs.make_folder(folder_fd, "tmp", os.path.join(at, "tmp")))
        os.environ["TMPDIR"] = os.path.join(at, "tmp")
        # And a home of the run's own, empty: nothing a step reads from a
        # home (CMake's package registry, say) is the caller's.
        os.close(release_fs.make_folder(folder_fd, "home", os.path.join(at, "home")))
        os.environ["HOME"] = os.path.join(at, "home")
        release_fd = release_fs.make_folder(folder_fd, "release", os.path.join(at, "release"))
        release_at = os.path.join(at, "release")
        run.log = release_fs.new_file(folder_fd, "log")
        return build(o, run, secret, commit, options, game, links, out, out_at, folder_fd,
                     at, release_fd, release_at)
    finally:
        os.close(folder_fd)


def build(o, run, secret, commit, options, game, links, out, out_at, folder_fd, at, release_fd,
          release_at):
    def logged(status, stdout, stderr):
        for data in (stdout, stderr):
            view = memoryview(data)
            while view:
                view = view[os.write(run.log, view):]
        return status

    def leftovers_ended(what):
        if not release_fs.end_leftovers():
            raise Failed("%s left processes running that could not be ended: what they may "
                         "still write is not published" % what)

    def step(what, command):
        status, stdout, stderr = release_fs.run(command, BUILD_SECONDS)
        leftovers_ended(what)
        logged(status, stdout, stderr)
        if status != 0:
            tail = (stdout + stderr).decode("utf-8", "replace").splitlines()[-LOG_LINES:]
            raise Failed("%s failed" % what if status is not None else
                         "%s did not end in %d s" % (what, BUILD_SECONDS), "\n".join(tail))

    jobs = str(len(os.sched_getaffinity(0)))
    mkpackage = o["mkpackage"]
    if mkpackage is None:
        host_fd = release_fs.make_folder(folder_fd, "host", os.path.join(at, "host"))
        os.close(host_fd)
        step("configuring mkpackage", ["cmake", "--preset", "host", "-S", SOURCE, "-B",
                                       os.path.join(at, "host"), "-DVELTRANE_TESTS=OFF"])
        step("building mkpackage", ["cmake", "--build", os.path.join(at, "host"), "--target",
                                    "mkpackage", "-j", jobs])
        mkpackage = os.path.join(at, "host", "mkpackage")

    # mkpackage's warnings (a hidden file packed, a shortcut with no icon)
    # are shown, and its refusals too.
    status, stdout, stderr = release_fs.run([mkpackage, "--tree", game, *options,
                                             os.path.join(release_at, "kelvo.dat")],
                                            BUILD_SECONDS)
    # What the step left running, out of its group, ends before the
    # package is read: nothing but this run writes it from now on.
    leftovers_ended("mkpackage")
    logged(status, stdout, b"")
    for line in release_fs.escaped_lines(stderr):
        print(line, file=sys.stderr)
    if status != 0:
        raise Failed("mkpackage could not pack %s with the options in %s (its reasons are "
                     "above)" % (game, links))
    package_sha = package_facts(release_fd, game, links)

    # The installer bound to the package just written, and checked to carry
    # its digest before it is signed or copied.
    win32 = os.path.join(at, "win32")
    win32_fd = release_fs.make_folder(folder_fd, "win32", win32)
    step("configuring the installer", ["cmake", "--preset", "win32", "-S", SOURCE, "-B", win32,
                                       "-DVELTRANE_RELEASE_PACKAGE=%s"
                                       % os.path.join(release_at, "kelvo.dat")])
    step("building the installer", ["cmake", "--build", win32, "--target", "veltrane-setup",
                                    "-j", jobs])
    try:
        installer = release_fs.read_file(win32_fd, "veltrane-setup.exe", INSTALLER_LIMIT,
                                         "an installer", os.path.join(win32, "veltrane-setup.exe"))
    finally:
        os.close(win32_fd)
    if bytes.fromhex(package_sha) not in installer:
        raise Failed("the installer built is not bound to the package it was built for "
                     "(SHA-256 %s)" % package_sha)
    installer_sha = hashlib.sha256(installer).hexdigest()
    # The bytes checked are the ones signed or published.
    release_fs.write_file(release_fd, "unsigned.exe", installer, 0o600)

    # sign-installer speaks for itself: its first line says what failed, in
    # the publisher's terms; the build's log is not shown.
    if o["signing"]:
        status, stdout, stderr = signer_step(o, secret, [
            *o["signing"], "--", os.path.join(release_at, "unsigned.exe"),
            os.path.join(release_at, "veltrane-setup.exe")], signing_seconds(o))
        if status != 0:
            said = (stdout + stderr).decode("utf-8", "replace").strip("\n")
            first, _, rest = said.partition("\n")
            raise Failed(without_prefix(first) if status is not None else
                         "the signing did not end in %d s" % signing_seconds(o),
                         "\n".join(line[4:] if line.startswith("    ") else line
                                   for line in rest.splitlines()))
        os.unlink("unsigned.exe", dir_fd=release_fd)
    else:
        os.rename("unsigned.exe", "veltrane-setup.exe", src_dir_fd=release_fd,
                  dst_dir_fd=release_fd)
        print("%s: the installer is not signed (no key given)" % ME)

    info = buildinfo(commit, package_sha, installer_sha)
    release_fs.write_file(release_fd, "BUILDINFO", info)
    published = release_fs.read_file(release_fd, "veltrane-setup.exe", INSTALLER_LIMIT * 2,
                                     "an installer")
    digests = {"kelvo.dat": package_sha,
               "veltrane-setup.exe": hashlib.sha256(published).hexdigest(),
               "BUILDINFO": hashlib.sha256(info).hexdigest()}
    sums = "".join("%s  %s\n" % (digests[name], name) for name in RELEASE_FILES)
    release_fs.write_file(release_fd, "SHA256SUMS", sums.encode())

    # The files moved are the files checked.
    leftovers_ended("a step")
    for name in RELEASE_FILES:
        if release_fs.file_digest(release_fd, name, PACKAGE_LIMIT, "a release file") != \
                digests[name]:
            raise Failed("%s changed after it was checked: the release is not made" % name)
    # Into OUT, which only this run can enter, each file given its final
    # mode first; then OUT is opened to readers.
    for name in RELEASE_FILES + ("SHA256SUMS",):
        held = release_fs.hold_own_file(release_fd, name)
        try:
            release_fs.set_mode(held, release_fs.FILE_MODE)
        finally:
            os.close(held)
        os.rename(name, name, src_dir_fd=release_fd, dst_dir_fd=run.out_fd)
    os.close(release_fd)
    release_fs.set_mode(run.out_fd, release_fs.FOLDER_MODE)
    run.finished = True
    print("release in %s:" % out)
    sys.stdout.write(sums)
    if o["signing"]:
        facts = signature_facts(published)
        if facts is None or facts[0] is None:
            print("%s: warning: the signer's certificate could not be read from the signed "
                  "installer" % ME)
        else:
            certificate, stamped = facts
            print("signer's SHA-256 fingerprint (for verify-release --signer): %s" % ":".join(
                "%02X" % b for b in hashlib.sha256(certificate.dump()).digest()))
            if not stamped:
                print("%s: warning: the installer is not timestamped: its signature stops "
                      "verifying when the certificate expires (%s); give --timestamp URL"
                      % (ME, certificate["tbs_certificate"]["validity"]["not_after"].native
                         .strftime("%Y-%m-%d %H:%M:%S UTC")))
    sys.stdout.flush()
    return 0


def main(argv):
    release_fs.private_umask()
    release_fs.end_on_signals()
    release_fs.become_subreaper()
    release_fs.own_environment(ME)
    run = Run()
    try:
        try:
            o = read_options(argv)
            return release(o, run)
        except BadUsage as wrong:
            say_failure(str(wrong))
            sys.stderr.write(USAGE)
            return 2
        except Failed as failure:
            say_failure(failure.line, failure.said)
            return failure.status
        except Refused as refused:
            say_failure("%s: the release is not made" % refused)
            return 1
        except release_fs.Interrupted as interrupted:
            return interrupted.status
        finally:
            release_fs.end_leftovers()
            run.clean()
    except release_fs.Interrupted as interrupted:
        run.clean()
        return interrupted.status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
