"""What the release tools (make-release, sign-installer, verify-release)
share for touching the file system and running other programs, so that
each rule is kept in one place:

  - a way to a folder is walked from / one name at a time, and every folder
    and link on it must be the caller's or root's, and no folder on it may
    be written by other users unless it is sticky (as /tmp is): nobody else
    can then put a folder or a link of theirs in its place;
  - a folder a tool writes in is one it made itself, with an exclusive
    mkdir, and it is then reached through the descriptor it was opened by,
    never by its name again;
  - a file from outside is opened without following a link and without
    waiting on a FIFO, must be a plain file, and is read up to a bound that
    its kind can be;
  - a file is written under a name of its own (O_EXCL) and renamed into
    place within a held folder, so that it appears whole or not at all;
  - everything the tools make is private (umask 077), and the release's
    final modes (0755 folders, 0644 files) are set explicitly;
  - a program the tools start runs in a process group of its own, under a
    time bound, and no process of that group outlives the step: the group
    is ended when the step ends, when the bound is reached, and, through a
    parent-death signal, when the tool itself is killed;
  - text from outside (a file's name, a server's answer, another program's
    words) reaches a terminal only escaped.

A refusal is raised as Refused, whose text is the one line a user sees.

Run by Debian's own Python (/usr/bin/python3).
"""

import contextlib
import ctypes
import errno
import fcntl
import grp
import hashlib
import itertools
import os
import pwd
import re
import secrets
import selectors
import signal
import stat
import struct
import subprocess
import sys
import time
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import loader_paths  # noqa: E402

FOLDER_MODE = 0o755
FILE_MODE = 0o644
PRIVATE_UMASK = 0o077
# Links followed on one way before it is taken for a loop.
MAX_LINKS = 40
# What a step's output is kept of, from its start and its end.
OUTPUT_KEPT = 256 * 1024

_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36
_libc = ctypes.CDLL(None, use_errno=True)


class Refused(Exception):
    """A refusal: its one argument is the line the user is shown."""


class Interrupted(BaseException):
    """A signal that ends the run; status is the run's exit status."""

    def __init__(self, status):
        super().__init__(status)
        self.status = status



def escaped(text, backslash=True):
    """Text as it is safe to show on a terminal: every control character,
    and every byte that is not UTF-8, as \\xNN, and every character that
    turns the text's direction or breaks its line, as \\uNNNN. With
    backslash, a backslash is shown as \\x5c too, so that no escape can be
    forged; a tool relaying words of its own kind (mkpackage's, which name
    package paths with backslashes) leaves them."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    out = []
    for c in text:
        code = ord(c)
        if 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8
            out.append("\\x%02x" % (code - 0xDC00))
        elif code < 0x20 or 0x7F <= code < 0xA0 or (c == "\\" and backslash):
            out.append("\\x%02x" % code)
        elif unicodedata.category(c) in ("Cf", "Co", "Cn", "Zl", "Zp"):
            out.append("\\u%04x" % code)  # text direction, line breaks
        else:
            out.append(c)
    return "".join(out)


def escaped_lines(text):
    """Another program's words, or a server's, line by line as a terminal
    may show them (see escaped; backslashes kept): each line break a line
    break, nothing else a control."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    return [escaped(line, backslash=False) for line in text.strip("\n").split("\n")] \
        if text.strip("\n") else []

def private_umask():
    """Everything made from now on is the user's alone until given its
    final mode."""
    os.umask(PRIVATE_UMASK)


ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def end_on_signals():
    """INT, TERM and HUP raise Interrupted (status 128 + the signal), so
    that what the run made is removed on the way out: the first of them
    only, so that a burst of them cannot cut that clean-up short."""
    def interrupted(number, _frame):
        for each in ENDING_SIGNALS:
            signal.signal(each, signal.SIG_IGN)
        raise Interrupted(128 + number)
    for number in ENDING_SIGNALS:
        signal.signal(number, interrupted)


@contextlib.contextmanager
def signals_held():
    """The ending signals held back for a moment, so that a folder made is
    also recorded as made, and removed however the run ends."""
    signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING_SIGNALS)


def hold_signals():
    """No signal that ends a run is taken from now on: for the clean-up."""
    signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    for number in ENDING_SIGNALS:
        signal.signal(number, signal.SIG_IGN)


def kind_of(mode):
    """What a file that is not a plain file is, in a user's words."""
    for test, kind in ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISFIFO, "a FIFO"),
                       (stat.S_ISDIR, "a folder"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device")):
        if test(mode):
            return kind
    return "not a plain file"


# A POSIX access ACL's entries, as the system.posix_acl_access attribute
# holds them after its 4-byte version: tag, permissions, id.
_ACL_USER, _ACL_GROUP, _ACL_MASK = 0x02, 0x08, 0x10
_ACL_WRITE = 0x02


def _acl_lets_others_write(fd):
    """Whether a file's access ACL gives a user other than the caller and
    root, or a group other than theirs, the right to write (through its
    mask). fd may be an O_PATH descriptor."""
    try:
        acl = os.getxattr("/proc/self/fd/%d" % fd, "system.posix_acl_access")
    except OSError:
        return False  # none, or a file system without ACLs
    entries = [struct.unpack_from("<HHI", acl, at) for at in range(4, len(acl) - 7, 8)]
    mask = next((perm for tag, perm, _ in entries if tag == _ACL_MASK), 0x07)
    for tag, perm, who in entries:
        if perm & mask & _ACL_WRITE and (
                (tag == _ACL_USER and who not in (0, os.geteuid())) or
                (tag == _ACL_GROUP and not _group_is_ours(who))):
            return True
    return False


def _group_is_ours(gid):
    """Whether nobody but the caller and root is in a group. The system
    cannot say who is in a group (an account's own group, or one a
    directory service gives, is in no entry /etc/group lists, and not every
    account can be listed), so only two are taken for ours: root's (gid 0)
    and the caller's own user-private group (its name the caller's, and
    the caller's account's group), each when its entry lists nobody else.
    Any other group may be anyone's."""
    me = os.geteuid()
    try:
        group = grp.getgrgid(gid)
        account = pwd.getpwuid(me)
    except KeyError:
        return False
    accounts = pwd.getpwall()
    names = {entry.pw_name for entry in accounts if entry.pw_uid in (0, me)}
    if not set(group.gr_mem) <= names:
        return False
    # An account whose own group it is is in it, listed or not.
    if any(entry.pw_gid == gid and entry.pw_uid not in (0, me) for entry in accounts):
        return False
    return gid == 0 or (me != 0 and account.pw_gid == gid and group.gr_name == account.pw_name)


def _others_may_write(info, fd):
    """Whether a user other than the caller and root may write in a folder
    (or to a file), by its mode, its group or an ACL, and it is not
    sticky."""
    if info.st_mode & stat.S_ISVTX:
        return False
    return bool(info.st_mode & 0o002) or (
        bool(info.st_mode & 0o020) and not _group_is_ours(info.st_gid)) or \
        _acl_lets_others_write(fd)


def others_may_add(info, fd):
    """Whether a user other than the caller and root may add to a folder
    (or write a file), by its mode, its group or an ACL, sticky or not: in
    a sticky folder she may still move in a file of someone else's."""
    return bool(info.st_mode & 0o002) or (
        bool(info.st_mode & 0o020) and not _group_is_ours(info.st_gid)) or \
        _acl_lets_others_write(fd)


def held_open_to_write(fd):
    """Whether some process holds the file of fd (open to read, or O_PATH)
    open to write, or mapped to write, as a read lease tells: one opened
    while the file could be written keeps writing whatever its mode and
    owner are now. False when the lease cannot tell (a caller who may not
    take a lease on the file, a file system without leases)."""
    try:
        reading = os.open("/proc/self/fd/%d" % fd, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except BlockingIOError:
        # Someone else holds a write lease on it (taken while it was
        # theirs: it lasts), and may hold it open to write; a lease taken
        # on a file opened to read only is refused with it, which costs a
        # refusal, never a file let by.
        return True
    except OSError:
        return False
    try:
        fcntl.fcntl(reading, fcntl.F_SETLEASE, fcntl.F_RDLCK)
    except OSError as error:
        return error.errno in (errno.EAGAIN, errno.EBUSY)
    finally:
        os.close(reading)  # and the lease with it
    return False


def _open_path(name, dir_fd):
    return os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dir_fd)


def walk(path, purpose=None):
    """The way to path, walked from / by the user-or-root rule. Returns
    (descriptor of the deepest folder that exists, its path with the links
    on the way followed, the names below it that do not exist yet); the
    descriptor is an O_PATH one, for use as a dir_fd. Refused names the
    first name on the way that breaks the rule. purpose is how path is
    named in messages (default: path itself)."""
    purpose = purpose or path
    me = os.geteuid()
    # Not normalized first: a ".." after a link is taken from where the
    # link leads, as the system takes it.
    names = [n for n in os.path.join(os.getcwd(), path).split("/") if n not in ("", ".")]
    stack = [(os.open("/", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC), "/")]
    hops = 0
    try:
        while names:
            name = names.pop(0)
            if name == ".":
                continue
            if name == "..":
                if len(stack) > 1:
                    os.close(stack.pop()[0])
                continue
            fd, at = stack[-1]
            shown = os.path.join(at, name)
            try:
                info = os.stat(name, dir_fd=fd, follow_symlinks=False)
            except FileNotFoundError:
                rest = [name] + [n for n in names if n != "."]
                if ".." in rest:
                    raise Refused("%s: a link on the way leads to '..' past a folder that "
                                  "does not exist" % purpose)
                for other, _ in stack[:-1]:
                    os.close(other)
                return fd, at, rest
            if info.st_uid not in (me, 0):
                raise Refused("%s, on the way to %s, belongs to another user (uid %d): use a "
                              "folder of your own" % (shown, purpose, info.st_uid))
            if stat.S_ISLNK(info.st_mode):
                hops += 1
                if hops > MAX_LINKS:
                    raise Refused("%s: too many links on the way to %s" % (shown, purpose))
                target = os.readlink(name, dir_fd=fd)
                if target.startswith("/"):
                    while len(stack) > 1:
                        os.close(stack.pop()[0])
                names = [n for n in target.split("/") if n] + names
                continue
            if not stat.S_ISDIR(info.st_mode):
                raise Refused("%s, on the way to %s, is not a folder" % (shown, purpose))
            held = _open_path(name, fd)
            stack.append((held, shown))
            now = os.fstat(held)
            if (now.st_dev, now.st_ino) != (info.st_dev, info.st_ino):
                raise Refused("%s was replaced while it was looked at" % shown)
            if _others_may_write(now, held):
                raise Refused("%s, on the way to %s, may be written by other users and is not "
                              "sticky: use a folder of your own" % (shown, purpose))
        fd, at = stack.pop()
        for other, _ in stack:
            os.close(other)
        return fd, at, []
    except BaseException:
        for other, _ in stack:
            try:
                os.close(other)
            except OSError:
                pass
        raise


def own_search_path(value):
    """The folders of a PATH that a step may take programs from: each an
    absolute path whose way passes the user-or-root rule and to which no
    other user may add a program (a sticky folder lets her move one in).
    A relative or empty entry, which names a folder by where the run
    stands, is left out too; so is one that does not exist. Returns (the
    PATH to run steps with, the refusals of the folders left out)."""
    kept, left = [], []
    for folder in value.split(":"):
        if not folder.startswith("/"):
            left.append("PATH's %r is not an absolute path" % folder)
            continue
        try:
            fd, at, missing = walk(folder, "PATH's " + folder)
        except Refused as why:
            left.append(str(why))
            continue
        try:
            if missing:
                continue
            if others_may_add(os.fstat(fd), fd):
                left.append("PATH's %s may be written by other users" % folder)
            elif at not in kept:
                kept.append(at)
        finally:
            os.close(fd)
    return ":".join(kept) or "/usr/bin:/bin", left


# The caller's variables a run and its steps keep; every other one is left
# out, as sudo leaves out what it does not keep: a variable may make a
# program load or run code, or take files, other than the ones it is given
# (LD_PRELOAD, PYTHONPATH, BASH_ENV, XDG_CONFIG_HOME for git, LIB or
# OpenSSL_ROOT for CMake's searches, ...), and no list of those is whole.
KEPT_VARIABLES = ("PATH", "HOME", "TERM", "LANG", "LANGUAGE", "TZ", "USER", "LOGNAME", "TMPDIR")
KEPT_PREFIXES = ("LC_", "VELTRANE_")
# The locale's variables and TZ are kept only as names (fr_FR.UTF-8,
# en:fr, Europe/Paris), never as paths: gettext joins each LANGUAGE entry
# onto its catalogs' folder unchecked (../../tmp/x reads her catalogs,
# whose texts are printf formats), and glibc opens the file TZ=/path or
# TZ=:path names, waiting on a FIFO.
NAMED_ONLY = {"LANG": r"[A-Za-z0-9_.@-]*", "LANGUAGE": r"[A-Za-z0-9_.@-]*(:[A-Za-z0-9_.@-]*)*",
              "TZ": r"[A-Za-z0-9_+-][A-Za-z0-9_+,./-]*", "LC_": r"[A-Za-z0-9_.@-]*"}


def _named_only(name, value):
    """Whether a locale variable or TZ holds a name, not a path."""
    pattern = NAMED_ONLY.get("LC_" if name.startswith("LC_") else name)
    if pattern is None:
        return True
    return re.fullmatch(pattern, value) is not None and ".." not in value


def _kept_configuration(name, value):
    """Whether a variable NAME_CONF names a configuration file that the
    user-or-root rule holds for (a token module's, as SOFTHSM2_CONF is):
    kept then, since the module cannot find its tokens without it.
    OpenSSL's is never kept: it may name engines and modules to load."""
    if not name.endswith("_CONF") or name.startswith("OPENSSL") or not value.startswith("/"):
        return False
    try:
        read_own_file(value, 1 << 20, "the configuration file")
    except Refused:
        return False
    return True


def own_environment(me):
    """The environment made fit for this run and every step it starts: only
    the variables of KEPT_VARIABLES and KEPT_PREFIXES, and a module's
    configuration (_kept_configuration); PATH made own_search_path's, and
    HOME kept only when the user-or-root rule holds for it and no other
    user may add to it (git reads its configuration there). A warning
    names each folder left out, and each configuration variable: a program
    a step runs by name (git, cmake, the compilers, openssl, osslsigncode),
    and what it loads or reads, is then never one another user put in its
    way."""
    path, left = own_search_path(os.environ.get("PATH", ""))
    home = os.environ.get("HOME")
    if home is not None:
        try:
            held, _, missing = walk(home, "HOME " + home)
            try:
                if missing or others_may_add(os.fstat(held), held):
                    left.append("HOME %s is not a folder only you can add to" % home)
                    del os.environ["HOME"]
            finally:
                os.close(held)
        except Refused as why:
            left.append(str(why))
            del os.environ["HOME"]
    for name, value in sorted(os.environ.items()):
        if name in KEPT_VARIABLES or name.startswith(KEPT_PREFIXES):
            if not _named_only(name, value):
                left.append("%s=%s is a path, not a name" % (name, value))
                del os.environ[name]
            continue
        if _kept_configuration(name, value):
            continue
        if name.endswith("_CONF") and not name.startswith("OPENSSL"):
            left.append("%s names %s, which is no configuration file only you can change"
                        % (name, value))
        del os.environ[name]
    for why in left:
        print("%s: warning: %s: nothing is taken from it" % (me, escaped(why)), file=sys.stderr)
    os.environ["PATH"] = path
    # git reads no configuration but the checkout's own, which the run
    # holds to the rule: not the caller's (~/.gitconfig, ~/.config/git,
    # where a file another user may write can stand in a folder of the
    # caller's) and not the system's.
    os.environ["GIT_CONFIG_GLOBAL"] = os.devnull
    os.environ["GIT_CONFIG_NOSYSTEM"] = "1"


def make_folder(parent_fd, name, shown, mode=0o700):
    """One folder, made by this run (an exclusive mkdir: one that is there
    already is refused) and opened; its O_PATH descriptor."""
    try:
        return _new_folder(parent_fd, name, shown, mode)
    except FileExistsError:
        raise Refused("%s could not be made: it exists (another may have made it "
                      "meanwhile)" % shown) from None


def _new_folder(parent_fd, name, shown, mode):
    """make_folder, but a name that exists already raises FileExistsError."""
    try:
        os.mkdir(name, 0o700, dir_fd=parent_fd)
    except FileExistsError:
        raise
    except OSError as error:
        raise Refused("%s could not be made: %s" % (shown, error.strerror)) from None
    fd = _open_path(name, parent_fd)
    info = os.fstat(fd)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid():
        os.close(fd)
        raise Refused("%s was replaced as soon as it was made" % shown)
    set_mode(fd, mode)
    return fd


def set_mode(fd, mode):
    """chmod through a held descriptor, O_PATH ones included."""
    os.chmod("/proc/self/fd/%d" % fd, mode)


def make_way(path, purpose=None, mode=0o700, parents_mode=FOLDER_MODE):
    """path made, with whatever parents it lacks, each by this run (a name
    made meanwhile by another is refused), on a way walked by the
    user-or-root rule. path itself must not exist yet. Returns (its O_PATH
    descriptor, its path with the links followed, the folders made, top
    first, as (parent descriptor, name) for remove_made)."""
    purpose = purpose or path
    fd, at, missing = walk(path, purpose)
    if not missing:
        os.close(fd)
        raise Refused("%s: already exists" % purpose)
    made = []
    try:
        for index, name in enumerate(missing):
            last = index == len(missing) - 1
            shown = os.path.join(at, name)
            with signals_held():
                child = make_folder(fd, name, shown, mode if last else parents_mode)
                made.append((fd, name))
            fd, at = child, shown
    except BaseException:
        remove_made(made)
        raise
    return fd, at, made


def remove_made(made):
    """Undoes make_way: the last folder whole, each parent above it only
    while empty (a run beside this one may use it), bottom up; closes the
    descriptors."""
    for index, (parent, name) in reversed(list(enumerate(made))):
        if index == len(made) - 1:
            remove_tree(parent, name)
        else:
            try:
                os.rmdir(name, dir_fd=parent)
            except OSError:
                pass
    for parent, _ in made:
        try:
            os.close(parent)
        except OSError:
            pass


def private_folder(parent_fd, prefix):
    """A new folder of a random name under a held folder, mode 0700, made
    by this run; (its O_PATH descriptor, its name)."""
    for _ in range(100):
        name = prefix + secrets.token_hex(6)
        try:
            return make_folder(parent_fd, name, name), name
        except Refused:
            continue
    raise Refused("no private folder %s... could be made" % prefix)


def _open_outside(dir_fd, name, shown):
    """A file from outside, opened to read: no link followed, no FIFO
    waited on, a plain file only."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                     dir_fd=dir_fd)
    except OSError as error:
        if error.errno == 40:  # ELOOP: the name is a link
            raise Refused("%s is a symbolic link: it is not read" % shown) from None
        raise Refused("%s: %s" % (shown, error.strerror)) from None
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        os.close(fd)
        raise Refused("%s is %s, not a plain file: it is not read" % (shown, kind_of(info.st_mode)))
    return fd, info


def _too_big(shown, size, limit, kind):
    return Refused("%s is %d bytes, more than %s can be (%d): it is not read"
                   % (shown, size, kind, limit))


def _blocks(dir_fd, name, limit, kind, shown):
    """The blocks of a file from outside, read as it is (no link followed,
    no FIFO waited on, a plain file only), refused as soon as it proves
    larger than limit, whether its size says so or its reading does."""
    fd, info = _open_outside(dir_fd, name, shown)
    try:
        if info.st_size > limit:
            raise _too_big(shown, info.st_size, limit, kind)
        total = 0
        while True:
            block = os.read(fd, min(1 << 20, limit + 1 - total))
            if not block:
                return
            total += len(block)
            if total > limit:
                raise _too_big(shown, total, limit, kind)
            yield block
    finally:
        os.close(fd)


def file_blocks(dir_fd, name, limit, kind, shown=None):
    """The blocks of a plain file of at most limit bytes, read as _blocks
    reads them, for a caller that takes more than a digest from them."""
    return _blocks(dir_fd, name, limit, kind, shown or name)


def read_file(dir_fd, name, limit, kind, shown=None):
    """A file from outside, whole, as bytes, when it is a plain file of at
    most limit bytes (kind says what it is, for the refusal)."""
    return b"".join(_blocks(dir_fd, name, limit, kind, shown or name))


def copy_file(dir_fd, name, limit, kind, to_fd, to_name, shown=None):
    """A file from outside copied into a held folder under a new name
    (O_EXCL), when it is a plain file of at most limit bytes; its SHA-256,
    taken as it was read."""
    blocks = _blocks(dir_fd, name, limit, kind, shown or name)
    first = next(blocks, b"")  # opens and checks it before the copy is made
    digest = hashlib.sha256()
    out = os.open(to_name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW |
                  os.O_CLOEXEC, 0o600, dir_fd=to_fd)
    try:
        for block in itertools.chain([first], blocks):
            digest.update(block)
            view = memoryview(block)
            while view:
                view = view[os.write(out, view):]
    finally:
        os.close(out)
    return digest.hexdigest()


def write_file(dir_fd, name, data, mode=FILE_MODE):
    """data as the file name in a held folder, whole or not at all: written
    under a name of its own and renamed into place."""
    partial = ".%s.%s.partial" % (name, secrets.token_hex(4))
    fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                 0o600, dir_fd=dir_fd)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fchmod(fd, mode)
        os.fsync(fd)
    except BaseException:
        os.close(fd)
        os.unlink(partial, dir_fd=dir_fd)
        raise
    os.close(fd)
    try:
        os.rename(partial, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
    except OSError as error:
        os.unlink(partial, dir_fd=dir_fd)
        raise Refused("%s could not be put in place: %s" % (name, error.strerror)) from None


def remove_tree(dir_fd, name):
    """name in a held folder removed with all it holds, no link followed,
    folders a build left unwritable made writable first. It never raises:
    it returns what it could not remove."""
    left = []
    try:
        info = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
    except FileNotFoundError:
        return left
    except OSError as error:
        return [(name, error.strerror)]
    try:
        if not stat.S_ISDIR(info.st_mode):
            os.unlink(name, dir_fd=dir_fd)
            return left
        held = _open_path(name, dir_fd)
        try:
            if not stat.S_ISDIR(os.fstat(held).st_mode):
                return remove_tree(dir_fd, name)
            set_mode(held, 0o700)
            listing = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=held)
            try:
                entries = os.listdir(listing)
            finally:
                os.close(listing)
            for entry in entries:
                left += [(os.path.join(name, n), why) for n, why in remove_tree(held, entry)]
        finally:
            os.close(held)
        os.rmdir(name, dir_fd=dir_fd)
    except (OSError, RecursionError) as error:
        left.append((name, getattr(error, "strerror", None) or str(error)))
    return left


def become_subreaper():
    """Processes the tool's steps leave behind, even those that left their
    group, become the tool's children rather than init's, so that
    end_leftovers finds them."""
    _libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def _children():
    """This process's children, each as (pid, state, process group)."""
    me, found = str(os.getpid()), []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[1] == me:
            found.append((int(pid), fields[0], int(fields[2])))
    return found


def end_leftovers(seconds=30):
    """Ends every child of this process, and every descendant handed to it
    as a subreaper, until none is left. Each is ended with its whole
    process group at once, so that one that forks as fast as it can, each
    parent leaving at once, is ended with all its group as it is then,
    not looked for one process at a time. Called when no step is running.
    Returns whether none is left."""
    own = os.getpgrp()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        children = _children()
        if not children:
            return True
        for pid, _, group in children:
            try:
                if group != own:
                    os.killpg(group, signal.SIGKILL)
                else:
                    os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        for pid, _, _ in children:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
    return not _children()


# The group's leader: a shell that runs the step and, when the tool dies
# (its parent-death signal, TERM), ends the whole group, which a step's
# own children (make's compilers, say) would otherwise outlive. The step's
# standard input is the leader's.
# (A shell gives a command it starts in the background /dev/null for its
# input unless told otherwise: hence the copy through a descriptor of its
# own, one the step is not passed.)
_LEADER = 'trap "kill -KILL 0" TERM HUP; exec %d<&0; "$@" <&%d %d<&- & wait $!'


def _leader(pass_fds):
    spare = min(set(range(3, 10)) - set(pass_fds))
    return ['/bin/sh', '-c', _LEADER % (spare, spare, spare), 'step']


def _in_own_group(parent):
    """Run in the step's process before it starts: a session of its own,
    and TERM when the tool dies, or at once should it have died already."""
    def prepare():
        os.setsid()
        _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != parent:
            os.kill(os.getpid(), signal.SIGKILL)
    return prepare


def _end_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def _kept(data):
    if len(data) <= 2 * OUTPUT_KEPT:
        return bytes(data)
    return bytes(data[:OUTPUT_KEPT]) + b"\n...\n" + bytes(data[-OUTPUT_KEPT:])


def run(command, seconds, env=None, cwd=None, input=None, pass_fds=()):
    """command, in a process group of its own, for at most seconds; its
    standard input is input (bytes) or nothing. Returns (status, stdout,
    stderr): status is None when the bound was reached; each output is
    kept up to OUTPUT_KEPT bytes from each end. When the command ends, or
    the bound is reached, or this run is interrupted, every process left
    in its group is ended."""
    process = subprocess.Popen(_leader(pass_fds) + list(command), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                               cwd=cwd, pass_fds=pass_fds,
                               preexec_fn=_in_own_group(os.getpid()), close_fds=True)
    outputs = {process.stdout.fileno(): bytearray(), process.stderr.fileno(): bytearray()}
    deadline = time.monotonic() + seconds
    status = None
    try:
        try:
            if input:
                process.stdin.write(input)
        except BrokenPipeError:
            pass
        process.stdin.close()
        with selectors.DefaultSelector() as waiting:
            for fd in outputs:
                os.set_blocking(fd, False)
                waiting.register(fd, selectors.EVENT_READ)
            drained_by = None
            while waiting.get_map():
                now = time.monotonic()
                if drained_by is None and process.poll() is not None:
                    # The step has ended: what is left of its group is
                    # ended with it, and what is still in the pipes read
                    # for a moment (a process that left the group may hold
                    # them open).
                    status = process.returncode
                    _end_group(process)
                    drained_by = now + 1
                until = deadline if drained_by is None else min(deadline, drained_by)
                if now >= until:
                    break
                for key, _ in waiting.select(min(until - now, 0.2)):
                    block = os.read(key.fd, 1 << 16)
                    if not block:
                        waiting.unregister(key.fd)
                        continue
                    kept = outputs[key.fd]
                    kept += block
                    if len(kept) > 4 * OUTPUT_KEPT:
                        del kept[OUTPUT_KEPT:-2 * OUTPUT_KEPT]
            if status is None:
                try:
                    status = process.wait(max(0.0, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    status = None
    finally:
        _end_group(process)
        process.stdout.close()
        process.stderr.close()
        process.wait()
    out, err = (_kept(outputs[fd]) for fd in outputs)
    return status, out, err


def reach_folder(path, purpose=None, mode=0o700):
    """A folder that runs share (a build root), reached on a way walked by
    the user-or-root rule, and what it lacks made by this run, each with an
    exclusive mkdir at mode; (its O_PATH descriptor, its path with the
    links followed). Folders made here are left for the next run."""
    purpose = purpose or path
    # A run beside this one may make a folder of the way first: the way is
    # then walked again, and that folder taken if the rule allows it.
    for _ in range(10):
        fd, at, missing = walk(path, purpose)
        try:
            for name in missing:
                shown = os.path.join(at, name)
                try:
                    child = _new_folder(fd, name, shown, mode)
                except FileExistsError:
                    break
                os.close(fd)
                fd, at = child, shown
            else:
                return fd, at
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)
    raise Refused("%s: its folders kept being made by another as this run made them" % purpose)


def new_file(dir_fd, name, mode=0o600):
    """A new file in a held folder, made by this run (O_EXCL, no link
    followed), opened to write; its descriptor."""
    return os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC |
                   os.O_APPEND, mode, dir_fd=dir_fd)


def memory_file(name, data):
    """data in a file that lives in memory only, for a tool that wants a
    path (/proc/self/fd/N in a step it is passed to): a descriptor, not
    closed on exec. Nothing of it is left on a disk, whatever ends the
    run."""
    fd = os.memfd_create(name, 0)
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
    os.lseek(fd, 0, os.SEEK_SET)
    os.set_inheritable(fd, True)
    return fd


def secret_pipe(data):
    """data on the reading end of a pipe, for a step that reads a secret
    from /dev/fd/N: the descriptor of that end, not closed on exec. data
    must fit in the pipe (a PIN or a password does)."""
    reading, writing = os.pipe()
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(writing, view):]
    finally:
        os.close(writing)
    os.set_inheritable(reading, True)
    return reading


def file_digest(dir_fd, name, limit, kind, shown=None):
    """The SHA-256 of a plain file of at most limit bytes, read without
    following a link or waiting on a FIFO."""
    digest = hashlib.sha256()
    for block in _blocks(dir_fd, name, limit, kind, shown or name):
        digest.update(block)
    return digest.hexdigest()


def hold_own_file(dir_fd, name, shown=None):
    """A plain file a step of this run made in a held folder, held by an
    O_PATH descriptor (no link followed); refused when it is anything
    else or not the caller's."""
    shown = shown or name
    try:
        fd = _open_path(name, dir_fd)
    except OSError as error:
        raise Refused("%s: %s" % (shown, error.strerror)) from None
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode) or info.st_uid != os.geteuid():
        os.close(fd)
        raise Refused("%s is %s, not a file this run made" % (
            shown, kind_of(info.st_mode) if not stat.S_ISREG(info.st_mode) else "another's"))
    return fd


def walk_to_file(path, purpose=None):
    """The way to a file walked by the user-or-root rule, and a link in the
    file's place followed only when it is the caller's or root's (its
    target's way walked in turn); (the O_PATH descriptor of the file's
    folder, that folder's path with the links followed, the file's name
    there, which is no link)."""
    purpose = purpose or path
    me = os.geteuid()
    for _ in range(MAX_LINKS):
        folder, name = os.path.split(path)
        if name in ("", ".", ".."):
            raise Refused("%s is not a file" % purpose)
        fd, at, missing = walk(folder or ".", purpose)
        try:
            if missing:
                raise Refused("%s: no such file" % purpose)
            try:
                info = os.stat(name, dir_fd=fd, follow_symlinks=False)
            except FileNotFoundError:
                raise Refused("%s: no such file" % purpose) from None
            if not stat.S_ISLNK(info.st_mode):
                return fd, at, name
            if info.st_uid not in (me, 0):
                raise Refused("%s, on the way to %s, belongs to another user (uid %d): use a "
                              "file of your own" % (os.path.join(at, name), purpose,
                                                    info.st_uid))
            path = os.path.join(at, os.readlink(name, dir_fd=fd))
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)
    raise Refused("%s: too many links on the way" % purpose)


def hold_library(path, kind, through_fd=True, depth=0, inherited=()):
    """A library the tools' steps load (a PKCS#11 module), opened once and
    held, so that every step loads the same file, through /dev/fd/N of
    the descriptor (not closed on exec): a plain file, the caller's or
    root's, that no other user may write (a sticky bit says nothing of
    who may write a file), on a way walked by the user-or-root rule; and
    so is what the loader takes with it (see _check_loaded). kind names it
    in refusals; through_fd says that it is loaded as /dev/fd/N (a program
    run by its path is not)."""
    folder, at, name = walk_to_file(path, "%s %s" % (kind, path))
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC,
                     dir_fd=folder)
    except OSError as error:
        raise Refused("%s %s: %s" % (kind, path, error.strerror)) from None
    finally:
        os.close(folder)
    info = os.fstat(fd)
    wrong = None
    if not stat.S_ISREG(info.st_mode):
        wrong = "is %s, not a plain file" % kind_of(info.st_mode)
    elif info.st_uid not in (0, os.geteuid()):
        wrong = "belongs to another user (uid %d)" % info.st_uid
    elif others_may_add(info, fd):
        wrong = "may be written by other users"
    elif held_open_to_write(fd):
        # Opened while it could be written, a descriptor keeps writing
        # whatever the file's mode is now: after this check, before the load.
        wrong = "is held open to write by a process"
    if wrong:
        os.close(fd)
        raise Refused("%s %s %s: it is not loaded" % (kind, path, wrong))
    try:
        _check_loaded(fd, at, "%s %s" % (kind, path), through_fd, depth, inherited)
    except BaseException:
        os.close(fd)
        raise
    os.set_inheritable(fd, True)
    return fd


# How deep the files the loader takes may go: interpreters named in turn
# ("#!" lines, as the kernel follows them) and libraries needed in turn.
MAX_LOADED_DEPTH = 8


def _entry_refusal(name, dir_fd, path):
    """Why the entry name in the folder dir_fd (at path) may change under a
    check of it: other users may write it (by its mode, its group or its
    ACL, read through a descriptor of its own, no link followed), or, a
    file, a process holds it open to write; None when neither."""
    fd = os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dir_fd)
    try:
        info = os.fstat(fd)
        if others_may_add(info, fd):
            return "holds %s, which other users may write" % path
        if stat.S_ISREG(info.st_mode) and held_open_to_write(fd):
            return "holds %s, which a process holds open to write" % path
        return None
    finally:
        os.close(fd)


# The most entries a library folder may hold below it to be walked whole.
MAX_LIBRARY_FOLDER_ENTRIES = 20000


def _library_folder(folder, origin, named, through_fd):
    """A folder of RPATH or RUNPATH as the loader takes it, held to the
    rule, and everything below it: no other user may add to it (or to the
    deepest folder of it that exists) or to any folder in it, and every
    entry in it is the caller's or root's, no file one that others may
    write. The loader looks in subfolders of its own choosing
    (glibc-hwcaps/x86-64-v3, tls, ...) and passes over a file built for
    another machine, so the file it takes may be any of those. Returns
    (the folder's path with the links on the way followed, the paths of
    the files below it). A file loaded as /dev/fd/N has /dev/fd for its
    $ORIGIN, which names no folder of its own, so $ORIGIN is refused
    there."""
    expanded = loader_paths.expanded_folder(folder, origin)
    if expanded is None or not expanded.startswith("/") or (through_fd and "ORIGIN" in folder):
        raise Refused("%s looks for libraries in %r, which names no fixed folder: it is "
                      "not loaded" % (named, folder))
    held, at, missing = walk(expanded, "%s's library folder %s" % (named, expanded))
    shown = os.path.join(at, *missing)
    files = []
    try:
        if others_may_add(os.fstat(held), held):
            raise Refused("%s looks for libraries in %s, to which other users may add: "
                          "it is not loaded" % (named, shown))
        if missing:
            return shown, files
        me, count = os.geteuid(), 0
        for top, folders, names, top_fd in os.fwalk(".", dir_fd=held, follow_symlinks=False):
            for name in folders + names:
                count += 1
                info = os.stat(name, dir_fd=top_fd, follow_symlinks=False)
                path = os.path.normpath(os.path.join(at, top, name))
                wrong = None
                if count > MAX_LIBRARY_FOLDER_ENTRIES:
                    wrong = "holds more than %d entries" % MAX_LIBRARY_FOLDER_ENTRIES
                elif info.st_uid not in (me, 0):
                    wrong = "holds %s, another user's (uid %d)" % (path, info.st_uid)
                elif not stat.S_ISLNK(info.st_mode):
                    wrong = _entry_refusal(name, top_fd, path)
                if wrong:
                    raise Refused("%s looks for libraries in %s, which %s: it is not loaded"
                                  % (named, shown, wrong))
                if not stat.S_ISDIR(info.st_mode):
                    files.append(path)
    finally:
        os.close(held)
    return shown, files


def _check_loaded(fd, origin, named, through_fd, depth, inherited):
    """What the loader takes for the file of fd besides the file, held to
    the same rule: the interpreter a "#!" line or PT_INTERP names; every
    folder its RPATH or RUNPATH names ($ORIGIN being origin, the file's
    folder), which no other user may add to; and each library it needs
    that is named by a path, or found in one of those folders (or in an
    RPATH folder of a file that needs it, inherited), with what that one
    takes in turn. A library found in none is the system's own. Refused
    otherwise."""
    try:
        script = loader_paths.interpreter_of_script(fd)
        elf = None if script is not None else loader_paths.elf_loading(fd)
    except (loader_paths.Unreadable, OSError, struct.error) as why:
        raise Refused("%s: %s: it is not loaded" % (named, why)) from None
    interpreter = script if script is not None else (elf["interpreter"] if elf else None)
    if depth >= MAX_LOADED_DEPTH:
        raise Refused("%s: the files it loads go deeper than %d: it is not loaded"
                      % (named, MAX_LOADED_DEPTH))
    if interpreter is not None:
        if not interpreter.startswith("/"):
            raise Refused("%s names the interpreter %r, which is not a program it may be "
                          "run by: it is not loaded" % (named, interpreter))
        os.close(hold_library(interpreter, "%s's interpreter" % named, False, depth + 1))
    if elf is None:
        return
    rpath = [_library_folder(f, origin, named, through_fd) for f in elf["rpath"]]
    runpath = [_library_folder(f, origin, named, through_fd) for f in elf["runpath"]]
    # The loader takes RPATH (this file's and those of the files that need
    # it) only when there is no RUNPATH; both are searched here, which
    # checks more than it takes, never less. Every file of a needed name
    # in those folders, or below them, is one the loader may take.
    handed_down = tuple(rpath) + tuple(inherited)
    for name in elf["needed"]:
        if "/" in name:
            if not name.startswith("/"):
                raise Refused("%s needs the library %r, which is named from where it runs: "
                              "it is not loaded" % (named, name))
            os.close(hold_library(name, "%s's library" % named, False, depth + 1, handed_down))
            continue
        for _, files in rpath + list(inherited) + runpath:
            for path in files:
                if os.path.basename(path) == name:
                    os.close(hold_library(path, "%s's library" % named, False, depth + 1,
                                          handed_down))


def read_own_file(path, limit, kind, purpose=None):
    """A file named by the caller (LINKS, say), read whole, when the way to
    it is walked by the user-or-root rule (a '..' after a link taken from
    where the link leads) and the file itself is a plain file, the
    caller's or root's, that no other user may write (by its mode, its
    group or an ACL): read from the descriptor those checks were made on."""
    purpose = purpose or path
    folder, name = os.path.split(path)
    if name in ("", ".", ".."):
        raise Refused("%s is not a file" % purpose)
    held, _, missing = walk(folder or ".", purpose)
    try:
        if missing:
            raise Refused("%s: no such file" % purpose)
        fd, info = _open_outside(held, name, purpose)
    finally:
        os.close(held)
    try:
        if info.st_uid not in (0, os.geteuid()):
            raise Refused("%s belongs to another user (uid %d): use a file of your own"
                          % (purpose, info.st_uid))
        if others_may_add(info, fd):
            raise Refused("%s may be written by other users: use a file only you can write"
                          % purpose)
        if held_open_to_write(fd):
            raise Refused("%s is held open to write by a process: use a file only you can "
                          "write" % purpose)
        if info.st_size > limit:
            raise _too_big(purpose, info.st_size, limit, kind)
        data = bytearray()
        while True:
            block = os.read(fd, min(1 << 20, limit + 1 - len(data)))
            if not block:
                return bytes(data)
            data += block
            if len(data) > limit:
                raise _too_big(purpose, len(data), limit, kind)
    finally:
        os.close(fd)
