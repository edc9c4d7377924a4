#!/usr/bin/python3
"""verify-release: checks a release folder, trusting nothing in it until it
is checked, and says what it checked, a line each, in this order:

  files      every file SHA256SUMS lists matches, and it lists every file;
  package    kelvo.dat is the package BUILDINFO names;
  source     the commit BUILDINFO names is held by the source's default
             branch, or by a branch or tag the verifier names (--ref), and
             its CMakeLists.txt has BUILDINFO's version;
  installer  rebuilt from that commit, in a clone of its own, bound to
             kelvo.dat, it is the release's installer with its signature
             removed, and BUILDINFO's unsigned-installer-sha256;
  signature  one signature, checked here from the file's bytes (see
             authenticode.py): its digest is the file's, its signer signed
             it, its timestamp verifies, and its chain goes up to --ca (or,
             without it, to the certificates it carries, and it says so);
             with its signer, the certificate's SHA-256 fingerprint
             (compared with --signer when given) and the timestamp;
  extra data the certificate table holds the signature and its padding to
             8 bytes, and nothing follows it.

Then one verdict line. Exit status: 0 verified (every check passed and the
signer was checked, by --ca or --signer); 1 a check failed, or the folder
cannot be read as a release; 2 a wrong command line, or a run as root; 3
every check passed, but the publisher was not checked (an unsigned
installer, or a signed one with neither --ca nor --signer).

No verdict is taken from another program's text: git, cmake and
osslsigncode (which only takes the signature off for the comparison) are
judged by their exit status, and every check is computed here.

It builds the source, so it runs as the user who runs it, never as root
(or as nobody, whom other programs share), and builds in a private scratch
folder (mode 0700) under TMPDIR, on a way that only that user and root can
change. Every program it starts runs in a process group of its own under a
time bound, and none outlives the run. The scratch folder is removed
however the run ends (INT, TERM and HUP included).

The release folder is input: before anything of it is read, every entry is
looked at without following links, and anything but a plain file is
refused, and so is a file larger than its kind can be. The small files are
read once into memory, kelvo.dat is copied into the scratch folder, and
every check reads those copies. Every name and text that comes from the
folder is shown with its control characters escaped (\\xNN).

Run by Debian's own Python (/usr/bin/python3), for python3-asn1crypto and
python3-cryptography.
"""

import argparse
import datetime
import hashlib
import os
import pwd
import re
import stat
import sys

# No bytecode of the scripts' own modules is read or written: a __pycache__
# is ignored by git, so nothing but the rule on the checkout's folders
# could tell one that another user put there (and bytecode is taken for
# its source by the source's size and time alone).
sys.dont_write_bytecode = True
sys.pycache_prefix = "/dev/null/no-bytecode"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import authenticode  # noqa: E402
import release_fs  # noqa: E402
from release_fs import Refused, escaped  # noqa: E402

ME = "verify-release"
SOURCE_DEFAULT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SYSTEM_CAS = "/etc/ssl/certs/ca-certificates.crt"
# The files a release folder holds, each with the most it can be and what
# it is, for the refusal of a larger one. The installer is under 40 KiB.
RELEASE_FILES = {
    "kelvo.dat": (2147483647, "a package"),
    "veltrane-setup.exe": (8 << 20, "an installer"),
    "BUILDINFO": (64 << 10, "a BUILDINFO"),
    "SHA256SUMS": (64 << 10, "a SHA256SUMS"),
}
REQUIRED_FILES = ("kelvo.dat", "veltrane-setup.exe", "BUILDINFO")
# A root certificates file (--ca, --tsa-ca, the system's) is read up to this.
ROOTS_LIMIT = 16 << 20
# BUILDINFO's fields; "package NAME" lines are toolchain notes.
BUILDINFO_FIELDS = ("project-version", "source-commit", "kelvo.dat-sha256",
                    "unsigned-installer-sha256")
# The "package NAME" lines a BUILDINFO holds: make-release writes four (the
# compiler's package, mingw-w64-i686-dev, binutils-mingw-w64-i686, cmake),
# and each is a dpkg-query run here, before any check.
TOOLCHAIN_PACKAGES = 4
# Status of a run whose checks all passed but that checked no publisher.
PUBLISHER_NOT_CHECKED = 3
BUILD_SECONDS = 1800
TOOL_SECONDS = 300

USAGE = """\
usage: scripts/verify-release.sh [OPTIONS] RELEASE
  RELEASE              a folder made by scripts/make-release.sh
  --ca FILE            the publisher's root certificate (PEM): the signature must
                       chain to it. Any code-signing certificate this root issued
                       passes: give --signer too to pin the publisher. Without it
                       the signature is checked against the certificates it
                       carries, and the chain is not checked
  --signer FINGERPRINT the signer's certificate, by its SHA-256 fingerprint as
                       openssl x509 -noout -fingerprint -sha256 prints it (the
                       whole line, or the digits; colons and letter case optional)
  --tsa-ca FILE        the timestamp authority's root certificates (PEM); default:
                       the system's CA certificates (%s)
  --ref REF            a branch or tag of the source that may hold the release's
                       commit (more than once: any of them; heads/NAME or tags/NAME
                       where a branch and a tag share a name); default: the
                       source's default branch (its upstream's, for a clone) only
  --source GIT-CHECKOUT  the repository to take the commit from (default: the
                       one this script is in)
  --help               this text
Options may come before or after the folder. Run it as your own user, not as
root: it builds the source.
Exit status: 0 verified; 1 a check failed, or a signature was asked for (--ca
or --signer) and the installer is not signed; 2 a wrong command line, or run
as root; 3 every check passed but the publisher was not checked (an unsigned
installer without --ca or --signer, or a signed one with neither).
""" % SYSTEM_CAS


def say(line, stream=sys.stdout):
    print(escaped(line), file=stream, flush=True)


class Usage(argparse.ArgumentParser):
    def error(self, message):
        say("%s: %s" % (ME, message), sys.stderr)
        sys.stderr.write(USAGE)
        sys.exit(2)


def read_options(argv):
    """The command line, into one value; a wrong one ends the run, status 2."""
    parser = Usage(add_help=False, allow_abbrev=False)
    parser.add_argument("--help", "-h", action="store_true")
    parser.add_argument("--ca")
    parser.add_argument("--tsa-ca")
    parser.add_argument("--signer")
    parser.add_argument("--source", default=SOURCE_DEFAULT)
    parser.add_argument("--ref", action="append", default=[])
    parser.add_argument("release", nargs="*")
    options = parser.parse_intermixed_args(argv)
    if options.help:
        sys.stdout.write(USAGE)
        sys.exit(0)
    if len(options.release) != 1:
        parser.error("give one RELEASE folder (got %d names)" % len(options.release))
    options.release = options.release[0]
    for name in ("ca", "tsa_ca"):
        path = getattr(options, name)
        if path is not None and not os.path.isfile(path):
            parser.error("--%s %s: no such file" % (name.replace("_", "-"), path))
    if options.signer is not None:
        # openssl's whole line, "sha256 Fingerprint=3A:...", or the digits.
        given = re.sub(r"^\s*sha-?256\s+fingerprint\s*=", "", options.signer, flags=re.I)
        digits = given.strip().replace(":", "").upper()
        if not re.fullmatch(r"[0-9A-F]{64}", digits):
            parser.error("--signer %s: not a SHA-256 fingerprint (64 hexadecimal digits, "
                         "colons optional, as openssl x509 -noout -fingerprint -sha256 "
                         "prints them)" % options.signer)
        options.signer = digits
    for ref in options.ref:
        if not re.fullmatch(r"[A-Za-z0-9._/+-]+", ref) or ref.startswith("-"):
            parser.error("--ref %s: not a branch or tag name" % ref)
    return options


def refuse_shared_users():
    """verify-release builds the source it checks: never as root, nor as
    nobody, whom daemons share. Status 2, one line."""
    try:
        nobody = pwd.getpwnam("nobody").pw_uid
    except KeyError:
        nobody = None
    for uid in {os.getuid(), os.geteuid()}:
        if uid == 0 or uid == nobody:
            say("%s: run it as your own user, not as %s: it builds the source it checks, "
                "and that build must not run as a user others share or as root"
                % (ME, "root" if uid == 0 else "nobody"), sys.stderr)
            sys.exit(2)


class Report:
    """The lines of the report, printed as each check ends, and which
    checks failed."""
    def __init__(self):
        self.failed = []

    def passed(self, check, text):
        say("ok      %s: %s" % (check, text))

    def failure(self, check, text, details=()):
        say("FAILED  %s: %s" % (check, text))
        for line in details:
            say("    " + line)
        self.failed.append(check)


def read_release(release, scratch_fd):
    """The release folder's files: the small ones into memory, kelvo.dat
    copied into the scratch folder, each hashed as it is read. Anything but
    a plain file, or a file larger than its kind can be, ends the run
    before any file is read; a file that is not one of a release is not
    read. Returns ({name: bytes} of the small files, {name: SHA-256 or
    None for one not read}), names as str (escaped when shown)."""
    try:
        folder = os.open(release, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as error:
        raise Refused("%s: %s" % (release, error.strerror)) from None
    try:
        names = sorted(os.fsdecode(n) for n in os.listdir(folder))
        for name in names:
            info = os.stat(name, dir_fd=folder, follow_symlinks=False)
            if not stat.S_ISREG(info.st_mode):
                raise Refused("%s holds %s, which is %s: a release holds plain files only, "
                              "and it is not read" % (release, name,
                                                      release_fs.kind_of(info.st_mode)))
            limit, kind = RELEASE_FILES.get(name, (None, None))
            if limit is not None and info.st_size > limit:
                raise Refused("%s's %s is %d bytes, more than %s can be (%d): it is not read"
                              % (release, name, info.st_size, kind, limit))
        for needed in REQUIRED_FILES:
            if needed not in names:
                raise Refused("%s has no %s: not a release folder" % (release, needed))
        contents, digests = {}, {}
        for name in names:
            if name not in RELEASE_FILES:
                digests[name] = None
            elif name == "kelvo.dat":
                digests[name] = release_fs.copy_file(folder, name, *RELEASE_FILES[name],
                                                     scratch_fd, name)
            else:
                contents[name] = release_fs.read_file(folder, name, *RELEASE_FILES[name])
                digests[name] = hashlib.sha256(contents[name]).hexdigest()
        return contents, digests
    finally:
        os.close(folder)


def read_buildinfo(data):
    """BUILDINFO's fields and toolchain notes. A field with a control
    character, an unknown or repeated field, a package named twice, more
    package lines than a release has, or a missing field ends the run:
    nothing of it is shown or used."""
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    fields, toolchain, packages = {}, [], set()
    for number, line in enumerate(lines, 1):
        name = line.split(b":", 1)[0]
        if re.search(rb"[\x00-\x1f\x7f]", line):
            shown = ("%r" % name.decode("ascii", "replace")) if not re.search(
                rb"[\x00-\x1f\x7f]", name) else "on line %d" % number
            raise Refused("BUILDINFO's field %s holds a control character: the release "
                          "cannot be trusted" % shown)
        text = line.decode("utf-8", "replace")
        match = re.fullmatch(r"([^:]+): (.*)", text)
        if not match:
            raise Refused("BUILDINFO's line %d is not a field ('name: value')" % number)
        key, value = match.groups()
        if key.startswith("package "):
            package = key[len("package "):]
            if package in packages:
                raise Refused("BUILDINFO names the package %r twice" % package)
            packages.add(package)
            toolchain.append((package, value))
        elif key not in BUILDINFO_FIELDS:
            raise Refused("BUILDINFO has a field %r, which no release has" % key)
        elif key in fields:
            raise Refused("BUILDINFO has the field %r twice" % key)
        else:
            fields[key] = value
    if len(toolchain) > TOOLCHAIN_PACKAGES:
        raise Refused("BUILDINFO has %d package lines, and a release's has %d: the release "
                      "cannot be trusted" % (len(toolchain), TOOLCHAIN_PACKAGES))
    for key in BUILDINFO_FIELDS:
        if key not in fields:
            raise Refused("BUILDINFO has no field %r" % key)
    if not re.fullmatch(r"[0-9a-f]{40}", fields["source-commit"]):
        raise Refused("BUILDINFO's source-commit %r is not a commit" % fields["source-commit"])
    return fields, toolchain


class Run:
    """What the run's programs share: the scratch folder (held, and by its
    path for the programs) and their environment, which is the caller's
    own user with a fresh home there, nothing of the caller's own git or
    shell settings."""
    def __init__(self, scratch_fd, scratch):
        self.fd, self.path = scratch_fd, scratch
        self.env = {"HOME": os.path.join(scratch, "home"), "TMPDIR": os.path.join(scratch, "tmp"),
                    "PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8",
                    "GIT_CONFIG_NOSYSTEM": "1", "GIT_TERMINAL_PROMPT": "0"}
        for name in ("home", "tmp", "work"):
            os.close(release_fs.make_folder(scratch_fd, name, name))

    def tool(self, command, seconds=TOOL_SECONDS):
        """(status, output as text); a program that runs out of time is
        ended and reads as status None."""
        status, out, err = release_fs.run(command, seconds, env=self.env, cwd=self.path)
        if not release_fs.end_leftovers():
            raise Refused("the processes %s left could not all be ended" % command[0])
        return status, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")

    def git(self, clone, *words):
        return self.tool(["git", "-C", clone, *words])


def check_files(report, contents, digests):
    """SHA256SUMS lists every file of the folder but itself, by its exact
    name, and each file matches; a file no release holds is named."""
    if "SHA256SUMS" not in contents:
        return report.failure("files", "the release has no SHA256SUMS")
    listed, problems = {}, []
    for number, line in enumerate(contents["SHA256SUMS"].split(b"\n")[:-1], 1):
        match = re.fullmatch(rb"(\\?)([0-9a-f]{64}) [ *](.+)", line)
        if not match:
            problems.append("SHA256SUMS's line %d is not a digest and a name" % number)
            continue
        name = match.group(3)
        if match.group(1):  # sha256sum's escaped form of a name
            name = re.sub(rb"\\(.)", lambda m: b"\n" if m.group(1) == b"n" else m.group(1),
                          name)
        name = os.fsdecode(name)
        if name in listed:
            problems.append("SHA256SUMS lists %s twice" % name)
        if "/" in name or name.startswith(".") or name == "SHA256SUMS":
            problems.append("SHA256SUMS names %s, which is not a file of the release "
                            "folder" % name)
        listed[name] = match.group(2).decode()
    for name in sorted(digests):
        if name != "SHA256SUMS" and name not in listed:
            problems.append("%s is not listed in SHA256SUMS" % name)
    for name, digest in sorted(listed.items()):
        if name in digests and digests[name] is None:
            problems.append("SHA256SUMS lists %s, which is no file of a release, and it is "
                            "not read" % name)
        elif name in digests and digests[name] != digest:
            problems.append("%s does not match SHA256SUMS" % name)
        elif name not in digests and "/" not in name:
            problems.append("SHA256SUMS lists %s, which the folder does not hold" % name)
    if problems:
        return report.failure("files", "; ".join(problems))
    report.passed("files", "the %d files SHA256SUMS lists match it, and it lists every file"
                  % len(listed))


def check_package(report, digests, fields):
    actual, recorded = digests["kelvo.dat"], fields["kelvo.dat-sha256"]
    if actual != recorded:
        report.failure("package", "kelvo.dat is not the package BUILDINFO names: its SHA-256 "
                       "is %s, BUILDINFO's %s" % (actual, recorded))
        return False
    report.passed("package", "kelvo.dat is the package BUILDINFO names (SHA-256 %s)" % actual)
    return True


def default_branch(run, source, clone):
    """The source's default branch, as (shown, ref in the clone), or None
    when it has none. For a clone, it is its upstream's, as the source
    last fetched it (its origin/HEAD and origin/NAME, fetched into the
    clone), whatever the source has checked out or committed locally (a
    contributor's branch, a change merged to try it); for the published
    repository itself, the branch it has checked out."""
    status, said, _ = run.git(source, "symbolic-ref", "-q", "refs/remotes/origin/HEAD")
    said = said.strip()
    if status == 0 and said.startswith("refs/remotes/origin/"):
        name = said[len("refs/remotes/origin/"):]
        fetched = run.git(clone, "fetch", "-q", "--no-tags", "--", source,
                          "+%s:refs/upstream/%s" % (said, name))[0]
        return ("branch origin/" + name, "refs/upstream/" + name) if fetched == 0 else None
    if run.git(source, "remote", "get-url", "origin")[0] == 0:
        return None  # a clone that does not know its upstream's default
    status, said, _ = run.git(source, "symbolic-ref", "-q", "HEAD")
    said = said.strip()
    if status == 0 and said.startswith("refs/heads/"):
        name = said[len("refs/heads/"):]
        return "branch " + name, "refs/remotes/origin/" + name
    return None


def named_refs(run, clone, options):
    """The refs that may hold the commit, each as (shown, ref): those the
    verifier names, or the source's default branch; or a reason none can
    be taken."""
    if not options.ref:
        default = default_branch(run, os.path.abspath(options.source), clone)
        if default is None or run.git(clone, "rev-parse", "-q", "--verify",
                                      default[1] + "^{commit}")[0] != 0:
            return None, "%s has no default branch: name a branch or tag with --ref" \
                % options.source
        return [default], None
    refs = []
    for name in options.ref:
        # heads/NAME or tags/NAME say which; a bare NAME must be only one.
        kinds = [("refs/remotes/origin/", "branch "), ("refs/tags/", "tag ")]
        for prefix, given in (("heads/", kinds[:1]), ("tags/", kinds[1:])):
            if name.startswith(prefix):
                name, kinds = name[len(prefix):], given
        found = [(shown + name, ref + name) for ref, shown in kinds
                 if run.git(clone, "rev-parse", "-q", "--verify",
                            ref + name + "^{commit}")[0] == 0]
        if not found:
            return None, "--ref %s is no branch or tag of %s" % (name, options.source)
        if len(found) > 1:
            return None, "--ref %s is both a branch and a tag of %s: name the one you mean, " \
                "heads/%s or tags/%s" % (name, options.source, name, name)
        refs += found
    return refs, None


def check_source(report, run, options, fields):
    """A clone that brings only what branches and tags reach (--no-local),
    the commit held by a ref that may hold it, and its version. Returns the
    clone, or None when it is not to be built."""
    commit, clone = fields["source-commit"], os.path.join(run.path, "work", "source")
    status, _, said = run.tool(["git", "clone", "-q", "--no-local", "--no-checkout", "--",
                                os.path.abspath(options.source), clone])
    if status != 0:
        return report.failure("source", "%s cannot be cloned: %s" % (
            options.source, (said.strip().splitlines() or ["?"])[-1]))
    refs, problem = named_refs(run, clone, options)
    if problem:
        return report.failure("source", problem + ": commit %s is not built" % commit)
    exists = run.git(clone, "cat-file", "-e", commit + "^{commit}")[0] == 0
    holders = [shown for shown, ref in refs
               if exists and run.git(clone, "merge-base", "--is-ancestor", commit, ref)[0] == 0]
    if not holders:
        named = ", ".join(s for s, _ in refs)
        return report.failure("source", "commit %s is on no branch or tag named (%s) of %s: "
                              "it is not built%s" % (
                                  commit, named, options.source,
                                  "" if options.ref else
                                  "; name the branch or tag that holds it with --ref"))
    _, lists, _ = run.git(clone, "show", commit + ":CMakeLists.txt")
    version = re.search(r"^project\(veltrane VERSION (\S+)", lists, re.M)
    version = version.group(1) if version else "(none)"
    if version != fields["project-version"]:
        return report.failure("source", "BUILDINFO's project-version %s is not commit %s's, "
                              "%s: it is not built" % (fields["project-version"], commit, version))
    status, _, said = run.git(clone, "checkout", "-q", "--detach", commit)
    if status != 0:
        return report.failure("source", "commit %s cannot be checked out: %s" % (
            commit, (said.strip().splitlines() or ["?"])[-1]))
    report.passed("source", "commit %s, version %s, on %s" % (commit, version, ", ".join(holders)))
    return clone


def open_below(dir_fd, relative):
    """The folder at a relative path below a held folder, each step a
    folder and none a link; its O_PATH descriptor, or None."""
    fd = os.dup(dir_fd)
    for name in relative.split("/"):
        try:
            step = os.open(name, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                           dir_fd=fd)
        except OSError:
            os.close(fd)
            return None
        os.close(fd)
        fd = step
    return fd


def built_file(run, folder, name):
    """A file the build wrote, read as any outside file is (no link, no
    FIFO, a plain file of at most an installer's size); (bytes, None) or
    (None, why not)."""
    fd = open_below(run.fd, folder)
    if fd is None:
        return None, "%s was not made as a folder" % folder
    try:
        return release_fs.read_file(fd, name, *RELEASE_FILES["veltrane-setup.exe"],
                                    shown="the build's " + name), None
    except Refused as refusal:
        return None, str(refusal)
    finally:
        os.close(fd)


def rebuild(run, clone):
    """The installer of the clone's commit, bound to the release's package
    (copied into the scratch folder); (bytes, None), or (None, the build's
    last lines)."""
    build = os.path.join(run.path, "work", "build")
    log = []
    for command in (["cmake", "--preset", "win32", "-S", clone, "-B", build,
                     "-DVELTRANE_RELEASE_PACKAGE=" + os.path.join(run.path, "kelvo.dat")],
                    ["cmake", "--build", build, "--target", "veltrane-setup", "-j",
                     str(os.cpu_count() or 1)]):
        status, out, err = run.tool(command, BUILD_SECONDS)
        log += (out + err).splitlines()
        if status is None:
            return None, log[-40:] + ["%s took over %d s and was ended" % (command[1],
                                                                        BUILD_SECONDS)]
        if status != 0:
            return None, log[-40:]
    rebuilt, problem = built_file(run, "work/build", "veltrane-setup.exe")
    return rebuilt, None if rebuilt is not None else [problem]


def unsigned_form(run, exe):
    """The release's installer with its signature taken off by
    osslsigncode, judged by its status alone; None when it cannot be."""
    release_fs.write_file(run.fd, "signed.exe", exe, 0o600)
    status, _, _ = run.tool(["osslsigncode", "remove-signature", "-in",
                             os.path.join(run.path, "signed.exe"), "-out",
                             os.path.join(run.path, "unsigned.exe")])
    if status != 0:
        return None
    unsigned, _ = built_file(run, ".", "unsigned.exe")
    return unsigned


def sections_of(data):
    """(name, file offset, size) of each section, and the offset of the PE
    checksum, read from the PE header."""
    header = int.from_bytes(data[0x3C:0x40], "little")
    count = int.from_bytes(data[header + 6:header + 8], "little")
    optional = int.from_bytes(data[header + 20:header + 22], "little")
    table = header + 24 + optional
    sections = []
    for i in range(count):
        entry = table + 40 * i
        name = data[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
        size = int.from_bytes(data[entry + 16:entry + 20], "little")
        start = int.from_bytes(data[entry + 20:entry + 24], "little")
        sections.append((name, start, size))
    return sections, header + 24 + 64


def differences(one, two):
    """How two builds differ: the count of differing bytes and where."""
    sections, checksum = sections_of(one)
    parts, count, checksum_differs = [], 0, False
    for offset in range(min(len(one), len(two))):
        if one[offset] == two[offset]:
            continue
        if checksum <= offset < checksum + 4:
            checksum_differs = True
            continue
        count += 1
        part = next((name for name, start, size in sections if start <= offset < start + size),
                    "the headers")
        if part not in parts:
            parts.append(part)
    said = "1 byte differs" if count == 1 else "%d bytes differ" % count
    if parts:
        said += ", in " + ", ".join(parts)
    if checksum_differs:
        said += "; the PE checksum, which covers the whole file, differs with them"
    if len(one) != len(two):
        said += "; the sizes differ (%d bytes rebuilt, %d released)" % (len(one), len(two))
    return said


def check_installer(report, run, clone, exe, signed, fields, toolchain):
    """The rebuilt installer against the release's, its signature removed,
    and against BUILDINFO's digest of it."""
    if clone is None:
        return report.failure("installer", "not rebuilt: the source commit was not taken")
    commit = fields["source-commit"]
    released = unsigned_form(run, exe) if signed else None
    what = "veltrane-setup.exe" + (", its signature removed," if released is not None else "")
    if released is None:
        released = exe
    rebuilt, log = rebuild(run, clone)
    if rebuilt is None:
        return report.failure("installer", "the installer of commit %s does not build here"
                              % commit, log)
    if released != rebuilt:
        notes = ["note: %s is %s here, %s in BUILDINFO" % (package, here, recorded)
                 for package, recorded, here in toolchain if here != recorded]
        return report.failure("installer", "%s is not what commit %s builds: %s"
                              % (what, commit, differences(rebuilt, released)), notes)
    rebuilt_sha = hashlib.sha256(rebuilt).hexdigest()
    if rebuilt_sha != fields["unsigned-installer-sha256"]:
        return report.failure("installer", "BUILDINFO's unsigned-installer-sha256 %s is not "
                              "the installer's, %s" % (fields["unsigned-installer-sha256"],
                                                       rebuilt_sha))
    report.passed("installer", "%s is what commit %s builds, bound to kelvo.dat" % (what, commit))


def read_roots(path):
    """The certificates of a PEM file the verifier gave, read as any
    outside file is; a file that holds none is refused."""
    folder, name = os.path.split(os.path.abspath(path))
    fd = os.open(folder, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        roots = authenticode.load_pem_file(release_fs.read_file(
            fd, name, ROOTS_LIMIT, "a file of root certificates", shown=path))
    finally:
        os.close(fd)
    if not roots:
        raise Refused("%s holds no PEM certificate" % path)
    return roots


def stamp_text(stamp, tsa_trust, same_as_ca):
    """The timestamp's part of the signature line, its time once."""
    if stamp is None:
        return "not timestamped"
    text = "timestamped %s by %s" % (stamp["time"].strftime("%b %d %H:%M:%S %Y GMT"),
                                     stamp["by"])
    if stamp["chained"]:
        return text + ("" if same_as_ca else ", chained to %s" % tsa_trust)
    return text + "; the timestamp's issuer was not checked (%s; give --tsa-ca FILE), and " \
                  "the certificates are checked as of now" % stamp["chain_problem"]


def check_signature(exe, options):
    """The one signature: who made it, whether it covers this file, whom it
    chains to, when it was stamped. Returns (whether the installer is
    signed, whether the signer was checked, the report's line as (passed,
    text)), all computed before the build runs."""
    try:
        facts = authenticode.read(exe)
    except authenticode.Unreadable as why:
        return True, False, (False, "the installer's %s" % why)
    if facts is None:
        if options.ca or options.signer:
            return False, False, (False, "the installer is not signed, and a signature was "
                                   "asked for (%s)" % ("--ca" if options.ca else "--signer"))
        return False, False, (True, "none: the installer is not signed")
    if facts["certificate"] is None:
        return True, False, (False, "the signature does not carry its signer's certificate")
    certificate = facts["certificate"]
    fingerprint = authenticode.fingerprint_of(certificate)
    tsa_trust = options.tsa_ca or SYSTEM_CAS
    tsa_roots = read_roots(tsa_trust) if os.path.isfile(tsa_trust) else []
    stamp = authenticode.timestamp(facts, tsa_roots)
    if options.tsa_ca and isinstance(stamp, dict) and not stamp["chained"]:
        # Nothing vouches for a timestamp that chains to no root given:
        # whoever made it chose every byte of it.
        stamp = "it does not chain to %s: %s" % (options.tsa_ca, stamp["chain_problem"])
    same = bool(options.ca and options.tsa_ca and
                os.path.realpath(options.ca) == os.path.realpath(options.tsa_ca))
    who = "signed by %s, certificate SHA-256 %s, %s" % (
        authenticode.subject_of(certificate), fingerprint,
        stamp_text(stamp, tsa_trust, same) if not isinstance(stamp, str) else "a timestamp "
        "that does not verify")
    if facts["signers"] != 1:
        return True, False, (False, "it has %d signers: a release carries one; %s" % (
            facts["signers"], who))
    if facts["nested"]:
        return True, False, (False, "a second signature is nested in it (signed by %s): a "
                              "release carries one; %s" % (
                                  authenticode.shown_list(facts["nested"]), who))
    anchors = read_roots(options.ca) if options.ca else None
    now = datetime.datetime.utcnow()
    try:
        failed, chain = authenticode.check(exe, facts, stamp, anchors, now)
    except authenticode.Unreadable as why:
        failed, chain = ("signer", "the signature cannot be read: %s" % why), None
    if failed:
        stage, problem = failed
        if stage == "chain" and options.ca:
            problem = "it does not chain to %s: %s" % (options.ca, problem)
        return True, False, (False, "%s; %s" % (problem, who))
    if options.signer and fingerprint.replace(":", "") != options.signer:
        return True, False, (False, "not the signer given (%s); %s" % (options.signer, who))
    if options.ca:
        trust = "chained to %s%s" % (options.ca, ", as its timestamp is" if same and stamp
                                     and stamp["chained"] else "")
        if options.signer:
            trust += ", and its certificate is the one given"
        else:
            trust += ": any code-signing certificate %s issued passes; give --signer %s to " \
                     "pin the publisher" % (options.ca, fingerprint)
    else:
        trust = "checked against the certificates it carries, up to %s; the chain was not " \
                "checked (give --ca FILE)" % authenticode.subject_of(chain[-1])
        if options.signer:
            trust = "its certificate is the one given; " + trust
    return True, bool(options.ca or options.signer), (True, "%s; %s" % (who, trust))


def check_extra_data(exe):
    """The certificate table holds the signature and its padding to 8
    bytes, zeros, and nothing follows it; (passed, text)."""
    offset, size = authenticode.certificate_table(exe)
    problems = []
    try:
        length = int.from_bytes(exe[offset:offset + 4], "little")
        blob = exe[offset + 8:offset + length]
        if blob[1] & 0x80:  # the DER length of the signature, a SEQUENCE
            count = blob[1] & 0x7F
            der = 2 + count + int.from_bytes(blob[2:2 + count], "big")
        else:
            der = 2 + blob[1]
    except IndexError:
        return False, "the certificate table cannot be read"
    if offset + size != len(exe):
        problems.append("%d bytes follow the certificate table" % (len(exe) - offset - size))
    if length > size:
        problems.append("its entry claims %d bytes of a %d-byte table" % (length, size))
    tail = exe[offset + 8 + der:offset + size]
    if len(tail) >= 8:
        problems.append("the certificate table holds %d bytes past the signature and its "
                        "padding" % len(tail))
    elif tail.strip(b"\0"):
        problems.append("the signature's padding is not zeros")
    if problems:
        return False, "; ".join(problems)
    return True, "none: the certificate table holds the signature and its padding only"


def toolchain_here(run, toolchain):
    """(package, BUILDINFO's version, this machine's) for each toolchain
    package."""
    here = []
    for package, recorded in toolchain:
        recorded = recorded if len(recorded) <= 100 else recorded[:100] + "..."
        if not re.fullmatch(r"[a-z0-9][a-z0-9+.-]{0,99}(:[a-z0-9]+)?", package):
            here.append((package, recorded, "not a package's name"))
            continue
        status, version, _ = run.tool(["dpkg-query", "-W", "-f=${Version}", "--", package])
        here.append((package, recorded, version if status == 0 else "not installed"))
    return here


def verify(options, run):
    """Every check, in the report's order; the run's exit status."""
    release = os.path.abspath(options.release)
    contents, digests = read_release(release, run.fd)
    fields, toolchain = read_buildinfo(contents["BUILDINFO"])
    toolchain = toolchain_here(run, toolchain)
    exe = contents["veltrane-setup.exe"]
    # The signature is judged before anything is built, from the bytes
    # read, and told in its place below.
    signed, publisher_checked, signature = check_signature(exe, options)
    extra = check_extra_data(exe) if signed and authenticode.certificate_table(exe) else None
    report = Report()
    check_files(report, contents, digests)
    package_ok = check_package(report, digests, fields)
    clone = check_source(report, run, options, fields)
    if not package_ok:
        report.failure("installer", "not rebuilt: kelvo.dat is not the package it was "
                       "built for (see package)")
    else:
        check_installer(report, run, clone, exe, signed, fields, toolchain)
    (report.passed if signature[0] else report.failure)("signature", signature[1])
    if extra is not None:
        (report.passed if extra[0] else report.failure)("extra data", extra[1])
    for package, recorded, here in toolchain:
        if here != recorded:
            say("note: %s is %s here, %s in BUILDINFO" % (package, here, recorded))
    commit = fields["source-commit"]
    if report.failed:
        say("NOT VERIFIED: %s failed %s" % (release, ", ".join(report.failed)), sys.stderr)
        return 1
    if not signed:
        say("every check passed, but the installer is not signed: %s is the release of "
            "commit %s, and nothing in it says who published it; a release made with the "
            "publisher's key is checked with --ca FILE or --signer FINGERPRINT"
            % (release, commit))
        return PUBLISHER_NOT_CHECKED
    if not publisher_checked:
        say("every check passed, but the publisher was not checked: %s is the release of "
            "commit %s as signed by a certificate nobody named; give --ca FILE or --signer "
            "FINGERPRINT to check who signed it" % (release, commit))
        return PUBLISHER_NOT_CHECKED
    say("verified: %s is the release of commit %s, every check passed" % (release, commit))
    return 0


def scratch_parent():
    """TMPDIR (or /tmp), walked by the user-or-root rule; its O_PATH
    descriptor and the path walked, the links on it followed."""
    parent = os.environ.get("TMPDIR") or "/tmp"
    fd, walked, missing = release_fs.walk(parent, "the temporary folder %s" % parent)
    if missing:
        os.close(fd)
        raise Refused("the temporary folder %s does not exist" % parent)
    return fd, walked


def scratch_path(parent_path, scratch_fd, name):
    """The path the programs are given for the scratch folder: the one
    walked, and it must lead to the folder this run made and holds."""
    path = os.path.join(parent_path, name)
    held, named = os.fstat(scratch_fd), os.stat(path, follow_symlinks=False)
    if (held.st_dev, held.st_ino) != (named.st_dev, named.st_ino):
        raise Refused("%s is not the scratch folder this run made" % path)
    return path


def main(argv):
    if not {"--help", "-h"} & set(argv):
        refuse_shared_users()  # before anything is read
    options = read_options(argv)
    release_fs.private_umask()
    release_fs.become_subreaper()
    status, parent, name = 1, None, None
    try:
        release_fs.end_on_signals()
        parent, parent_path = scratch_parent()
        with release_fs.signals_held():
            scratch_fd, name = release_fs.private_folder(parent, "verify-release-")
        run = Run(scratch_fd, scratch_path(parent_path, scratch_fd, name))
        status = verify(options, run)
    except Refused as refusal:
        say("%s: %s" % (ME, refusal), sys.stderr)
        status = 1
    except release_fs.Interrupted as interrupted:
        status = interrupted.status
    finally:
        # Whatever ends the run; a signal taken as it begins (the first
        # only raises) starts it again.
        while True:
            try:
                release_fs.hold_signals()
                release_fs.end_leftovers()
                if name is not None:
                    left = release_fs.remove_tree(parent, name)
                    if left:
                        say("%s: the scratch folder could not be removed whole: %s" % (
                            ME, "; ".join("%s: %s" % item for item in left[:3])), sys.stderr)
                break
            except release_fs.Interrupted as interrupted:
                status = interrupted.status
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
