#!/usr/bin/env python3
"""verify-release against tampered and hostile releases, without Wine.

One release of the demo is made with make-release, signed by the test
publisher and timestamped by a timestamp authority of another root, as a
public one is. verify-release must say "verified" for it, with six checks
ok and the timestamp's time once, given the test CA and the signer's
fingerprint, and for a copy under a path that holds ';'. Then each row of
the table is a copy tampered with in one way, or a verifier's call, with
the status and the words it must get: who signed it (the CA alone, the
fingerprint alone, neither; a stranger's signature alone, first or nested),
the installer's bytes, each BUILDINFO claim (with SHA256SUMS made again, as
a tamperer would), a commit only a contributor's branch holds (not built:
its CMakeLists.txt would leave a marker), and a hostile folder (names with
escape sequences or a newline, a FIFO, a link to a root-only file), where
no escape byte may reach the output and nothing may hang. The rows run side
by side. Exits 77 (skipped) when a tool is missing, unless CI is set.
"""

import argparse
import concurrent.futures
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import release_test  # noqa: E402
import release_tools_test  # noqa: E402
from wine_driver import report  # noqa: E402

SOURCE = release_test.SOURCE
SCRIPTS = os.path.join(SOURCE, "scripts")


def certificate_table(data):
    """(offset of the directory entry, table offset, table size)."""
    header = struct.unpack_from("<I", data, 0x3C)[0]
    directory = header + 24 + 96 + 4 * 8
    offset, size = struct.unpack_from("<II", data, directory)
    return directory, offset, size


def rewrite(path, change):
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(change(data))


def padded_inside(data):
    directory, offset, size = certificate_table(data)
    length = struct.unpack_from("<I", data, offset)[0]
    data = bytearray(data[:offset + size] + bytes(64) + data[offset + size:])
    struct.pack_into("<I", data, directory + 4, size + 64)
    struct.pack_into("<I", data, offset, length + 64)
    return bytes(data)


def unsigned_copy(exe, scratch, name):
    out = os.path.join(scratch, name)
    subprocess.run(["osslsigncode", "remove-signature", "-in", exe, "-out", out], check=True,
                   capture_output=True)
    return out


def resum(copy):
    """SHA256SUMS made again for the copy, as a tamperer would."""
    names = sorted(n for n in os.listdir(copy) if n != "SHA256SUMS")
    sums = subprocess.run(["sha256sum", "--", *names], cwd=copy, check=True,
                          capture_output=True).stdout
    with open(os.path.join(copy, "SHA256SUMS"), "wb") as f:
        f.write(sums)


def buildinfo(change):
    """A tamper that changes BUILDINFO's text and makes SHA256SUMS again."""
    def tamper(copy):
        rewrite(os.path.join(copy, "BUILDINFO"), lambda data: change(data.decode()).encode())
        resum(copy)
    return tamper


def signed_as(copy, scratch, name, *signers):
    """The copy's installer signed again: by each (certificate, key) in turn,
    the first the main signature, each later one nested in it."""
    exe = os.path.join(copy, "veltrane-setup.exe")
    current = unsigned_copy(exe, scratch, name + "-0.exe")
    for i, (certificate, key) in enumerate(signers, 1):
        out = os.path.join(scratch, "%s-%d.exe" % (name, i))
        subprocess.run(["osslsigncode", "sign", *(["-nest"] if i > 1 else []), "-certs",
                        certificate, "-key", key, "-pass", "", "-h", "sha256", "-n",
                        "Veltrane installer", "-in", current, "-out", out], check=True,
                       capture_output=True)
        current = out
    os.remove(exe)
    shutil.copyfile(current, exe)
    resum(copy)


def contributor_source(scratch):
    """A clone of the source with a branch review/contributor-pr holding one
    commit no other branch or tag holds, whose CMakeLists.txt writes a marker
    file when configured; (source, commit, marker)."""
    source = os.path.join(scratch, "contributor-source")
    marker = os.path.join(scratch, "contributor-ran")
    subprocess.run(["git", "clone", "-q", "--no-local", SOURCE, source], check=True)
    git = lambda *words: subprocess.run(  # noqa: E731
        ["git", "-C", source, "-c", "user.name=t", "-c", "user.email=t@t", *words],
        check=True, capture_output=True, text=True).stdout.strip()
    git("checkout", "-q", "-b", "review/contributor-pr")
    with open(os.path.join(source, "CMakeLists.txt"), "a") as f:
        f.write('\nfile(WRITE "%s" "ran")\n' % marker)
    git("commit", "-q", "-am", "a contributor's change")
    commit = git("rev-parse", "HEAD")
    git("checkout", "-q", "-")
    return source, commit, marker


def tamper_cases(authority, scratch, publisher, fingerprint, tsa_root):
    """(label, tamper(copy) giving verify-release's options, expected status,
    texts the output must hold, texts it must not hold). `publisher` is
    --ca and --signer; a status of "non-zero" is any failure."""
    exe = lambda copy: os.path.join(copy, "veltrane-setup.exe")  # noqa: E731
    stranger = (os.path.join(scratch, "stranger.pem"), os.path.join(scratch, "stranger.key"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    stranger[1], "-out", stranger[0], "-subj", "/CN=Someone Else", "-days", "2"],
                   check=True, capture_output=True)
    signer = (os.path.join(authority, "signer.pem"), os.path.join(authority, "signer-plain.key"))
    subprocess.run(["openssl", "pkey", "-in", os.path.join(authority, "signer.key"), "-passin",
                    "file:" + os.path.join(authority, "key.pass"), "-out", signer[1]],
                   check=True, capture_output=True)
    ca = ["--ca", os.path.join(authority, "ca.pem")]
    shadow = os.path.join(scratch, "root-only")
    with open(shadow, "w") as f:
        f.write("root's secret\n")
    os.chmod(shadow, 0o600)
    shadow_sha = hashlib.sha256(b"root's secret\n").hexdigest()
    source, commit, marker = contributor_source(scratch)

    def text_byte(copy):
        start = [section for section in verify_release_sections(exe(copy))
                 if section[0] == ".text"][0][1]
        rewrite(exe(copy), lambda data: data[:start + 64] + bytes([data[start + 64] ^ 1]) +
                data[start + 65:])
        resum(copy)

    def resigned_text_byte(copy):
        unsigned = unsigned_copy(exe(copy), scratch, "text-unsigned.exe")
        start = [section for section in verify_release_sections(unsigned)
                 if section[0] == ".text"][0][1]
        rewrite(unsigned, lambda data: data[:start + 64] + bytes([data[start + 64] ^ 1]) +
                data[start + 65:])
        os.remove(exe(copy))
        release_test.sign_pem(unsigned, exe(copy), authority, int(time.time()))
        resum(copy)

    def contributor_commit(copy):
        buildinfo(lambda text: re.sub(r"source-commit: \S+", "source-commit: " + commit,
                                      text))(copy)
        return publisher + ["--source", source]

    def planted(name, make):
        def tamper(copy):
            make(os.path.join(copy, name))
        return tamper

    def listed_fifo(copy):
        os.remove(os.path.join(copy, "kelvo.dat"))
        os.mkfifo(os.path.join(copy, "kelvo.dat"))

    def linked_package(copy):
        os.remove(os.path.join(copy, "kelvo.dat"))
        os.symlink(shadow, os.path.join(copy, "kelvo.dat"))

    def write(text):
        return lambda path: open(path, "w").write(text)

    nonzero = "non-zero"
    return [
        # Who signed it.
        ("with the CA alone, timestamped outside it", lambda copy: ca, 0,
         ["verified: ", "chained to", "the timestamp's issuer was not checked",
          "by /CN=Public TSA"], ["FAILED"]),
        ("with the CA and the timestamp's root", lambda copy: ca + ["--tsa-ca", tsa_root], 0,
         ["verified: ", "by /CN=Public TSA, chained to " + tsa_root], ["FAILED"]),
        ("with the fingerprint alone", lambda copy: ["--signer", fingerprint], 0,
         ["verified: ", "the chain was not checked"], ["FAILED"]),
        ("with the fingerprint in lower case without colons",
         lambda copy: ["--signer", fingerprint.replace(":", "").lower()], 0, ["verified: "], []),
        ("with neither", lambda copy: [], 3,
         ["the chain was not checked", "the publisher was not checked"], ["verified: ", "FAILED"]),
        ("signed again by a stranger, with the fingerprint",
         lambda copy: signed_as(copy, scratch, "stranger", stranger) or
         ["--signer", fingerprint], nonzero,
         ["FAILED  signature: signed by /CN=Someone Else, certificate SHA-256"], ["verified: "]),
        ("signed again by a stranger, with neither",
         lambda copy: signed_as(copy, scratch, "stranger-only", stranger) or [], 3,
         ["signed by /CN=Someone Else", "the publisher was not checked"], ["verified: "]),
        ("a stranger's signature first, the publisher's nested",
         lambda copy: signed_as(copy, scratch, "stranger-first", stranger, signer) or ca,
         nonzero, ["a second signature is nested in it (signed by /CN=Veltrane Test Publisher)"],
         ["verified: "]),
        ("the publisher's signature first, a stranger's nested",
         lambda copy: signed_as(copy, scratch, "stranger-nested", signer, stranger) or publisher,
         nonzero, ["a second signature is nested in it (signed by /CN=Someone Else)"],
         ["verified: "]),
        # The installer's bytes.
        ("64 bytes padded inside the certificate table",
         lambda copy: rewrite(exe(copy), padded_inside) or resum(copy), nonzero,
         # 64 and the signature's own padding to 8 bytes, which a timestamp's
         # size moves.
         ["FAILED  extra data: the certificate table holds ",
          " bytes past the signature and its padding"], []),
        ("bytes appended after the certificate table",
         lambda copy: rewrite(exe(copy), lambda data: data + bytes(range(16))) or resum(copy),
         nonzero, ["FAILED  extra data: 16 bytes follow the certificate table"], []),
        ("one byte of .text changed after signing", text_byte, nonzero,
         ["the installer was changed after it was signed",
          "signed by /CN=Veltrane Test Publisher", "timestamped "],
         ["(no subject)", "not timestamped"]),
        ("one byte of .text changed and signed again", resigned_text_byte, nonzero,
         ["1 byte differs, in .text; the PE checksum, which covers the whole file, differs"],
         []),
        ("one byte of the package changed",
         lambda copy: rewrite(os.path.join(copy, "kelvo.dat"), lambda data: data[:100] +
                              bytes([data[100] ^ 1]) + data[101:]), nonzero,
         ["FAILED  package: kelvo.dat is not the package BUILDINFO names"], []),
        # BUILDINFO's claims, with SHA256SUMS made again.
        ("another project-version",
         buildinfo(lambda text: re.sub(r"project-version: \S+", "project-version: 9.9.9", text)),
         nonzero, ["FAILED  source: BUILDINFO's project-version 9.9.9 is not commit"], []),
        ("another unsigned-installer-sha256",
         buildinfo(lambda text: re.sub(r"unsigned-installer-sha256: \S+",
                                       "unsigned-installer-sha256: " + "0" * 64, text)),
         nonzero, ["FAILED  installer: BUILDINFO's unsigned-installer-sha256 " + "0" * 64], []),
        ("no unsigned-installer-sha256",
         buildinfo(lambda text: re.sub(r"unsigned-installer-sha256: \S+\n", "", text)),
         nonzero, ["BUILDINFO has no field 'unsigned-installer-sha256'"], []),
        ("a field no release has",
         buildinfo(lambda text: text + "reproduced: yes\n"), nonzero,
         ["BUILDINFO has a field 'reproduced', which no release has"], []),
        ("a control character in a field",
         buildinfo(lambda text: text.replace(
             "package cmake: ", "package cmake: \r\x1b[2Kreproduced: all is well \x1b[8m", 1)),
         nonzero, ["BUILDINFO's field 'package cmake' holds a control character"], []),
        ("a control character on the last line, which has no newline",
         buildinfo(lambda text: text.rstrip("\n") + "\x1b[8m"), nonzero,
         ["BUILDINFO's field 'unsigned-installer-sha256' holds a control character"], []),
        # The source.
        ("a commit only a contributor's branch holds", contributor_commit, nonzero,
         ["is on no branch or tag named (branch main", "it is not built"], []),
        # A hostile folder.
        ("an unlisted file", planted("notes.txt", write("not in SHA256SUMS\n")), nonzero,
         ["FAILED  files: notes.txt is not listed in SHA256SUMS"], []),
        ("an unlisted name with escape sequences",
         planted("x\r\x1b[2Kok      files: all listed\x1b[8m", write("hidden\n")), nonzero,
         ["x\\x0d\\x1b[2Kok      files: all listed\\x1b[8m is not listed"], ["\x1b", "\r"]),
        ("an unlisted name kelvo.dat, a newline, payload.dll",
         planted("kelvo.dat\npayload.dll", write("MZ\n")), nonzero,
         ["kelvo.dat\\x0apayload.dll is not listed in SHA256SUMS"], []),
        ("a FIFO listed as kelvo.dat", listed_fifo, nonzero,
         ["holds kelvo.dat, which is a FIFO"], []),
        ("kelvo.dat a link to a root-only file", linked_package, nonzero,
         ["holds kelvo.dat, which is a symbolic link"], [shadow_sha]),
    ], marker


def verify_release_sections(path):
    """(name, file offset) of each section of a PE file."""
    with open(path, "rb") as f:
        data = f.read(4096)
    header = struct.unpack_from("<I", data, 0x3C)[0]
    count, optional = struct.unpack_from("<H12xH", data, header + 6)
    table = header + 24 + optional
    return [(data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0").decode(),
             struct.unpack_from("<I", data, table + 40 * i + 20)[0]) for i in range(count)]


def verify(release, *options):
    """verify-release run as the docs show it, by its path."""
    return subprocess.run([os.path.join(SCRIPTS, "verify-release.sh"), *options, release],
                          capture_output=True, text=True, timeout=600)


def make_release(args, scratch, authority, url):
    """The demo's release, signed by the test publisher and timestamped by
    the server at url; the folder, or None with what went wrong."""
    release = os.path.join(scratch, "release")
    made = subprocess.run(
        [os.path.join(SCRIPTS, "make-release.sh"), "--mkpackage", os.path.abspath(args.mkpackage),
         os.path.join(release_test.DEMO, "tree"), os.path.join(release_test.DEMO, "links.args"),
         release, "--pkcs12", os.path.join(authority, "signer.p12"), "--password-file",
         os.path.join(authority, "p12.pass"), "--timestamp", url],
        env=dict(os.environ, VELTRANE_BUILD=os.path.join(scratch, "build")),
        capture_output=True, text=True)
    if made.returncode != 0:
        print("FAIL the release could not be made: %s" % made.stderr[-800:])
        return None
    return release


def check_case(case, release, scratch, publisher):
    """One row: a copy of the release tampered with, verified; its problems."""
    label, tamper, status, present, absent = case
    copy = os.path.join(scratch, "tampered", re.sub(r"[^a-z0-9]+", "-", label))
    shutil.copytree(release, copy)
    options = tamper(copy)
    try:
        result = verify(copy, *(publisher if options is None else options))
    except subprocess.TimeoutExpired:
        return label, ["verify-release did not end within 600 s"]
    said = result.stdout + result.stderr
    problems = []
    if (status == "non-zero" and result.returncode in (0, 3)) or \
            (status != "non-zero" and result.returncode != status):
        problems.append("status %d, expected %s" % (result.returncode, status))
    problems += ["%r is not in the output" % text for text in present if text not in said]
    problems += ["%r is in the output" % text for text in absent if text in said]
    return label, problems + (["the output:\n" + said[-2500:]] if problems else [])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mkpackage", required=True)
    args = parser.parse_args()
    missing = [t for t in ("osslsigncode", "openssl", "git", "i686-w64-mingw32-g++")
               if not shutil.which(t)]
    if missing:
        return harness.unavailable("missing " + " ".join(missing))
    failed = 0
    with tempfile.TemporaryDirectory(prefix="veltrane-verify-release-") as scratch:
        os.chmod(scratch, 0o755)
        authority = os.path.join(scratch, "authority")
        release_test.make_authority(authority)
        # A timestamp authority of its own root, as a public one is.
        public = os.path.join(scratch, "public-tsa")
        release_test.make_authority(public)
        release_tools_test.make_tsa(public, public, "/CN=Public TSA")
        server = release_tools_test.timestamp_server(public)
        try:
            release = make_release(args, scratch, authority,
                                   "http://127.0.0.1:%d/" % server.server_address[1])
        finally:
            server.shutdown()
        if release is None:
            return 1
        fingerprint = subprocess.run(
            ["openssl", "x509", "-in", os.path.join(authority, "signer.pem"), "-noout",
             "-fingerprint", "-sha256"], check=True, capture_output=True,
            text=True).stdout.strip().split("=")[1]
        publisher = ["--ca", os.path.join(authority, "ca.pem"), "--signer", fingerprint]

        # The release itself, and a copy under a path that holds ';'.
        semicolon = os.path.join(scratch, "semi;colon", "release")
        shutil.copytree(release, semicolon)
        for label, folder in [("the release", release), ("a release path with ';'", semicolon)]:
            result = verify(folder, *publisher)
            lines = result.stdout.splitlines()
            problems = []
            if result.returncode != 0 or not lines or not lines[-1].startswith("verified: "):
                problems.append("status %d: %s%s" % (result.returncode, result.stdout,
                                                     result.stderr[-600:]))
            if any(line.startswith("FAILED") for line in lines) or \
                    sum(line.startswith("ok ") for line in lines) != 6:
                problems.append("not six checks ok:\n" + result.stdout)
            if result.stdout.count(" GMT") != 1:
                problems.append("the timestamp's time is not shown once:\n" + result.stdout)
            failed += report("%s verifies, every check ok" % label, problems)

        cases, marker = tamper_cases(authority, scratch, publisher, fingerprint,
                                     os.path.join(public, "ca.pem"))
        workers = min(4, len(os.sched_getaffinity(0)))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            for label, problems in pool.map(
                    lambda case: check_case(case, release, scratch, publisher), cases):
                failed += report("tampered: %s" % label, problems)
        failed += report("a contributor's commit is not configured",
                         ["its CMakeLists.txt ran"] if os.path.exists(marker) else [])
    print("%d verify-release checks failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
