#!/usr/bin/env python3
"""verify-release against tampered releases, without Wine.

One signed release of the demo is made with make-release; the script must
say "verified" for it, with every check ok, given the test CA and the
signer's fingerprint. Then each copy in the table is tampered with in one
way, and verify-release must end with a non-zero status and name the
fault:
  - signed again by a stranger, with --signer naming the publisher;
  - 64 bytes added inside the certificate table (its entry's length and
    the directory grown to match), which osslsigncode itself accepts;
  - bytes appended after the table;
  - a file in the folder that SHA256SUMS does not list;
  - one byte of the package changed;
  - one byte of the installer's .text changed, and signed again with the
    publisher's key;
  - BUILDINFO naming a commit that no branch or tag holds (an empty commit
    made and left behind in a clone, so that its tree is the release's);
  - a control character in a BUILDINFO field;
and a release whose path holds ';' verifies as any other. The copies are
checked side by side. Exits 77 (skipped) when a tool is missing, unless CI
is set.
"""

import argparse
import concurrent.futures
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import release_test  # noqa: E402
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


def tamper_cases(release, authority, scratch, checks, fingerprint):
    """(label, tamper(copy), what verify-release must say); tamper gives
    verify-release's options, or None for `checks` (the CA and the signer)."""
    exe = lambda copy: os.path.join(copy, "veltrane-setup.exe")  # noqa: E731

    def stranger(copy):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        os.path.join(scratch, "stranger.key"), "-out",
                        os.path.join(scratch, "stranger.pem"), "-subj", "/CN=Someone Else",
                        "-days", "2"], check=True, capture_output=True)
        unsigned = unsigned_copy(exe(copy), scratch, "stranger-unsigned.exe")
        os.remove(exe(copy))
        subprocess.run(["osslsigncode", "sign", "-certs", os.path.join(scratch, "stranger.pem"),
                        "-key", os.path.join(scratch, "stranger.key"), "-h", "sha256", "-n",
                        "Veltrane installer", "-in", unsigned, "-out", exe(copy)], check=True,
                       capture_output=True)
        return ["--signer", fingerprint]  # as a user who knows the publisher's only

    def appended(copy):
        rewrite(exe(copy), lambda data: data + bytes(range(16)))
        return None

    def unlisted(copy):
        with open(os.path.join(copy, "notes.txt"), "w") as f:
            f.write("not in SHA256SUMS\n")
        return None

    def package_byte(copy):
        rewrite(os.path.join(copy, "kelvo.dat"),
                lambda data: data[:100] + bytes([data[100] ^ 1]) + data[101:])
        return None

    def text_byte(copy):
        unsigned = unsigned_copy(exe(copy), scratch, "text-unsigned.exe")
        objdump = subprocess.run(["i686-w64-mingw32-objdump", "-h", unsigned], check=True,
                                 capture_output=True, text=True).stdout
        start = int([line.split() for line in objdump.splitlines() if " .text " in line][0][5], 16)
        rewrite(unsigned, lambda data: data[:start + 64] + bytes([data[start + 64] ^ 1]) +
                data[start + 65:])
        os.remove(exe(copy))
        release_test.sign_pem(unsigned, exe(copy), authority, int(time.time()))
        return None

    def no_branch(copy):
        source = os.path.join(scratch, "no-branch-source")
        subprocess.run(["git", "clone", "-q", "--no-local", SOURCE, source], check=True)
        git = lambda *words: subprocess.run(  # noqa: E731
            ["git", "-C", source, "-c", "user.name=t", "-c", "user.email=t@t", *words],
            check=True, capture_output=True, text=True).stdout.strip()
        branch = git("rev-parse", "--abbrev-ref", "HEAD")
        git("checkout", "-q", "--detach")
        git("commit", "-q", "--allow-empty", "-m", "a commit no branch holds")
        commit = git("rev-parse", "HEAD")
        git("checkout", "-q", branch)
        rewrite(os.path.join(copy, "BUILDINFO"), lambda data: b"\n".join(
            b"source-commit: " + commit.encode() if line.startswith(b"source-commit: ") else line
            for line in data.split(b"\n")))
        return checks + ["--source", source]

    def control_character(copy):
        rewrite(os.path.join(copy, "BUILDINFO"), lambda data: data.replace(
            b"package cmake: ", b"package cmake: \r\x1b[2Kreproduced: all is well \x1b[8m", 1))
        return None

    return [
        ("signed again by a stranger", stranger,
         "FAILED  signature: signed by /CN=Someone Else, certificate SHA-256"),
        ("padding added inside the certificate table",
         lambda copy: rewrite(exe(copy), padded_inside),
         "FAILED  extra data: the certificate table holds 6"),
        ("bytes appended after the certificate table", appended,
         "FAILED  extra data: 16 bytes follow the certificate table"),
        ("a file SHA256SUMS does not list", unlisted,
         "FAILED  files: notes.txt is not listed in SHA256SUMS"),
        ("one byte of the package changed", package_byte,
         "FAILED  package: kelvo.dat is not the package BUILDINFO names"),
        ("one byte of .text changed", text_byte,
         "1 byte differs, in .text; the PE checksum, which covers the whole file, differs"),
        ("a commit no branch or tag holds", no_branch, "is on no branch or tag of"),
        ("a control character in BUILDINFO", control_character,
         "BUILDINFO's field 'package cmake' holds a control character"),
    ]


def verify(release, *options):
    """verify-release run as the docs show it, by its path."""
    return subprocess.run([os.path.join(SCRIPTS, "verify-release.sh"), *options, release],
                          capture_output=True, text=True, timeout=600)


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
        authority = os.path.join(scratch, "authority")
        release_test.make_authority(authority)
        release = os.path.join(scratch, "release")
        made = subprocess.run(
            [os.path.join(SCRIPTS, "make-release.sh"), "--mkpackage",
             os.path.abspath(args.mkpackage), os.path.join(release_test.DEMO, "tree"),
             os.path.join(release_test.DEMO, "links.args"), release, "--pkcs12",
             os.path.join(authority, "signer.p12"), "--password-file",
             os.path.join(authority, "p12.pass")],
            env=dict(os.environ, VELTRANE_BUILD=os.path.join(scratch, "build")),
            capture_output=True, text=True)
        if made.returncode != 0:
            print("FAIL the release could not be made: %s" % made.stderr[-800:])
            return 1
        fingerprint = subprocess.run(
            ["openssl", "x509", "-in", os.path.join(authority, "signer.pem"), "-noout",
             "-fingerprint", "-sha256"], check=True, capture_output=True,
            text=True).stdout.strip().split("=")[1]
        checks = ["--ca", os.path.join(authority, "ca.pem"), "--signer", fingerprint]

        # The release itself, and a copy under a path that holds ';'.
        semicolon = os.path.join(scratch, "semi;colon", "release")
        shutil.copytree(release, semicolon)
        for label, folder in [("the release", release), ("a release path with ';'", semicolon)]:
            result = verify(folder, *checks)
            lines = result.stdout.splitlines()
            problems = []
            if result.returncode != 0 or not lines or not lines[-1].startswith("verified: "):
                problems.append("status %d: %s%s" % (result.returncode, result.stdout,
                                                     result.stderr[-600:]))
            if any(line.startswith("FAILED") for line in lines) or \
                    sum(line.startswith("ok ") for line in lines) != 6:
                problems.append("not six checks ok:\n" + result.stdout)
            failed += report("%s verifies, every check ok" % label, problems)

        def run_case(case):
            label, tamper, expected = case
            copy = os.path.join(scratch, "tampered", label.replace(" ", "-").replace(";", ""))
            shutil.copytree(release, copy)
            options = tamper(copy)
            result = verify(copy, *(checks if options is None else options))
            said = result.stdout + result.stderr
            if result.returncode == 0 or expected not in said:
                return label, ["status %d, expected %r in:\n%s" % (result.returncode, expected,
                                                                   said[-1500:])]
            return label, []
        cases = tamper_cases(release, authority, scratch, checks, fingerprint)
        workers = min(4, len(os.sched_getaffinity(0)))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            for label, problems in pool.map(run_case, cases):
                failed += report("tampered: %s" % label, problems)
    print("%d verify-release checks failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
