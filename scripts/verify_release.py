#!/usr/bin/python3
"""verify-release: checks a release folder, trusting nothing in it until it
is checked, and says what it checked, a line each, in this order:

  files      every file SHA256SUMS lists matches, and it lists every file;
  package    kelvo.dat is the package BUILDINFO names;
  source     the commit BUILDINFO names is held by a branch or tag the
             verifier names (--ref; by default the source's default branch
             and its tags), and its CMakeLists.txt has BUILDINFO's version;
  installer  rebuilt from that commit, in a clone of its own, bound to
             kelvo.dat, it is the release's installer with its signature
             removed, and BUILDINFO's unsigned-installer-sha256;
  signature  one signature, whose digest is the file's, checked against
             --ca (or, without it, against the certificates it carries, and
             it says so), with its signer, the certificate's SHA-256
             fingerprint (compared with --signer when given) and the
             timestamp, whose chain is checked against --tsa-ca or the
             system's CA certificates;
  extra data the certificate table holds the signature and its padding to
             8 bytes, and nothing follows it.

Then one verdict line. Exit status: 0 verified (every check passed and the
signer was checked, by --ca or --signer); 1 a check failed, or the folder
cannot be read as a release; 2 a wrong command line; 3 every check passed,
but the publisher was not checked (neither --ca nor --signer, or an
unsigned installer).

The release folder is input: before anything of it is read, every entry is
looked at without following links, and anything but a plain file is
refused. Each file is then read once, through a descriptor opened without
following a link and without waiting on a FIFO, into a private scratch
folder, and every check reads those copies. Every name and text that comes
from the folder is shown with its control characters escaped (\\xNN).

Run by Debian's own Python (/usr/bin/python3), for python3-asn1crypto and
python3-cryptography.
"""

import argparse
import hashlib
import os
import pwd
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

from asn1crypto import cms, core, parser, tsp
from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

ME = "verify-release"
SOURCE_DEFAULT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SYSTEM_CAS = "/etc/ssl/certs/ca-certificates.crt"
# The files a release folder must hold; SHA256SUMS is the files check's.
REQUIRED_FILES = ("kelvo.dat", "veltrane-setup.exe", "BUILDINFO")
# BUILDINFO's fields; "package NAME" lines are toolchain notes.
BUILDINFO_FIELDS = ("project-version", "source-commit", "kelvo.dat-sha256",
                    "unsigned-installer-sha256")
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
COUNTERSIGNATURE = "1.2.840.113549.1.9.6"
# Status of a run whose checks all passed but that checked no publisher.
PUBLISHER_NOT_CHECKED = 3
# The unprivileged user a run as root builds as.
BUILD_USER = "nobody"
BUILD_SECONDS = 1800
TOOL_SECONDS = 300

USAGE = """\
usage: scripts/verify-release.sh [OPTIONS] RELEASE
  RELEASE              a folder made by scripts/make-release.sh
  --ca FILE            the publisher's root certificate (PEM): the signature must
                       chain to it. Without it the signature is checked against
                       the certificates it carries, and the chain is not checked
  --signer FINGERPRINT the signer's certificate, by its SHA-256 fingerprint as
                       openssl x509 -noout -fingerprint -sha256 prints it
                       (colons and letter case optional)
  --tsa-ca FILE        the timestamp authority's root certificates (PEM); default:
                       the system's CA certificates (%s)
  --ref REF            a branch or tag of the source that must hold the release's
                       commit (more than once: any of them); default: the source's
                       default branch and its tags
  --source GIT-CHECKOUT  the repository to take the commit from (default: the
                       one this script is in)
  --help               this text
Options may come before or after the folder.
Exit status: 0 verified; 1 a check failed; 2 a wrong command line; 3 every
check passed but the publisher was not checked (no --ca or --signer, or an
unsigned installer). Run as root, the installer is built as the user %s.
""" % (SYSTEM_CAS, BUILD_USER)


def escaped(text):
    """Text as it is safe to show on a terminal: every control character,
    and every byte that is not UTF-8, as \\xNN."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    out = []
    for c in text:
        code = ord(c)
        if 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8
            out.append("\\x%02x" % (code - 0xDC00))
        elif code < 0x20 or 0x7F <= code < 0xA0 or c == "\\":
            out.append("\\x%02x" % code)
        else:
            out.append(c)
    return "".join(out)


def say(line, stream=sys.stdout):
    print(escaped(line), file=stream, flush=True)


def fatal(message):
    """The folder cannot be read as a release: one line, status 1."""
    say("%s: %s" % (ME, message), sys.stderr)
    sys.exit(1)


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
        digits = options.signer.replace(":", "").upper()
        if not re.fullmatch(r"[0-9A-F]{64}", digits):
            parser.error("--signer %s: not a SHA-256 fingerprint (64 hexadecimal digits, "
                         "colons optional)" % options.signer)
        options.signer = digits
    return options


def kind_of(mode):
    for test, kind in ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISFIFO, "a FIFO"),
                       (stat.S_ISDIR, "a folder"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device")):
        if test(mode):
            return kind
    return "not a plain file"


def copy_folder(release, scratch):
    """Every file of the release folder, copied into scratch/release and
    hashed as it is read; anything but a plain file ends the run before any
    file is read. Returns (the copies' folder, {name: SHA-256}), names as
    bytes."""
    try:
        folder = os.open(release, os.O_RDONLY | os.O_DIRECTORY)
    except OSError as error:
        fatal("%s: %s" % (release, error.strerror))
    names = sorted(os.fsencode(entry) for entry in os.listdir(folder))
    for name in names:
        mode = os.stat(name, dir_fd=folder, follow_symlinks=False).st_mode
        if not stat.S_ISREG(mode):
            fatal("%s holds %s, which is %s: a release holds plain files only, and it is "
                  "not read" % (release, os.fsdecode(name), kind_of(mode)))
    copies = os.path.join(scratch, "release")
    os.mkdir(copies, 0o700)
    digests = {}
    for name in names:
        try:
            source = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=folder)
        except OSError as error:
            fatal("%s: %s" % (os.fsdecode(name), error.strerror))
        with os.fdopen(source, "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                fatal("%s was replaced while it was read: it is not a plain file now"
                      % os.fsdecode(name))
            digest = hashlib.sha256()
            with open(os.path.join(os.fsencode(copies), name), "wb") as out:
                while True:
                    block = f.read(1 << 20)
                    if not block:
                        break
                    digest.update(block)
                    out.write(block)
        digests[name] = digest.hexdigest()
    os.close(folder)
    for needed in REQUIRED_FILES:
        if needed.encode() not in digests:
            fatal("%s has no %s: not a release folder" % (release, needed))
    return copies, digests


def read_buildinfo(path):
    """BUILDINFO's fields and toolchain notes. A field with a control
    character, an unknown or repeated field, or a missing one ends the run:
    nothing of it is shown or used."""
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    fields, toolchain = {}, []
    for number, line in enumerate(lines, 1):
        name = line.split(b":", 1)[0]
        if re.search(rb"[\x00-\x1f\x7f]", line):
            shown = ("%r" % name.decode("ascii", "replace")) if not re.search(
                rb"[\x00-\x1f\x7f]", name) else "on line %d" % number
            fatal("BUILDINFO's field %s holds a control character: the release cannot be "
                  "trusted" % shown)
        text = line.decode("utf-8", "replace")
        match = re.fullmatch(r"([^:]+): (.*)", text)
        if not match:
            fatal("BUILDINFO's line %d is not a field ('name: value')" % number)
        key, value = match.groups()
        if key.startswith("package "):
            toolchain.append((key[len("package "):], value))
        elif key not in BUILDINFO_FIELDS:
            fatal("BUILDINFO has a field %r, which no release has" % key)
        elif key in fields:
            fatal("BUILDINFO has the field %r twice" % key)
        else:
            fields[key] = value
    for key in BUILDINFO_FIELDS:
        if key not in fields:
            fatal("BUILDINFO has no field %r" % key)
    if not re.fullmatch(r"[0-9a-f]{40}", fields["source-commit"]):
        fatal("BUILDINFO's source-commit %r is not a commit" % fields["source-commit"])
    return fields, toolchain


def run(command, timeout=TOOL_SECONDS, **kwargs):
    """A tool, bounded in time, its output as text; a tool that runs out of
    time is ended and reads as a failure."""
    try:
        return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL, errors="replace", **kwargs)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(command, 124, "", "%s took over %d s and was ended"
                                           % (command[0], timeout))


class Report:
    """The lines of the report, and which checks failed."""
    def __init__(self):
        self.failed = []

    def passed(self, check, text):
        say("ok      %s: %s" % (check, text))

    def failure(self, check, text, details=()):
        say("FAILED  %s: %s" % (check, text))
        for line in details:
            say("    " + line)
        self.failed.append(check)


def check_files(report, copies, digests):
    """SHA256SUMS lists every file of the folder but itself, by its exact
    name, and each file matches."""
    if b"SHA256SUMS" not in digests:
        return report.failure("files", "the release has no SHA256SUMS")
    listed, problems = {}, []
    with open(os.path.join(copies, "SHA256SUMS"), "rb") as f:
        for number, line in enumerate(f.read().split(b"\n")[:-1], 1):
            match = re.fullmatch(rb"(\\?)([0-9a-f]{64}) [ *](.+)", line)
            if not match:
                problems.append("SHA256SUMS's line %d is not a digest and a name" % number)
                continue
            name = match.group(3)
            if match.group(1):  # sha256sum's escaped form of a name
                name = re.sub(rb"\\(.)", lambda m: b"\n" if m.group(1) == b"n" else m.group(1),
                              name)
            if b"/" in name or name.startswith(b".") or name == b"SHA256SUMS":
                problems.append("SHA256SUMS names %s, which is not a file of the release "
                                "folder" % os.fsdecode(name))
            listed[name] = match.group(2).decode()
    for name in sorted(digests):
        if name != b"SHA256SUMS" and name not in listed:
            problems.append("%s is not listed in SHA256SUMS" % os.fsdecode(name))
    for name, digest in sorted(listed.items()):
        if name in digests and digests[name] != digest:
            problems.append("%s does not match SHA256SUMS" % os.fsdecode(name))
        elif name not in digests and b"/" not in name:
            problems.append("SHA256SUMS lists %s, which the folder does not hold"
                            % os.fsdecode(name))
    if problems:
        return report.failure("files", "; ".join(problems))
    report.passed("files", "the %d files SHA256SUMS lists match it, and it lists every file"
                  % len(listed))


def check_package(report, digests, fields):
    actual, recorded = digests[b"kelvo.dat"], fields["kelvo.dat-sha256"]
    if actual != recorded:
        report.failure("package", "kelvo.dat is not the package BUILDINFO names: its SHA-256 "
                       "is %s, BUILDINFO's %s" % (actual, recorded))
        return False
    report.passed("package", "kelvo.dat is the package BUILDINFO names (SHA-256 %s)" % actual)
    return True


def git(clone, *words):
    return run(["git", "-C", clone, *words])


def named_refs(clone, options):
    """The refs the verifier names, each as (shown, ref), or a reason none
    can be taken."""
    if options.ref:
        refs = []
        for name in options.ref:
            for ref, shown in (("refs/remotes/origin/" + name, "branch " + name),
                               ("refs/tags/" + name, "tag " + name)):
                if git(clone, "rev-parse", "-q", "--verify", ref + "^{commit}").returncode == 0:
                    refs.append((shown, ref))
                    break
            else:
                return None, "--ref %s is no branch or tag of %s" % (name, options.source)
        return refs, None
    head = git(clone, "symbolic-ref", "-q", "refs/remotes/origin/HEAD").stdout.strip()
    if not head:
        return None, "%s has no default branch: name a branch or tag with --ref" % options.source
    refs = [("branch " + head[len("refs/remotes/origin/"):], head)]
    tags = git(clone, "for-each-ref", "--format=%(refname)", "refs/tags").stdout.split()
    return refs + [("tag " + tag[len("refs/tags/"):], tag) for tag in tags], None


def check_source(report, scratch, options, fields):
    """A clone that brings only what branches and tags reach (--no-local),
    the commit held by a ref the verifier named, and its version. Returns
    the clone, or None when it is not to be built."""
    commit, clone = fields["source-commit"], os.path.join(scratch, "work", "source")
    said = run(["git", "clone", "-q", "--no-local", "--no-checkout", "--", options.source,
                clone])
    if said.returncode != 0:
        return report.failure("source", "%s cannot be cloned: %s" % (
            options.source, (said.stderr.strip().splitlines() or ["?"])[-1]))
    refs, problem = named_refs(clone, options)
    if problem:
        return report.failure("source", problem + ": commit %s is not built" % commit)
    exists = git(clone, "cat-file", "-e", commit + "^{commit}").returncode == 0
    holders = [shown for shown, ref in refs
               if exists and git(clone, "merge-base", "--is-ancestor", commit, ref).returncode == 0]
    if not holders:
        return report.failure("source", "commit %s is on no branch or tag named (%s) of %s: "
                              "it is not built" % (commit, ", ".join(s for s, _ in refs[:5]) +
                                                   (", ..." if len(refs) > 5 else ""),
                                                   options.source))
    lists = git(clone, "show", commit + ":CMakeLists.txt").stdout
    version = re.search(r"^project\(veltrane VERSION (\S+)", lists, re.M)
    version = version.group(1) if version else "(none)"
    if version != fields["project-version"]:
        return report.failure("source", "BUILDINFO's project-version %s is not commit %s's, "
                              "%s: it is not built" % (fields["project-version"], commit, version))
    said = git(clone, "checkout", "-q", "--detach", commit)
    if said.returncode != 0:
        return report.failure("source", "commit %s cannot be checked out: %s" % (
            commit, (said.stderr.strip().splitlines() or ["?"])[-1]))
    report.passed("source", "commit %s, version %s, on %s" % (commit, version, ", ".join(holders)))
    return clone


def as_builder(work):
    """The command prefix and environment a build runs with: as root, the
    unprivileged BUILD_USER, owning the work folder, with a home of its own
    there; otherwise the caller, with the same fresh home."""
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    env = {"HOME": home, "PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8"}
    if os.geteuid() != 0:
        return [], env
    user = pwd.getpwnam(BUILD_USER)
    for top, folders, files in os.walk(work):
        for name in [top] + [os.path.join(top, f) for f in folders + files]:
            os.lchown(name, user.pw_uid, user.pw_gid)
    return ["setpriv", "--reuid", str(user.pw_uid), "--regid", str(user.pw_gid),
            "--clear-groups", "--no-new-privs", "--pdeathsig", "TERM", "--"], env


def rebuild(scratch, clone, copies):
    """The installer of the clone's commit, bound to the release's package;
    (path, None), or (None, the build's last lines)."""
    work = os.path.join(scratch, "work")
    shutil.copyfile(os.path.join(copies, "kelvo.dat"), os.path.join(work, "kelvo.dat"))
    prefix, env = as_builder(work)
    build = os.path.join(work, "build")
    log = []
    for command in (["cmake", "--preset", "win32", "-S", clone, "-B", build,
                     "-DVELTRANE_RELEASE_PACKAGE=" + os.path.join(work, "kelvo.dat")],
                    ["cmake", "--build", build, "--target", "veltrane-setup", "-j",
                     str(os.cpu_count() or 1)]):
        said = run(prefix + command, timeout=BUILD_SECONDS, env=env)
        log += (said.stdout + said.stderr).splitlines()
        if said.returncode != 0:
            return None, log[-40:]
    return os.path.join(build, "veltrane-setup.exe"), None


def sections_of(path):
    """(name, file offset, size) of each section, read from the PE header."""
    with open(path, "rb") as f:
        data = f.read(4096)
    header = struct.unpack_from("<I", data, 0x3C)[0]
    count, optional = struct.unpack_from("<H12xH", data, header + 6)
    table = header + 24 + optional
    sections = []
    for i in range(count):
        entry = table + 40 * i
        name = data[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
        size, start = struct.unpack_from("<II", data, entry + 16)
        sections.append((name, start, size))
    return sections, header + 24 + 64


def differences(rebuilt, released):
    """How two builds differ: the count of differing bytes and where."""
    with open(rebuilt, "rb") as a, open(released, "rb") as b:
        one, two = a.read(), b.read()
    sections, checksum = sections_of(rebuilt)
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


def check_installer(report, scratch, clone, copies, fields, signature, toolchain):
    """The rebuilt installer against the release's, its signature removed,
    and against BUILDINFO's digest of it."""
    if clone is None:
        return report.failure("installer", "not rebuilt: the source commit was not taken")
    commit = fields["source-commit"]
    released = os.path.join(scratch, "released.exe")
    exe = os.path.join(copies, "veltrane-setup.exe")
    removed = signature is not None and run(
        ["osslsigncode", "remove-signature", "-in", exe, "-out", released]).returncode == 0
    if not removed:
        shutil.copyfile(exe, released)
    rebuilt, log = rebuild(scratch, clone, copies)
    if rebuilt is None:
        return report.failure("installer", "the installer of commit %s does not build here"
                              % commit, log)
    what = "veltrane-setup.exe" + (", its signature removed," if removed else "")
    with open(rebuilt, "rb") as f:
        rebuilt_bytes = f.read()
    rebuilt_sha = hashlib.sha256(rebuilt_bytes).hexdigest()
    with open(released, "rb") as f:
        same = f.read() == rebuilt_bytes
    if not same:
        notes = ["note: %s is %s here, %s in BUILDINFO" % (package, here, recorded)
                 for package, recorded, here in toolchain if here != recorded]
        return report.failure("installer", "%s is not what commit %s builds: %s"
                              % (what, commit, differences(rebuilt, released)), notes)
    if rebuilt_sha != fields["unsigned-installer-sha256"]:
        return report.failure("installer", "BUILDINFO's unsigned-installer-sha256 %s is not "
                              "the installer's, %s" % (fields["unsigned-installer-sha256"],
                                                       rebuilt_sha))
    report.passed("installer", "%s is what commit %s builds, bound to kelvo.dat" % (what, commit))


def certificate_table(data):
    """(offset, size) of the certificate table, or None for an unsigned file."""
    try:
        header = struct.unpack_from("<I", data, 0x3C)[0]
        magic = struct.unpack_from("<H", data, header + 24)[0]
        directories = header + 24 + (112 if magic == 0x20B else 96)
        offset, size = struct.unpack_from("<II", data, directories + 4 * 8)
    except struct.error:
        return None
    return (offset, size) if size else None


def subject_of(certificate):
    return "/" + "/".join(part.rfc4514_string() for part in
                          x509.load_der_x509_certificate(certificate.dump()).subject)


def fingerprint_of(certificate):
    return ":".join("%02X" % b for b in hashlib.sha256(certificate.dump()).digest())


def unsigned_attributes(signer):
    """(OID, DER of one value) for each value of the signer's unsigned
    attributes: nested signatures and timestamps, each loaded on its own
    (asn1crypto's own definition of them does not read a nested Authenticode
    signature)."""
    found = []
    attributes = signer["unsigned_attrs"]
    for attribute in [] if isinstance(attributes, core.Void) else attributes:
        values = core.Sequence.load(attribute.dump())[1].contents
        position = 0
        while position < len(values):
            _, _, _, header, content, _ = parser.parse(values, position)
            end = position + len(header) + len(content)
            found.append((attribute["type"].dotted, values[position:end]))
            position = end
    return found


def signer_subject(signed):
    """The subject of a SignedData's signer, from the certificates it carries."""
    sid = signed["signer_infos"][0]["sid"].chosen
    own = [c.chosen for c in signed["certificates"] if c.name == "certificate" and
           c.chosen.serial_number == sid["serial_number"].native]
    return subject_of(own[0]) if own else None


def read_signature(exe):
    """What the signature says of itself: its signer's certificate, the
    certificates it carries, its nested signatures' signers, its timestamp
    (time, the TSA's subject), and the parts needed to check it. None for an
    unsigned file; a string for one that cannot be read."""
    with open(exe, "rb") as f:
        data = f.read()
    table = certificate_table(data)
    if table is None:
        return None
    offset, size = table
    try:
        length = struct.unpack_from("<I", data, offset)[0]
        info = cms.ContentInfo.load(data[offset + 8:offset + length], strict=False)
        signed = info["content"]
        signers = signed["signer_infos"]
        signer = signers[0]
        certificates = [c.chosen for c in signed["certificates"] if c.name == "certificate"]
        sid = signer["sid"].chosen
        own = [c for c in certificates if c.issuer == sid["issuer"] and
               c.serial_number == sid["serial_number"].native]
        facts = {"signers": len(signers), "certificates": certificates,
                 "certificate": own[0] if own else None, "signer_info": signer,
                 "content": signed["encap_content_info"]["content"].contents,
                 "nested": [], "stamp": None, "stamped_by": None}
        for kind, value in unsigned_attributes(signer):
            if kind == NESTED_SIGNATURE:
                inner = cms.ContentInfo.load(value)["content"]
                facts["nested"].append(signer_subject(inner) or "(no subject)")
            elif kind == RFC3161_TIMESTAMP:
                stamped = cms.ContentInfo.load(value)["content"]
                token = tsp.TSTInfo.load(stamped["encap_content_info"]["content"].parsed.dump())
                facts["stamp"] = token["gen_time"].native
                facts["stamped_by"] = signer_subject(stamped)
            elif kind == COUNTERSIGNATURE:
                countersigner = cms.SignerInfo.load(value)
                times = [a["values"][0].native for a in countersigner["signed_attrs"]
                         if a["type"].native == "signing_time"]
                facts["stamp"] = times[0] if times else None
        return facts
    except (ValueError, KeyError, IndexError, TypeError, struct.error) as error:
        return "its signature cannot be read (%s)" % error


def signed_by(data, signature, algorithm, issuer):
    """Whether issuer's public key made signature over data."""
    key = x509.load_der_x509_certificate(issuer.dump()).public_key()
    digest = {"sha1": hashes.SHA1, "sha256": hashes.SHA256, "sha384": hashes.SHA384,
              "sha512": hashes.SHA512}.get(algorithm)
    if digest is None:
        return False
    try:
        if isinstance(key, rsa.RSAPublicKey):
            key.verify(signature, data, padding.PKCS1v15(), digest())
        elif isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(signature, data, ec.ECDSA(digest()))
        else:
            return False
    except InvalidSignature:
        return False
    return True


def carried_chain(facts):
    """The signer's certificate and those above it that the signature
    carries, each signed by the next; (chain, None) or (None, why not)."""
    chain = [facts["certificate"]]
    while chain[-1].issuer != chain[-1].subject:
        above = [c for c in facts["certificates"] if c.subject == chain[-1].issuer and
                 c not in chain]
        if not above:
            break
        chain.append(above[0])
    for child, parent in zip(chain, chain[1:] + chain[-1:]):
        if child is chain[-1] and child.issuer != child.subject:
            break  # the top, issued by a certificate the signature does not carry
        if not signed_by(child["tbs_certificate"].dump(), child["signature_value"].native,
                         child["signature_algorithm"].hash_algo, parent):
            return None, "%s is not signed by %s" % (subject_of(child), subject_of(parent))
    return chain, None


def signer_signed(facts):
    """Whether the signer's key signed the attributes, and the attributes'
    digest is the signed content's."""
    signer = facts["signer_info"]
    algorithm = signer["digest_algorithm"]["algorithm"].native
    attributes = signer["signed_attrs"]
    digests = [a["values"][0].native for a in attributes if a["type"].native == "message_digest"]
    content = hashlib.new(algorithm, facts["content"]).digest()
    if not digests or digests[0] != content:
        return False
    data = b"\x31" + attributes.dump()[1:]  # signed as a SET, stored with the [0] tag
    return signed_by(data, signer["signature"].native, algorithm, facts["certificate"])


def osslsigncode_verify(exe, ca, tsa_ca):
    """osslsigncode's own view of the main signature: (file digest matches,
    signature ok, timestamp ok, lines of its errors)."""
    command = ["osslsigncode", "verify", "-in", exe, "-index", "0", "-ignore-cdp"]
    if ca:
        command += ["-CAfile", ca]
    if tsa_ca:
        command += ["-TSA-CAfile", tsa_ca]
    said = run(command, timeout=120)
    text = said.stdout + said.stderr
    current = re.search(r"^Current message digest\s*: (\S+)", text, re.M)
    calculated = re.search(r"^Calculated message digest\s*: (\S+)", text, re.M)
    digest_ok = bool(current and calculated and current.group(1) == calculated.group(1))
    ok = re.search(r"^Signature verification: ok$", text, re.M) is not None
    stamp_ok = re.search(r"^Timestamp Server Signature verification: ok$", text, re.M) is not None
    errors = [line.strip() for line in text.splitlines()
              if re.search(r"error|failed|unable|mismatch", line, re.I)][:5]
    return digest_ok, ok, stamp_ok, errors


def stamp_text(facts, stamp_ok, tsa_trust):
    """The timestamp's part of the signature line, its time once."""
    if facts["stamp"] is None:
        return "not timestamped"
    text = "timestamped %s" % facts["stamp"].strftime("%b %d %H:%M:%S %Y GMT")
    if facts["stamped_by"]:
        text += " by %s" % facts["stamped_by"]
    if stamp_ok:
        return text + ", chained to %s" % tsa_trust
    return text + "; the timestamp's issuer was not checked (it chains to nothing in %s; " \
                  "give --tsa-ca FILE)" % tsa_trust


def check_signature(report, exe, facts, options):
    """The one signature: who made it, whether it covers this file, whom it
    chains to, when it was stamped. Returns whether the signer was checked."""
    if facts is None:
        if options.ca or options.signer:
            report.failure("signature", "the installer is not signed")
        else:
            report.passed("signature", "none: the installer is not signed")
        return False
    if isinstance(facts, str) or facts["certificate"] is None:
        report.failure("signature", facts if isinstance(facts, str) else
                       "the signature does not carry its signer's certificate")
        return False
    fingerprint = fingerprint_of(facts["certificate"])
    tsa_trust = options.tsa_ca or SYSTEM_CAS
    digest_ok, ca_ok, stamp_ok, errors = osslsigncode_verify(
        exe, options.ca, tsa_trust if os.path.isfile(tsa_trust) else None)
    who = "signed by %s, certificate SHA-256 %s, %s" % (
        subject_of(facts["certificate"]), fingerprint, stamp_text(facts, stamp_ok, tsa_trust))
    if facts["signers"] != 1 or facts["nested"]:
        report.failure("signature", "%s; a second signature is nested in it (signed by %s): "
                       "a release carries one" % (who, ", ".join(facts["nested"]) or
                                                  "a second signer"))
        return False
    if not digest_ok:
        report.failure("signature", "the installer was changed after it was signed: its digest "
                       "is not the one the signature covers (%s)" % who)
        return False
    if not signer_signed(facts):
        report.failure("signature", "the signature does not verify with its own certificate "
                       "(%s)" % who)
        return False
    if options.ca:
        if not ca_ok:
            report.failure("signature", "it does not chain to %s (%s)" % (options.ca, who), errors)
            return False
        trust = "chained to %s" % options.ca
    else:
        chain, problem = carried_chain(facts)
        if chain is None:
            report.failure("signature", "%s (%s)" % (problem, who))
            return False
        trust = "checked against the certificates it carries, up to %s; the chain was not " \
                "checked (give --ca FILE)" % subject_of(chain[-1])
    if options.signer and fingerprint.replace(":", "") != options.signer:
        report.failure("signature", "%s, not the signer given (%s)" % (who, options.signer))
        return False
    report.passed("signature", "%s; %s" % (who, trust))
    return bool(options.ca or options.signer)


def check_extra_data(report, exe):
    """The certificate table holds the signature and its padding to 8
    bytes, zeros, and nothing follows it."""
    with open(exe, "rb") as f:
        data = f.read()
    offset, size = certificate_table(data)
    problems = []
    try:
        length = struct.unpack_from("<I", data, offset)[0]
        blob = data[offset + 8:offset + length]
        if blob[1] & 0x80:  # the DER length of the signature, a SEQUENCE
            count = blob[1] & 0x7F
            der = 2 + count + int.from_bytes(blob[2:2 + count], "big")
        else:
            der = 2 + blob[1]
    except (struct.error, IndexError):
        return report.failure("extra data", "the certificate table cannot be read")
    if offset + size != len(data):
        problems.append("%d bytes follow the certificate table" % (len(data) - offset - size))
    if length > size:
        problems.append("its entry claims %d bytes of a %d-byte table" % (length, size))
    tail = data[offset + 8 + der:offset + size]
    if len(tail) >= 8:
        problems.append("the certificate table holds %d bytes past the signature and its "
                        "padding" % len(tail))
    elif tail.strip(b"\0"):
        problems.append("the signature's padding is not zeros")
    if problems:
        return report.failure("extra data", "; ".join(problems))
    report.passed("extra data", "none: the certificate table holds the signature and its "
                  "padding only")


def toolchain_here(toolchain):
    """(package, BUILDINFO's version, this machine's) for each toolchain
    package."""
    here = []
    for package, recorded in toolchain:
        said = run(["dpkg-query", "-W", "-f=${Version}", package])
        here.append((package, recorded, said.stdout if said.returncode == 0 else "not installed"))
    return here


def main(argv):
    options = read_options(argv)
    release = os.path.abspath(options.release)
    with tempfile.TemporaryDirectory(prefix="verify-release-") as scratch:
        os.chmod(scratch, 0o711)  # the builder enters its own folder in it
        copies, digests = copy_folder(release, scratch)
        fields, toolchain = read_buildinfo(os.path.join(copies, "BUILDINFO"))
        toolchain = toolchain_here(toolchain)
        exe = os.path.join(copies, "veltrane-setup.exe")
        facts = read_signature(exe)
        os.mkdir(os.path.join(scratch, "work"), 0o700)
        report = Report()
        check_files(report, copies, digests)
        package_ok = check_package(report, digests, fields)
        clone = check_source(report, scratch, options, fields)
        if not package_ok:
            report.failure("installer", "not rebuilt: kelvo.dat is not the package it was "
                           "built for (see package)")
        else:
            check_installer(report, scratch, clone, copies, fields, facts, toolchain)
        publisher_checked = check_signature(report, exe, facts, options)
        if facts is not None:
            check_extra_data(report, exe)
    for package, recorded, here in toolchain:
        if here != recorded:
            say("note: %s is %s here, %s in BUILDINFO" % (package, here, recorded))
    commit = fields["source-commit"]
    if report.failed:
        say("NOT VERIFIED: %s failed %s" % (release, ", ".join(report.failed)), sys.stderr)
        return 1
    if not publisher_checked:
        say("every check passed, but the publisher was not checked: %s is the release of "
            "commit %s as %s; give --ca FILE or --signer FINGERPRINT to check who signed it"
            % (release, commit, "an unsigned installer" if facts is None else
               "signed by a certificate nobody named"))
        return PUBLISHER_NOT_CHECKED
    say("verified: %s is the release of commit %s, every check passed" % (release, commit))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
