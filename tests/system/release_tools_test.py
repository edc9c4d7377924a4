#!/usr/bin/env python3
"""The release tools as a publisher meets them, without Wine:
  - bad signing inputs (a wrong password, none, a missing certificate, an
    expired one, one not for code signing): one plain line each from
    make-release, before anything is built, and no folder;
  - a run killed while it builds, and one killed while it signs (a
    timestamp server on 127.0.0.1 that never answers): the signal's status,
    no release folder and none of the parents it made;
  - a LINKS file with CRLF line ends packs what the LF one does; a line
    holding an option and its value is refused with its number; unknown
    options are named; --help is no error;
  - a signed file whose name starts with "-";
  - a bound build whose package is replaced by an older-dated copy is bound
    to the new bytes at the next build.
Exits 77 (skipped) when a tool is missing, unless CI is set.
"""

import argparse
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import release_test  # noqa: E402
from wine_driver import report  # noqa: E402

SOURCE = release_test.SOURCE
DEMO = release_test.DEMO
MAKE_RELEASE = os.path.join(SOURCE, "scripts", "make-release.sh")
SIGN = os.path.join(SOURCE, "scripts", "sign-installer.sh")


def make_release(args, out, *options, links=os.path.join(DEMO, "links.args")):
    """The command that makes a release of the demo in out."""
    return [MAKE_RELEASE, "--mkpackage", args.mkpackage, os.path.join(DEMO, "tree"), links, out,
            *options]


def run(command, env, timeout=600, **kwargs):
    return subprocess.run(["bash", *command], env=env, capture_output=True, text=True,
                          timeout=timeout, **kwargs)


def bad_signing_failures(args, authority, scratch, env):
    """Each bad signing input: exit 1, one line naming the problem (the
    tool's own lines indented after it), nothing built, no folder."""
    a = authority
    openssl = lambda *words: subprocess.run(["openssl", *words], cwd=a, check=True,  # noqa: E731
                                            capture_output=True)
    openssl("x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "0", "-extfile", "signer.ext", "-out", "expired.pem")
    with open(os.path.join(a, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem")
    with open(os.path.join(a, "wrong.pass"), "w") as f:
        f.write("not the password\n")
    time.sleep(1)  # expired.pem's end is now
    p12, key = os.path.join(a, "signer.p12"), os.path.join(a, "signer.key")
    cases = [
        ("a wrong password", ["--pkcs12", p12, "--password-file", os.path.join(a, "wrong.pass")],
         "the password in %s does not open %s" % (os.path.join(a, "wrong.pass"), p12)),
        ("no password", ["--pkcs12", p12], "%s needs a password: give it with --password-file"
         % p12),
        ("a missing certificate", ["--cert", os.path.join(a, "absent.pem"), "--key", key,
                                   "--password-file", os.path.join(a, "key.pass")],
         "%s: no such file" % os.path.join(a, "absent.pem")),
        ("an expired certificate", ["--cert", os.path.join(a, "expired.pem"), "--key", key,
                                    "--password-file", os.path.join(a, "key.pass")],
         "the certificate in %s has expired" % os.path.join(a, "expired.pem")),
        ("a certificate not for code signing",
         ["--cert", os.path.join(a, "server.pem"), "--key", key,
          "--password-file", os.path.join(a, "key.pass")],
         "the certificate in %s is not for code signing" % os.path.join(a, "server.pem")),
    ]
    failures = []
    for name, options, expected in cases:
        out = os.path.join(scratch, "bad", "release")
        result = run(make_release(args, out, *options), env)
        lines = result.stderr.splitlines()
        own = [line for line in lines if not line.startswith("    ")]
        if result.returncode != 1 or len(own) != 1 or not own[0].startswith(
                "make-release: " + expected):
            failures.append("%s: status %d, said %r" % (name, result.returncode, result.stderr))
        built = os.listdir(env["VELTRANE_BUILD"]) if os.path.isdir(env["VELTRANE_BUILD"]) else []
        if os.path.lexists(os.path.join(scratch, "bad")) or built:
            failures.append("%s: left %s" % (name, [p for p in (os.path.join(scratch, "bad"),)
                                                    if os.path.lexists(p)] + built))
    return failures


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def silent_timestamp_server():
    """A server on 127.0.0.1 that takes connections and never answers;
    returns (port, event set once a connection came)."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    connected = threading.Event()
    held = []

    def accept():
        while True:
            try:
                held.append(server.accept()[0])
            except OSError:
                return
            connected.set()
    threading.Thread(target=accept, daemon=True).start()
    return server, connected


def interrupted_failures(args, authority, scratch, env):
    """Killed while building, and while signing: status 143, nothing left."""
    failures = []
    server, connected = silent_timestamp_server()
    signing = ["--pkcs12", os.path.join(authority, "signer.p12"), "--password-file",
               os.path.join(authority, "p12.pass"),
               "--timestamp", "http://127.0.0.1:%d/" % server.getsockname()[1]]
    builds = env["VELTRANE_BUILD"]
    for name, options, started in [
            ("killed while building", [],
             lambda: any(os.path.isdir(os.path.join(builds, d, "win32"))
                         for d in os.listdir(builds)) if os.path.isdir(builds) else False),
            ("killed while signing", signing, connected.is_set)]:
        parent = os.path.join(scratch, "interrupted")
        out = os.path.join(parent, "deeper", "release")
        process = subprocess.Popen(["bash", *make_release(args, out, *options)], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if not wait_for(lambda: started() or process.poll() is not None, 300) or \
                process.poll() is not None:
            process.kill()
            failures.append("%s: the run never got there: %r" % (name, process.communicate()))
            continue
        process.terminate()
        try:
            _, said = process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            failures.append("%s: still running 60 s after SIGTERM" % name)
            continue
        if process.returncode != 143:
            failures.append("%s: status %d, not 143: %r" % (name, process.returncode, said))
        if os.path.lexists(parent):
            failures.append("%s: %s left behind" % (name, parent))
        if os.path.isdir(builds) and os.listdir(builds):
            failures.append("%s: build folders left: %s" % (name, os.listdir(builds)))
    server.close()
    return failures


def links_failures(args, scratch, env):
    """CRLF LINKS pack as LF; an option with its value on one line is
    refused by number; an unknown option is named; --help is no error."""
    failures = []
    with open(os.path.join(DEMO, "links.args"), "rb") as f:
        lf = f.read()
    crlf = os.path.join(scratch, "links-crlf.args")
    with open(crlf, "wb") as f:
        f.write(lf.replace(b"\n", b"\r\n"))
    out = os.path.join(scratch, "crlf-release")
    result = run(make_release(args, out, links=crlf), env)
    expected = os.path.join(scratch, "lf.dat")
    subprocess.run([args.mkpackage, "--tree", os.path.join(DEMO, "tree"),
                    *lf.decode().splitlines(), expected], check=True, capture_output=True)
    if result.returncode != 0:
        failures.append("CRLF links: status %d: %r" % (result.returncode, result.stderr))
    else:
        with open(os.path.join(out, "kelvo.dat"), "rb") as a, open(expected, "rb") as b:
            if a.read() != b.read():
                failures.append("CRLF links: the package differs from the LF one's")
        verified = run([os.path.join(SOURCE, "scripts", "verify-release.sh"), out], env)
        if verified.returncode != 0 or "reproduced" not in verified.stdout:
            failures.append("verify-release on an unsigned release: %r %r" % (
                verified.stdout, verified.stderr))
    two_words = os.path.join(scratch, "links-two-words.args")
    with open(two_words, "wb") as f:
        f.write(b"--link\nkelvo320.lnk=veltrane.exe\n--link readme.lnk=readme.txt\n")
    result = run(make_release(args, os.path.join(scratch, "two-words"), links=two_words), env)
    if result.returncode != 1 or "line 3:" not in result.stderr:
        failures.append("a two-word line: status %d, %r" % (result.returncode, result.stderr))
    for script in (MAKE_RELEASE, SIGN):
        name = os.path.basename(script)
        result = run([script, "--frobnicate", "a", "b", "c"], env)
        if result.returncode != 2 or "unknown option --frobnicate" not in result.stderr:
            failures.append("%s --frobnicate: status %d, %r" % (name, result.returncode,
                                                                result.stderr[:200]))
        result = run([script, "--help"], env)
        if result.returncode != 0 or not result.stdout.startswith("usage: scripts/" + name):
            failures.append("%s --help: status %d, %r" % (name, result.returncode,
                                                          result.stdout[:200]))
    return failures


def dash_name_failures(args, authority, scratch):
    """A signed file named "-signed.exe", in the folder it is made in."""
    folder = os.path.join(scratch, "dash")
    os.makedirs(folder)
    result = subprocess.run(
        ["bash", SIGN, "--pkcs12", os.path.join(authority, "signer.p12"), "--password-file",
         os.path.join(authority, "p12.pass"), "--", args.exe, "-signed.exe"], cwd=folder,
        capture_output=True, text=True)
    signed = os.path.join(folder, "-signed.exe")
    if result.returncode != 0 or not os.path.isfile(signed) or \
            release_test.verify(signed, authority).returncode != 0:
        return ["a signed name starting with '-': status %d, %r" % (result.returncode,
                                                                    result.stderr)]
    return []


def older_copy_failures(args, scratch):
    """A bound host build; its package replaced by an older-dated copy of
    another; the next build carries the new package's digest only."""
    first, second = os.path.join(scratch, "first.dat"), os.path.join(scratch, "second.dat")
    for out, options in [(first, ["--link", "kelvo320.lnk=veltrane.exe",
                                  "--link", "readme.lnk=readme.txt",
                                  "--link", "windowed.lnk=veltrane.exe"]),
                         (second, ["--link", "kelvo320.lnk=veltrane.exe",
                                   "--link", "windowed.lnk=veltrane.exe",
                                   "--link", "readme.lnk=readme.txt"])]:
        subprocess.run([args.mkpackage, "--tree", os.path.join(DEMO, "tree"), *options, out],
                       check=True, capture_output=True)
    package = os.path.join(scratch, "bound", "kelvo.dat")
    os.makedirs(os.path.dirname(package))
    shutil.copy(first, package)
    build = os.path.join(scratch, "bound", "build")
    subprocess.run(["cmake", "--preset", "host", "-S", SOURCE, "-B", build, "-DVELTRANE_TESTS=OFF",
                    "-DVELTRANE_RELEASE_PACKAGE=" + package], cwd=SOURCE, check=True,
                   capture_output=True)
    jobs = str(len(os.sched_getaffinity(0)))
    subprocess.run(["cmake", "--build", build, "--target", "veltrane-setup", "-j", jobs],
                   check=True, capture_output=True)
    old = time.time() - 86400 * 365
    os.utime(second, (old, old))
    shutil.copy2(second, package)  # cp -p: the bytes and the old time
    subprocess.run(["cmake", "--build", build, "--target", "veltrane-setup", "-j", jobs],
                   check=True, capture_output=True)
    with open(os.path.join(build, "veltrane-setup"), "rb") as f:
        binary = f.read()
    digest = lambda path: hashlib.sha256(open(path, "rb").read()).digest()  # noqa: E731
    if digest(second) not in binary or digest(first) in binary:
        return ["an older-dated copy: the build is not bound to the new package's bytes"]
    return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True, help="the unbound, unsigned Windows executable")
    parser.add_argument("--mkpackage", required=True)
    args = parser.parse_args()
    args.exe, args.mkpackage = os.path.abspath(args.exe), os.path.abspath(args.mkpackage)
    missing = [t for t in ("osslsigncode", "openssl", "i686-w64-mingw32-g++", "git")
               if not shutil.which(t)]
    if not os.path.exists(args.exe):
        missing.append(args.exe)
    if missing:
        return harness.unavailable("missing " + " ".join(missing))
    failed = 0
    with tempfile.TemporaryDirectory(prefix="veltrane-release-tools-") as scratch:
        authority = os.path.join(scratch, "authority")
        release_test.make_authority(authority)
        env = dict(os.environ, VELTRANE_BUILD=os.path.join(scratch, "builds"))
        for label, failures in [
                ("bad signing inputs, told before the build",
                 lambda: bad_signing_failures(args, authority, scratch, env)),
                ("interrupted runs leave nothing",
                 lambda: interrupted_failures(args, authority, scratch, env)),
                ("LINKS files and options", lambda: links_failures(args, scratch, env)),
                ("a signed name starting with '-'",
                 lambda: dash_name_failures(args, authority, scratch)),
                ("a bound build follows its package's bytes",
                 lambda: older_copy_failures(args, scratch))]:
            failed += report(label, failures())
    print("%d of 5 release tool checks failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
