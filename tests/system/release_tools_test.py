#!/usr/bin/env python3
"""The release tools as a publisher meets them, without Wine:
  - bad signing inputs (a wrong password, none, a missing certificate, an
    expired one, one not for code signing): one plain line each from
    make-release, before anything is built, and no folder;
  - a run sent SIGTERM or SIGHUP while it builds, and while it signs (a
    timestamp server on 127.0.0.1 that never answers): the signal's status,
    no release folder and none of the parents it made; sign-installer alone
    sent SIGTERM while it waits: no partial file; a build that comes out
    unbound: said, and nothing left;
  - a LINKS file with CRLF line ends packs what the LF one does; a line
    holding an option and its value is refused with its number; unknown
    options are named; --help is no error;
  - a signed file whose name starts with "-";
  - a bound build whose package is replaced by an older-dated copy is bound
    to the new bytes at the next build;
  - a key in a SoftHSM token of the test's own: --check refuses a wrong
    PIN, a key that is not the certificate's, a CA's certificate and one
    without digital signatures, each in one line before anything is built;
    a release signed with it, timestamped by a real RFC 3161 server on
    127.0.0.1 (openssl ts behind a small HTTP server, tried after a dead
    one), verifies against the test CA with its timestamp, and still does
    at a time past the certificate's end, when an untimestamped one does
    not; a release whose timestamp servers are all dead fails and leaves
    nothing; neither the PIN nor the password is ever in a tool's
    arguments; a release killed outright (SIGKILL) while it signs leaves no
    signer running and no copy of the PIN or password in any file;
    OpenSC's module, which reaches no token here, is told as such;
  - as root, with a second user (uid 4242) racing: a build root she made
    first, or one of root's that anyone may write, with her swap of the
    run's private folder and her links at release/BUILDINFO and at log,
    is refused before anything is packed, and the root-only files are
    unchanged; under umask 000, while she renames OUT away and links its
    name to a root-only folder, that folder keeps its mode and files, and
    the release is whole, with the same files and modes (0755, 0644) as
    one made under umask 077; a --tree line in LINKS is refused by number;
  - a timestamp server whose answer never ends, under a 2 s bound: one
    line, and less than a megabyte in TMPDIR;
  - SIGKILL of make-release during each step (configuring and building
    mkpackage, packing, configuring and building the installer, signing):
    no process of the run is left;
  - an untracked file in the source counts as an uncommitted change, an
    ignored one does not; a signed run prints the signer's fingerprint,
    and warns when it is not timestamped.
  - as root, with her (uid 4242) again: a step whose processes outrun
    end_leftovers (escape_pair.c) cannot change what is published; a LINKS
    file, a --shortcut file or a file of the game that she can change, and
    a folder of a group she is in that its entry does not list, are each
    refused by name, and nothing she wrote or could not read is published.
Exits 77 (skipped) when a tool is missing, unless CI is set.
"""

import argparse
import base64
import hashlib
import http.server
import os
import shutil
import socket
import stat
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


# How long a run sent a signal is given to end.
ENDING_SECONDS = 240


def builds_left(env):
    """What the runs left in the build folder (which a run makes when it
    first needs it, so it may not exist yet)."""
    builds = env["VELTRANE_BUILD"]
    return os.listdir(builds) if os.path.isdir(builds) else []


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
        built = builds_left(env)
        if os.path.lexists(os.path.join(scratch, "bad")) or built:
            failures.append("%s: left %s" % (name, [p for p in (os.path.join(scratch, "bad"),)
                                                    if os.path.lexists(p)] + built))
    return failures


# What sign-installer --check asks a timestamp for: the SHA-256 of its
# probe text, carried whole in the query.
PROBE_DIGEST = hashlib.sha256(b"veltrane timestamp probe").digest()


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


class StallingServer:
    """A timestamp server on 127.0.0.1 that takes each signer's connection
    and never answers it; given a TSA folder, it answers the probes that
    `sign-installer.sh --check` sends (a query for the digest of its probe
    text), so that a run gets past its check to the signing. `connected` is
    set once a signer's connection came."""

    def __init__(self, tsa=None):
        self.connected, self.closing = threading.Event(), threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if tsa is None or PROBE_DIGEST not in query:
                    outer.connected.set()
                    outer.closing.wait()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.end_headers()
                self.wfile.write(timestamp_reply(tsa, query))

            def log_message(self, *_):
                pass
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()


def interrupted_failures(args, authority, scratch, env):
    """Sent SIGTERM or SIGHUP while building, and while signing: the
    signal's status (143, 129), nothing left. sign-installer alone, sent
    SIGTERM while it waits on the timestamp server: no partial file. A
    build that comes out unbound (a cmake early on PATH that drops the
    binding option): make-release says so, and leaves nothing."""
    import signal as signals
    failures = []
    tsa = os.path.join(scratch, "interrupted-tsa")
    os.makedirs(tsa)
    make_tsa(tsa, authority, "/CN=Veltrane Test TSA")
    server = StallingServer(tsa)
    connected = server.connected
    signing = ["--pkcs12", os.path.join(authority, "signer.p12"), "--password-file",
               os.path.join(authority, "p12.pass"), "--timestamp", server.url,
               "--timestamp-ca", os.path.join(authority, "ca.pem")]
    builds = env["VELTRANE_BUILD"]
    building = lambda: any(os.path.isdir(os.path.join(builds, d, "win32"))  # noqa: E731
                           for d in os.listdir(builds)) if os.path.isdir(builds) else False
    for (name, options, started), (signal, status) in [
            (case, sent) for case in [("while building", [], building),
                                      ("while signing", signing, connected.is_set)]
            for sent in [(signals.SIGTERM, 143), (signals.SIGHUP, 129)]]:
        label = "%s %s" % (signals.Signals(signal).name, name)
        connected.clear()
        parent = os.path.join(scratch, "interrupted")
        out = os.path.join(parent, "deeper", "release")
        # The run's TMPDIR, which it must leave as it found it.
        tmp = os.path.join(scratch, "interrupted-tmp")
        harness.remove(tmp)
        os.makedirs(tmp)
        process = subprocess.Popen(["bash", *make_release(args, out, *options)],
                                   env=dict(env, TMPDIR=tmp),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if not wait_for(lambda: started() or process.poll() is not None, 300) or \
                process.poll() is not None:
            process.kill()
            failures.append("%s: the run never got there: %r" % (label, process.communicate()))
            continue
        process.send_signal(signal)
        # Far above what a run needs to end (its steps' groups are each
        # given 30 s to go, and a loaded machine took over 60 s in all).
        try:
            _, said = process.communicate(timeout=ENDING_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            failures.append("%s: still running %d s after it" % (label, ENDING_SECONDS))
            continue
        if process.returncode != status:
            failures.append("%s: status %d, not %d: %r" % (label, process.returncode, status, said))
        if os.path.lexists(parent):
            failures.append("%s: %s left behind" % (label, parent))
        if os.path.isdir(builds) and os.listdir(builds):
            failures.append("%s: build folders left: %s" % (label, os.listdir(builds)))
        if os.listdir(tmp):
            failures.append("%s: left in TMPDIR: %s" % (label, os.listdir(tmp)))

    # sign-installer on its own.
    connected.clear()
    folder = os.path.join(scratch, "alone")
    os.makedirs(folder)
    signed = os.path.join(folder, "signed.exe")
    process = subprocess.Popen(["bash", SIGN, *signing, args.exe, signed], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_for(lambda: connected.is_set() or process.poll() is not None, 60) or \
            process.poll() is not None:
        process.kill()
        failures.append("sign-installer alone: it never reached the timestamp server")
    else:
        process.terminate()
        process.wait(timeout=60)
        if process.returncode != 143 or os.listdir(folder):
            failures.append("sign-installer alone, SIGTERM: status %d, left %s" % (
                process.returncode, os.listdir(folder)))
    server.close()

    # An unbound build: cmake early on PATH, dropping the binding option.
    wrapper = os.path.join(scratch, "unbinding-bin")
    os.makedirs(wrapper)
    real_cmake = shutil.which("cmake")
    with open(os.path.join(wrapper, "cmake"), "w") as f:
        f.write('#!/bin/bash\nargs=()\nfor a in "$@"; do [[ $a == -DVELTRANE_RELEASE_PACKAGE=* ]] '
                '|| args+=("$a"); done\nexec %s "${args[@]}"\n' % real_cmake)
    os.chmod(os.path.join(wrapper, "cmake"), 0o755)
    out = os.path.join(scratch, "unbound", "release")
    result = run(make_release(args, out), dict(env, PATH=wrapper + ":" + env["PATH"]))
    if result.returncode != 1 or "is not bound to" not in result.stderr:
        failures.append("an unbound build: status %d, %r" % (result.returncode,
                                                             result.stderr[-300:]))
    if os.path.lexists(os.path.dirname(out)) or (os.path.isdir(builds) and os.listdir(builds)):
        failures.append("an unbound build: something was left")
    return failures


def pem_der(path):
    """The DER bytes of the (first) certificate in a PEM file."""
    with open(path) as f:
        text = f.read()
    body = text.split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0]
    return base64.b64decode("".join(body.split()))


def pem_fingerprint(path):
    """The SHA-256 fingerprint of the certificate in a PEM file, as openssl
    x509 -fingerprint -sha256 gives it (colons, upper case)."""
    digest = hashlib.sha256(pem_der(path)).digest()
    return ":".join("%02X" % b for b in digest)


def fingerprint_failures(result, authority, stamped):
    """A signed run's end: status 0, the signer's fingerprint on a line of
    its own, and a warning exactly when the release is not timestamped."""
    if result.returncode != 0:
        return ["status %d, %r" % (result.returncode, result.stderr[-500:])]
    failures = []
    line = "signer's SHA-256 fingerprint (for verify-release --signer): " + pem_fingerprint(
        os.path.join(authority, "signer.pem"))
    if line not in result.stdout.splitlines():
        failures.append("no line %r in %r" % (line, result.stdout[-500:]))
    warned = "make-release: warning: the installer is not timestamped" in result.stdout
    if warned == stamped:
        failures.append("timestamped %s, warned %s: %r" % (stamped, warned, result.stdout))
    return failures


def timestamp_failures(args, authority, scratch, env):
    """A server that never answers, then a good one: the release is made,
    timestamped by the second; under the default bound, the check gets past
    the silent one to the good one. No server answering: one line first,
    naming the servers and the bound, no build log, no advice about the
    tools' own options, nothing left. make-release's wrong command lines:
    its own usage, status 2; --check."""
    failures = []
    tsa = os.path.join(scratch, "timestamps-tsa")
    os.makedirs(tsa)
    make_tsa(tsa, authority, "/CN=Veltrane Test TSA")
    silent, good = StallingServer(), timestamp_server(tsa)
    good_url = "http://127.0.0.1:%d/" % good.server_address[1]
    signing = ["--pkcs12", os.path.join(authority, "signer.p12"), "--password-file",
               os.path.join(authority, "p12.pass"), "--timestamp-ca",
               os.path.join(authority, "ca.pem")]
    builds = env["VELTRANE_BUILD"]
    # The default bound (30 s) waited out once, beside the releases below,
    # which give a short one.
    default_check = {}
    checking = threading.Thread(target=lambda: default_check.update(result=run(
        [MAKE_RELEASE, "--check", *signing, "--timestamp", silent.url, "--timestamp", good_url],
        env)))
    checking.start()
    try:
        out = os.path.join(scratch, "silent-first")
        result = run(make_release(args, out, *signing, "--timestamp", silent.url, "--timestamp",
                                  good_url, "--timestamp-timeout", "5"), env)
        if result.returncode != 0:
            failures.append("a silent server, then a good one: status %d, %r"
                            % (result.returncode, result.stderr[-600:]))
        else:
            said = token_verify(os.path.join(out, "veltrane-setup.exe"), authority).stdout
            if "Timestamp Server Signature verification: ok" not in said:
                failures.append("a silent server, then a good one: not timestamped: %r"
                                % said[-400:])
            failures += ["a timestamped release: " + line for line in
                         fingerprint_failures(result, authority, stamped=True)]
        out = os.path.join(scratch, "not-timestamped")
        result = run(make_release(args, out, *signing), env)
        failures += ["a release not timestamped: " + line for line in
                     fingerprint_failures(result, authority, stamped=False)]
        dead = "http://127.0.0.1:%d/" % dead_port()
        out = os.path.join(scratch, "unanswered", "release")
        result = run(make_release(args, out, *signing, "--timestamp", silent.url, "--timestamp",
                                  dead, "--timestamp-timeout", "3"), env)
        first = (result.stderr.splitlines() or [""])[0]
        expected = "make-release: no timestamp server answered in 3 s: %s, %s; the installer " \
                   "is not signed" % (silent.url, dead)
        if result.returncode != 1 or first != expected:
            failures.append("no server answering: status %d, first line %r, not %r"
                            % (result.returncode, first, expected))
        for sign in ("-- Configuring", "-- Build files", '"-t" option', "Use the"):
            if sign in result.stdout + result.stderr:
                failures.append("no server answering: %r shown:\n%s" % (sign, result.stderr))
        if os.path.lexists(os.path.dirname(out)) or (os.path.isdir(builds) and os.listdir(builds)):
            failures.append("no server answering: something was left")
        checking.join()
        result = default_check["result"]
        if result.returncode != 0 or "ready to sign: " not in result.stdout:
            failures.append("--check, a silent server then a good one, the default bound: "
                            "status %d, %r" % (result.returncode, result.stdout + result.stderr))
    finally:
        checking.join()
        silent.close()
        good.shutdown()
        good.server_close()

    game, links = os.path.join(DEMO, "tree"), os.path.join(DEMO, "links.args")
    for label, command, status, expected in [
            ("a token without its key", [MAKE_RELEASE, "--pkcs11-module", MODULE, game, links,
                                         os.path.join(scratch, "usage", "r")], 2,
             "make-release: a key in a token needs --pkcs11-module PATH and --key"),
            ("a bound that is not a number", [MAKE_RELEASE, *signing, "--timestamp-timeout", "soon",
                                              game, links, os.path.join(scratch, "usage", "r")], 2,
             "make-release: --timestamp-timeout soon: give a whole number of seconds"),
            ("--check with the names", [MAKE_RELEASE, "--check", *signing, game, links,
                                        os.path.join(scratch, "usage", "r")], 2,
             "make-release: --check takes no GAME, LINKS or OUT"),
            ("--check", [MAKE_RELEASE, "--check", *signing], 0, "ready to sign: "),
            ("sign-installer, a bound of 0 s", [SIGN, "--check", *signing, "--timestamp-timeout",
                                                "0"], 2,
             "sign-installer: --timestamp-timeout 0: give a whole number of seconds, 1 to 9999")]:
        result = run(command, env)
        said = result.stdout + result.stderr
        wrong = []
        if result.returncode != status or expected not in said:
            wrong.append("status %d, %r not in %r" % (result.returncode, expected, said[-500:]))
        script = os.path.basename(command[0])
        if status == 2 and ("usage: scripts/" + script not in result.stderr or
                            (command[0] == MAKE_RELEASE and "UNSIGNED.exe" in result.stderr)):
            wrong.append("not %s's own usage: %r" % (script, result.stderr[-500:]))
        if os.path.lexists(os.path.join(scratch, "usage")):
            wrong.append("something was made")
        failures += ["%s: %s" % (label, line) for line in wrong]
    return failures


HER = 4242  # the other user on the machine, who changes only her own files


def takeover_outcome(status, stderr, out, secret):
    """What is wrong after a run whose OUT another user tried to take: the
    root-only file must be unchanged, and the run either refused OUT as
    there already, leaving hers alone, or made the whole release, root's,
    in it."""
    failures = []
    with open(secret) as f:
        if f.read() != "root's own\n":
            failures.append("her link in OUT had the root-only file written")
    if status != 0:
        if "make-release: %s: already exists" % out not in stderr and \
                "could not be made" not in stderr:
            failures.append("status %d, %r" % (status, stderr[-500:]))
        elif os.path.isdir(out) and os.lstat(out).st_uid != HER:
            failures.append("OUT is not hers, though the run refused it")
        return failures
    info = os.lstat(out)
    names = sorted(os.listdir(out))
    if info.st_uid != 0 or names != ["BUILDINFO", "SHA256SUMS", "kelvo.dat",
                                     "veltrane-setup.exe"]:
        failures.append("OUT is uid %d's and holds %s" % (info.st_uid, names))
    links = [n for n in names if os.path.islink(os.path.join(out, n))]
    sums = subprocess.run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=out,
                          capture_output=True, text=True)
    with open(os.path.join(out, "kelvo.dat"), "rb") as f:
        package = f.read()
    if links or sums.returncode != 0 or package == b"hers":
        failures.append("the release is not whole and the publisher's: links %s, %r"
                        % (links, sums.stdout + sums.stderr))
    return failures


def as_her(*command):
    return ["setpriv", "--reuid", str(HER), "--regid", str(HER), "--clear-groups", "--",
            *command]


def takeover_failures(args, authority, scratch, env):
    """As root, with another user on the machine: OUT in a shared sticky
    folder (as /tmp is), which she tries to make, again and again, with
    SHA256SUMS in it a link to a root-only file and her own kelvo.dat, from
    the run's start or once the run has made OUT: the root-only file is
    unchanged, and the run refuses her OUT or makes the release whole and
    the publisher's. OUT reached through her folder or her link, or in a
    folder anyone may write that is not sticky: refused, nothing made."""
    failures = []
    os.chmod(scratch, 0o755)
    shared = os.path.join(scratch, "shared")
    os.makedirs(shared)
    os.chmod(shared, 0o1777)
    hers = os.path.join(shared, "hers")
    os.makedirs(hers)
    os.chown(hers, HER, HER)
    secret_folder = os.path.join(scratch, "root-only")
    os.makedirs(secret_folder, mode=0o700)
    secret = os.path.join(secret_folder, "secret")
    with open(secret, "w") as f:
        f.write("root's own\n")
    out = os.path.join(shared, "release")
    # Her loop: make OUT, plant the link and her package, again and again.
    loop = ("import os, sys\nout, secret = sys.argv[1], sys.argv[2]\n"
            "while True:\n"
            "    try: os.mkdir(out, 0o777)\n    except OSError: pass\n"
            "    for name, do in (('SHA256SUMS', lambda p: os.symlink(secret, p)),\n"
            "                     ('kelvo.dat', lambda p: open(p, 'w').write('hers'))):\n"
            "        try: do(os.path.join(out, name))\n        except OSError: pass\n")
    builds = env["VELTRANE_BUILD"]
    signing = ["--pkcs12", os.path.join(authority, "signer.p12"), "--password-file",
               os.path.join(authority, "p12.pass")]
    # She starts with the run, and makes OUT while its signing key is
    # checked; or starts once the run has made OUT.
    for label, she_starts in [("she starts with the run", lambda process: True),
                              ("she starts once OUT is made",
                               lambda process: os.path.isdir(out) or process.poll() is not None)]:
        harness.remove(out)
        process = subprocess.Popen(["bash", *make_release(args, out, *signing)], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_for(lambda: she_starts(process), 300)
        attacker = subprocess.Popen(as_her(sys.executable, "-c", loop, out, secret))
        try:
            said = process.communicate(timeout=600)
        finally:
            attacker.kill()
            attacker.wait()
        failures += ["%s: %s" % (label, line) for line in
                     takeover_outcome(process.returncode, said[1], out, secret)]
    harness.remove(out)

    root_folder = os.path.join(scratch, "root-folder")
    os.makedirs(root_folder)
    open_folder = os.path.join(scratch, "anyone-writes")
    os.makedirs(open_folder)
    os.chmod(open_folder, 0o777)
    subprocess.run(as_her("ln", "-s", root_folder, os.path.join(shared, "her-link")), check=True)
    for label, target, expected in [
            ("through her folder", os.path.join(hers, "release"), "belongs to another user"),
            ("through her link", os.path.join(shared, "her-link", "release"),
             "belongs to another user"),
            ("in a folder anyone may write, not sticky", os.path.join(open_folder, "release"),
             "may be written by other users and is not sticky")]:
        result = run(make_release(args, target), env)
        first = (result.stderr.splitlines() or [""])[0]
        if result.returncode != 1 or expected not in first:
            failures.append("%s: status %d, %r" % (label, result.returncode, result.stderr[-400:]))
        if os.listdir(os.path.dirname(os.path.realpath(target))) or (
                os.path.isdir(builds) and os.listdir(builds)):
            failures.append("%s: something was made" % label)
    return failures


def links_failures(args, scratch, env):
    """CRLF LINKS pack as LF; a line that is not one of the shortcut
    options or its value (a --tree, an option with its value on one line,
    an empty line) is refused by its number and text; an unknown option is
    named; --help is no error."""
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
        verified = release_test.verify_as_player(release_test.player_home(scratch), out)
        # Every check passes, but nothing says who published it: status 3.
        if verified.returncode != 3 or "ok      signature: none: the installer is not signed" \
                not in verified.stdout or "nothing in it says who published it" \
                not in verified.stdout:
            failures.append("verify-release on an unsigned release: %r %r" % (
                verified.stdout, verified.stderr))
    # Lines LINKS may not hold, each refused by its number and text before
    # anything is made: mkpackage would take a --tree as the game's folder.
    secret_folder = os.path.join(scratch, "links-root-only")
    os.makedirs(secret_folder, mode=0o700)
    with open(os.path.join(secret_folder, "secret"), "w") as f:
        f.write("root's own\n")
    for label, text, expected in [
            ("a two-word line", b"--link\nkelvo320.lnk=veltrane.exe\n--link readme.lnk=readme.txt\n",
             "line 3: '--link readme.lnk=readme.txt' is more than one option"),
            ("a --tree line and a root-only folder, its file linked",
             b"--tree\n" + secret_folder.encode() + b"\n" + b"".join(
                 b"--link\n%s.lnk=secret\n" % name for name in (b"kelvo320", b"a", b"b")),
             "line 1: '--tree' is not one of the shortcut"),
            ("an option with no value", b"--link\n", "line 1: --link has no value"),
            ("a value where an option belongs", b"kelvo320.lnk=veltrane.exe\n",
             "line 1: 'kelvo320.lnk=veltrane.exe' is not one of the shortcut"),
            ("an empty line", b"--link\n\nreadme.lnk=readme.txt\n", "line 2: an empty line"),
            ("an empty line for a value", b"--icon\nveltrane.exe\n--link\n\n",
             "line 4: an empty line"),
            ("a NUL byte", b"--link\nkelvo320.lnk=veltrane.exe\n--exclude\n.git\0x\n",
             "line 4: a NUL byte")]:
        links = os.path.join(scratch, "links-refused.args")
        with open(links, "wb") as f:
            f.write(text)
        out = os.path.join(scratch, "links-refused")
        result = run(make_release(args, out, links=links), env)
        first = (result.stderr.splitlines() or [""])[0]
        if result.returncode != 1 or not first.startswith("make-release: %s, %s" % (
                links, expected)) or os.path.lexists(out):
            failures.append("%s: status %d, %r" % (label, result.returncode, result.stderr))
        harness.remove(out)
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
    # A version-control folder, at the top or deeper (maps/.git), would
    # publish its history: refused by its path before anything is made,
    # unless LINKS leaves it out, its patterns read as mkpackage reads them.
    with open(os.path.join(DEMO, "links.args")) as f:
        demo_links = [line for line in f.read().splitlines() if line]
    kept = os.path.join(scratch, "links-keeping-git.args")
    with open(kept, "w") as f:
        f.write("\n".join(line for i, line in enumerate(demo_links)
                          if line != ".git" and demo_links[i + 1:i + 2] != [".git"]) + "\n")
    # A pattern that mkpackage (glibc's fnmatch) and Python's fnmatch read
    # differently leaves nothing out that mkpackage would not: "[^.]git" is
    # "any one character but a dot, then git" to mkpackage.
    caret = os.path.join(scratch, "links-caret-git.args")
    with open(kept) as f, open(caret, "w") as g:
        g.write(f.read() + "--exclude\n[^.]git\n")
    # "\\.git" is "/.git" to mkpackage, the top's .git only: maps/.git is
    # packed, whatever a shell would make of the backslash.
    anchored = os.path.join(scratch, "links-anchored-git.args")
    with open(kept) as f, open(anchored, "w") as g:
        g.write(f.read() + "--exclude\n\\.git\n")
    # And judged again from the package's own entries once it is written:
    # an mkpackage that leaves out less than LINKS asks (here one that
    # drops every --exclude) cannot publish it either.
    unexcluding = os.path.join(scratch, "unexcluding", "mkpackage")
    os.makedirs(os.path.dirname(unexcluding))
    with open(unexcluding, "w") as f:
        f.write("#!/bin/bash\nkept=()\nwhile (($#)); do\n  if [[ $1 == --exclude ]]; then "
                "shift 2; continue; fi\n  kept+=(\"$1\"); shift\ndone\nexec %s \"${kept[@]}\"\n"
                % args.mkpackage)
    os.chmod(unexcluding, 0o755)
    # Left out by its name, "--exclude .git" (the demo's LINKS), it is
    # released, deeper down too, and not packed.
    for where, links, mkpackage, released in (
            (".git", kept, args.mkpackage, False),
            ("maps/.git", kept, args.mkpackage, False),
            (".git", caret, args.mkpackage, False),
            ("maps/.git", anchored, args.mkpackage, False),
            (".git", os.path.join(DEMO, "links.args"), unexcluding, False),
            ("maps/.git", os.path.join(DEMO, "links.args"), args.mkpackage, True)):
        game = os.path.join(scratch, "with-git", where.replace("/", "-"))
        harness.remove(game)
        shutil.copytree(os.path.join(DEMO, "tree"), game)
        os.makedirs(os.path.join(game, where, "objects"))
        with open(os.path.join(game, where, "HEAD"), "w") as f:
            f.write("the game's history\n")
        out = os.path.join(scratch, "with-git-release")
        harness.remove(out)
        result = run([MAKE_RELEASE, "--mkpackage", mkpackage, game, links, out], env)
        if released:
            packed = package_entries(os.path.join(out, "kelvo.dat")) \
                if result.returncode == 0 else []
            if result.returncode != 0 or not packed or any(
                    b".git" in name.replace(b"\\", b"/").split(b"/") or
                    b"the game's history" in data for name, data in packed):
                failures.append("%s, left out (%s): status %d, entries %r, %r" % (
                    where, os.path.basename(links), result.returncode,
                    [name for name, _ in packed], result.stderr[-300:]))
        elif result.returncode != 1 or "%s/%s is a version-control folder" % (game, where) \
                not in result.stderr or os.path.lexists(out):
            failures.append("%s, not left out (%s): status %d, %r" % (
                where, os.path.basename(links), result.returncode, result.stderr[-300:]))
    harness.remove(out)
    return failures


def package_entries(path):
    """The (name, bytes) of each entry of a package, read from its table."""
    with open(path, "rb") as f:
        data = f.read()
    entries = []
    for at in range(0, len(data) - 27, 28):
        if data[at] == 0:
            break
        offset, size = (int.from_bytes(data[at + 16 + 4 * i:at + 20 + 4 * i], "little")
                        for i in range(2))
        entries.append((data[at:at + 16].split(b"\0")[0], data[offset:offset + size]))
    return entries


def her_game_failures(args, scratch, env):
    """As root, releasing a game folder she (uid 4242) can reach into: what
    she cannot read is never published. Each row is refused (status 1, no
    OUT), or made without the root-only bytes in any file of the release:
      - her game folder is a link of hers to root's private copy of the
        game (a 0700 folder), which holds a root-only file;
      - a root-only file that lay in a folder of hers (her home), moved by
        her into her game folder: no link anywhere;
      - the same file moved into her folder (maps) in root's game folder;
      - and into root's game folder itself, one that every user may add to
        but that is sticky, as /tmp is."""
    if os.geteuid() != 0:
        return []
    top = os.path.join(scratch, "her-game")
    os.makedirs(top)
    os.chmod(top, 0o755)
    secret = b"root's own, not hers %d" % os.getpid()

    def root_only_in(home):
        kept = os.path.join(home, "notes.txt")  # root's file, in her home
        with open(kept, "wb") as f:
            f.write(secret)
        os.chmod(kept, 0o600)
        return kept

    def her_link(row, home):
        private = os.path.join(row, "private")
        os.makedirs(private, mode=0o700)
        shutil.copytree(os.path.join(DEMO, "tree"), os.path.join(private, "game"))
        with open(os.path.join(private, "game", "secret.txt"), "wb") as f:
            f.write(secret)
        os.chmod(os.path.join(private, "game", "secret.txt"), 0o600)
        game = os.path.join(home, "game")
        subprocess.run(as_her("ln", "-s", os.path.join(private, "game"), game), check=True)
        return game, os.path.join(game, "secret.txt")

    def her_game(row, home):
        game = os.path.join(home, "game")
        shutil.copytree(os.path.join(DEMO, "tree"), game)
        for folder, folders, files in os.walk(game):
            for name in [folder] + [os.path.join(folder, n) for n in folders + files]:
                os.lchown(name, HER, HER)
        moved = os.path.join(game, "notes.txt")
        subprocess.run(as_her("mv", root_only_in(home), moved), check=True)
        return game, moved

    def her_folder_in_roots(row, home):
        game = os.path.join(row, "game")
        shutil.copytree(os.path.join(DEMO, "tree"), game)
        os.lchown(os.path.join(game, "maps"), HER, HER)
        moved = os.path.join(game, "maps", "notes.txt")
        subprocess.run(as_her("mv", root_only_in(home), moved), check=True)
        return game, moved

    def roots_sticky_game(row, home):
        game = os.path.join(row, "game")
        shutil.copytree(os.path.join(DEMO, "tree"), game)
        os.chmod(game, 0o1777)
        moved = os.path.join(game, "notes.txt")
        subprocess.run(as_her("mv", root_only_in(home), moved), check=True)
        return game, moved

    failures = []
    for label, lay_out in (("her game folder a link to root's private copy", her_link),
                           ("a root-only file she moved into her game folder", her_game),
                           ("one she moved into her folder in root's game", her_folder_in_roots),
                           ("one she moved into root's sticky game folder", roots_sticky_game)):
        row = os.path.join(top, lay_out.__name__)
        home = os.path.join(row, "her")
        os.makedirs(home)
        os.chmod(row, 0o755)
        os.lchown(home, HER, HER)
        game, readable = lay_out(row, home)
        if subprocess.run(as_her("cat", readable), capture_output=True).returncode == 0:
            failures.append("%s: she can read the secret: the row shows nothing" % label)
            continue
        out = os.path.join(row, "release")
        result = run([MAKE_RELEASE, "--mkpackage", args.mkpackage, game,
                      os.path.join(DEMO, "links.args"), out], env)
        published = [name for name in (os.listdir(out) if os.path.isdir(out) else [])
                     if secret in open(os.path.join(out, name), "rb").read()]
        if published or (result.returncode != 0 and os.path.lexists(out)) or \
                result.returncode not in (0, 1):
            failures.append("%s: status %d, the root-only bytes published in %s: %r" % (
                label, result.returncode, published, result.stderr[-300:]))
    return failures


def escaped_step_failures(args, scratch, env):
    """A step that leaves a process behind, one that has left the step's
    process group (setsid): here an mkpackage of root's (--mkpackage) that
    packs the game and leaves one that rewrites the package in place, with
    a .git entry, once the installer's build has taken its digest. The
    release is refused (status 1, no OUT), or made with the bytes that
    were checked: its kelvo.dat is the one SHA256SUMS names, with no .git."""
    folder = os.path.join(scratch, "escaping")
    os.makedirs(folder)
    other = os.path.join(folder, "other.dat")
    game = os.path.join(folder, "game")
    shutil.copytree(os.path.join(DEMO, "tree"), game)
    os.makedirs(os.path.join(game, ".git"))
    with open(os.path.join(game, ".git", "config"), "w") as f:
        f.write("[remote]\n")
    subprocess.run([args.mkpackage, "--tree", game, "--link", "kelvo320.lnk=veltrane.exe",
                    "--link", "readme.lnk=readme.txt", "--link", "w.lnk=veltrane.exe", other],
                   check=True, capture_output=True)
    stand_in = os.path.join(folder, "mkpackage")
    with open(stand_in, "w") as f:
        # The helper says it has left the group before the stand-in ends,
        # so that the step's end cannot take it along by chance.
        f.write('#!/bin/sh\nfor last; do :; done\nrun=$(dirname "$(dirname "$last")")\n'
                '%s "$@" || exit $?\n'
                'setsid sh -c \'touch "$3"; while [ ! -e "$1/win32/veltrane-setup.exe" ] && '
                '! ls "$1"/win32/CMakeFiles/veltrane_core.dir/installer/*.obj >/dev/null 2>&1; '
                'do sleep 0.01; done; cat "$4" > "$2"\' sh "$run" "$last" "%s/left" "%s" '
                '</dev/null >/dev/null 2>&1 &\n'
                'while [ ! -e "%s/left" ]; do sleep 0.01; done\n'
                % (args.mkpackage, folder, other, folder))
    os.chmod(stand_in, 0o755)
    out = os.path.join(folder, "release")
    result = run([MAKE_RELEASE, "--mkpackage", stand_in, os.path.join(DEMO, "tree"),
                  os.path.join(DEMO, "links.args"), out], env)
    if result.returncode != 0:
        return [] if result.returncode == 1 and not os.path.lexists(out) else [
            "status %d, OUT left: %r" % (result.returncode, result.stderr[-300:])]
    with open(os.path.join(out, "kelvo.dat"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(os.path.join(out, "SHA256SUMS")) as f:
        named = dict(reversed(line.split()) for line in f)
    names = [name for name, _ in package_entries(os.path.join(out, "kelvo.dat"))]
    if digest != named.get("kelvo.dat") or any(
            name.split(b"\\")[0].lower() == b".git" for name in names):
        return ["made, but kelvo.dat is not the package checked: SHA-256 %s, SHA256SUMS %s, "
                "entries %r" % (digest, named.get("kelvo.dat"), names)]
    return []


# Third round: what the second round's fixes left open.

def helper_processes(path):
    """The processes whose program is the file at path (a helper this test
    compiled into its own scratch folder), by /proc/N/exe."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/exe" % pid) == path:
                found.append(int(pid))
        except OSError:
            continue
    return found


def step_leftover_failures(args, scratch, env):
    """A step that leaves processes end_leftovers cannot end: an mkpackage
    of root's (--mkpackage) that packs the game and leaves escape_pair.c,
    two processes at a time in sessions of their own, the second always a
    child of the first, so that a pass that kills every child of
    make-release and its group never kills the next one. They hold the
    package open for writing and write another over it (one with a .git
    entry) once make-release has ended. The release is refused (status 1,
    no OUT), or made with the bytes checked: once no helper process is
    left, its kelvo.dat is the one SHA256SUMS names, with no .git entry;
    and no helper process outlives make-release by more than its ending."""
    folder = os.path.join(scratch, "leftover-pair")
    os.makedirs(folder)
    helper = os.path.join(folder, "escape_pair")
    subprocess.run(["cc", "-O2", "-o", helper,
                    os.path.join(os.path.dirname(os.path.abspath(__file__)), "escape_pair.c")],
                   check=True)
    other = os.path.join(folder, "other.dat")
    game = os.path.join(folder, "game")
    shutil.copytree(os.path.join(DEMO, "tree"), game)
    os.makedirs(os.path.join(game, ".git"))
    with open(os.path.join(game, ".git", "config"), "w") as f:
        f.write("[remote]\n")
    subprocess.run([args.mkpackage, "--tree", game, "--link", "kelvo320.lnk=veltrane.exe",
                    "--link", "readme.lnk=readme.txt", "--link", "w.lnk=veltrane.exe", other],
                   check=True, capture_output=True)
    marker = os.path.join(folder, "marker")
    stand_in = os.path.join(folder, "mkpackage")
    with open(stand_in, "w") as f:
        f.write('#!/bin/sh\nfor last; do :; done\n%s "$@" || exit $?\n'
                '%s "$last" %s %s </dev/null >/dev/null 2>&1 &\n'
                'while [ ! -e %s.ready ]; do sleep 0.01; done\n'
                % (args.mkpackage, helper, other, marker, marker))
    os.chmod(stand_in, 0o755)
    out = os.path.join(folder, "release")
    result = run([MAKE_RELEASE, "--mkpackage", stand_in, os.path.join(DEMO, "tree"),
                  os.path.join(DEMO, "links.args"), out], env, timeout=1200)
    # The helpers end at once when make-release has ended; a bound on the
    # wait only keeps a broken run from hanging the test.
    wait_for(lambda: not helper_processes(helper), 60)
    left = helper_processes(helper)
    failures = []
    if left:
        failures.append("%d helper processes outlived make-release" % len(left))
        for pid in left:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
    if result.returncode != 0:
        if result.returncode != 1 or os.path.lexists(out):
            failures.append("status %d, OUT left: %r" % (result.returncode, result.stderr[-300:]))
        return failures
    with open(os.path.join(out, "kelvo.dat"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(os.path.join(out, "SHA256SUMS")) as f:
        named = dict(reversed(line.split()) for line in f)
    names = [name for name, _ in package_entries(os.path.join(out, "kelvo.dat"))]
    if digest != named.get("kelvo.dat") or any(
            name.split(b"\\")[0].lower() == b".git" for name in names):
        failures.append("made (status 0), but kelvo.dat is not the package checked: SHA-256 "
                        "%s, SHA256SUMS %s, entries %r" % (digest, named.get("kelvo.dat"),
                                                           names))
    return failures


def root_only_outcome(label, result, out, secret, named):
    """What is wrong with a run that was to refuse what she set up: it must
    end with status 1, naming what it refused (named, a path), and leave no
    OUT; and no file of a release may hold the root-only (or her) bytes."""
    published = [name for name in (os.listdir(out) if os.path.isdir(out) else [])
                 if secret in open(os.path.join(out, name), "rb").read()]
    first = (result.stderr.splitlines() or [""])[0]
    if published or result.returncode != 1 or os.path.lexists(out) or \
            not first.startswith("make-release: ") or named not in first:
        return ["%s: status %d, her or the root-only bytes published in %s, %s not named: %r"
                % (label, result.returncode, published, named, result.stderr[-300:])]
    return []


def her_row(top, name):
    """A row's folder (root's, 0755) with her home in it (hers, 0755)."""
    row = os.path.join(top, name)
    home = os.path.join(row, "her")
    os.makedirs(home)
    os.chmod(row, 0o755)
    os.lchown(home, HER, HER)
    return row, home


def her_links_failures(args, scratch, env):
    """As root, with LINKS where she (uid 4242) can change it: what LINKS
    leaves out stays out. Root's game folder holds priv/keys.txt, root's
    alone (0600, in a 0700 folder), which root's LINKS leaves out with
    --exclude priv. Each row is refused (status 1, no OUT), the file's
    bytes in no file of a release:
      - LINKS in a folder she made first under the name root meant, in a
        shared sticky folder (as /tmp is), root's copy of it then replaced
        by hers, without the --exclude;
      - LINKS a file of hers in a folder of root's (as tar leaves a
        contributor's file when root unpacks it), which she rewrites."""
    if os.geteuid() != 0:
        return []
    top = os.path.join(scratch, "her-links")
    os.makedirs(top)
    os.chmod(top, 0o755)
    secret = b"root's own keys, not hers %d" % os.getpid()
    with open(os.path.join(DEMO, "links.args"), "rb") as f:
        demo_links = f.read()
    roots_links = demo_links + b"--exclude\npriv\n"
    hers = b"".join(line + b"\n" for line in demo_links.splitlines()
                    if line not in (b"--exclude", b".git"))

    def game_in(row):
        game = os.path.join(row, "game")
        shutil.copytree(os.path.join(DEMO, "tree"), game)
        os.makedirs(os.path.join(game, "priv"), mode=0o700)
        with open(os.path.join(game, "priv", "keys.txt"), "wb") as f:
            f.write(secret)
        os.chmod(os.path.join(game, "priv", "keys.txt"), 0o600)
        return game

    def her_folder_first(row, home):
        shared = os.path.join(row, "shared")
        os.makedirs(shared)
        os.chmod(shared, 0o1777)
        folder = os.path.join(shared, "rel")
        subprocess.run(as_her("mkdir", "-m", "777", folder), check=True)
        os.makedirs(folder, exist_ok=True)  # root's mkdir -p: it is there
        links = os.path.join(folder, "links.args")
        with open(links, "wb") as f:
            f.write(roots_links)
        subprocess.run(as_her("sh", "-c", 'printf "%s" "$1" > "$2.new" && mv -f "$2.new" "$2"',
                              "sh", hers.decode(), links), check=True)
        return links

    def her_file_in_roots(row, home):
        links = os.path.join(row, "links.args")
        with open(links, "wb") as f:
            f.write(roots_links)
        os.lchown(links, HER, HER)
        subprocess.run(as_her("sh", "-c", 'printf "%s" "$1" > "$2"', "sh", hers.decode(),
                              links), check=True)
        return links

    failures = []
    for label, lay_out in (("LINKS in a folder she made first", her_folder_first),
                           ("LINKS a file of hers in root's folder", her_file_in_roots)):
        row, home = her_row(top, lay_out.__name__)
        game = game_in(row)
        links = lay_out(row, home)
        if subprocess.run(as_her("cat", os.path.join(game, "priv", "keys.txt")),
                          capture_output=True).returncode == 0:
            failures.append("%s: she can read the secret: the row shows nothing" % label)
            continue
        out = os.path.join(row, "release")
        result = run([MAKE_RELEASE, "--mkpackage", args.mkpackage, game, links, out], env)
        named = os.path.dirname(links) if lay_out is her_folder_first else links
        failures += root_only_outcome(label, result, out, secret, named)
    return failures


def her_writable_file_failures(args, scratch, env):
    """As root, releasing a game folder of root's with one file of root's
    that she (uid 4242) may write: what root publishes is what root chose,
    not what she writes into it. veltrane.exe is made writable to her by
    each of: its mode (0666), its group (hers, 4242, which no group entry
    names: 0664), or an access ACL entry for her alone (mode 0644 with a
    mask of rw); she then writes her own program into it. Each is refused
    (status 1, no OUT), her bytes in no file of a release."""
    if os.geteuid() != 0:
        return []
    top = os.path.join(scratch, "her-writable-file")
    os.makedirs(top)
    os.chmod(top, 0o755)
    theirs = b"MZ her own program, not the publisher's %d" % os.getpid()

    def by_mode(path):
        os.chmod(path, 0o666)

    def by_group(path):
        os.chown(path, 0, HER)
        os.chmod(path, 0o664)

    def by_acl(path):
        os.chmod(path, 0o644)
        entries = [(0x01, 6, 0xFFFFFFFF), (0x02, 6, HER), (0x04, 4, 0xFFFFFFFF),
                   (0x10, 6, 0xFFFFFFFF), (0x20, 4, 0xFFFFFFFF)]
        os.setxattr(path, "system.posix_acl_access", (2).to_bytes(4, "little") + b"".join(
            tag.to_bytes(2, "little") + perm.to_bytes(2, "little") + who.to_bytes(4, "little")
            for tag, perm, who in entries))

    failures = []
    for label, grant in (("by its mode", by_mode), ("by its group", by_group),
                         ("by an ACL entry", by_acl)):
        row = os.path.join(top, grant.__name__)
        os.makedirs(row)
        os.chmod(row, 0o755)
        game = os.path.join(row, "game")
        shutil.copytree(os.path.join(DEMO, "tree"), game)
        program = os.path.join(game, "veltrane.exe")
        grant(program)
        written = subprocess.run(as_her("sh", "-c", 'printf "%s" "$1" > "$2"', "sh",
                                        theirs.decode(), program), capture_output=True)
        if written.returncode != 0:
            failures.append("%s: she could not write the file: the row shows nothing" % label)
            continue
        out = os.path.join(row, "release")
        result = run([MAKE_RELEASE, "--mkpackage", args.mkpackage, game,
                      os.path.join(DEMO, "links.args"), out], env)
        failures += root_only_outcome("a file she may write " + label, result, out, theirs,
                                      program)
    return failures


def demo_shortcut(args, folder):
    """The shortcut file --link kelvo320.lnk=veltrane.exe makes of the demo,
    taken from a package of it: a real shell link."""
    package = os.path.join(folder, "for-shortcut.dat")
    subprocess.run([args.mkpackage, "--tree", os.path.join(DEMO, "tree"), "--link",
                    "kelvo320.lnk=veltrane.exe", "--link", "readme.lnk=readme.txt", "--link",
                    "w.lnk=veltrane.exe", package], check=True, capture_output=True)
    return dict(package_entries(package))[b"kelvo320.lnk"]


def her_shortcut_failures(args, scratch, env):
    """As root, with a --shortcut file she (uid 4242) can change: each row
    is refused (status 1, no OUT), her bytes in no file of a release:
      - the shortcut a file of hers in a folder of root's (as tar leaves a
        contributor's file when root unpacks it), to which she adds her
        own bytes;
      - the shortcut named through a link of hers in a shared sticky
        folder and '..' after it (SHARED/her-link/../kelvo320.lnk): the
        system takes the '..' from where her link leads, her home, where
        the shortcut file is hers; a lexical reading takes it off by name
        and finds root's SHARED."""
    if os.geteuid() != 0:
        return []
    top = os.path.join(scratch, "her-shortcut")
    os.makedirs(top)
    os.chmod(top, 0o755)
    lnk = demo_shortcut(args, top)
    theirs = b"her own shortcut bytes %d" % os.getpid()
    with open(os.path.join(DEMO, "links.args"), "rb") as f:
        rest = f.read().split(b"\n", 2)[2]  # the demo's options after its first --link

    def hers_in_roots(row, home):
        shortcut = os.path.join(row, "kelvo320.lnk")
        with open(shortcut, "wb") as f:
            f.write(lnk)
        os.lchown(shortcut, HER, HER)
        return shortcut

    def dot_dot_after_her_link(row, home):
        shared = os.path.join(row, "shared")
        os.makedirs(shared)
        os.chmod(shared, 0o1777)
        shortcut = os.path.join(home, "kelvo320.lnk")
        with open(shortcut, "wb") as f:
            f.write(lnk)
        os.lchown(shortcut, HER, HER)
        os.makedirs(os.path.join(home, "inner"))
        os.lchown(os.path.join(home, "inner"), HER, HER)
        subprocess.run(as_her("ln", "-s", os.path.join(home, "inner"),
                              os.path.join(shared, "her-link")), check=True)
        return os.path.join(shared, "her-link", "..", "kelvo320.lnk")

    failures = []
    for label, lay_out in (("a shortcut file of hers in root's folder", hers_in_roots),
                           ("'..' after her link", dot_dot_after_her_link)):
        row, home = her_row(top, lay_out.__name__)
        given = lay_out(row, home)
        subprocess.run(as_her("sh", "-c", 'printf "%s" "$1" >> "$2"', "sh", theirs.decode(),
                              given), check=True)
        links = os.path.join(row, "links.args")
        with open(links, "wb") as f:
            f.write(b"--shortcut\n" + given.encode() + b"\n" + rest)
        out = os.path.join(row, "release")
        result = run([MAKE_RELEASE, "--mkpackage", args.mkpackage, os.path.join(DEMO, "tree"),
                      links, out], env)
        named = given if lay_out is hers_in_roots else os.path.dirname(os.path.dirname(given))
        failures += root_only_outcome(label, result, out, theirs, named)
    return failures


def listed_group_of_nobody():
    """A group other than root's whose entry lists nobody and that no
    account has as its own: one a lister of /etc/group and /etc/passwd
    takes for nobody's. None when the system has none."""
    import grp
    import pwd
    own = {entry.pw_gid for entry in pwd.getpwall()}
    for group in grp.getgrall():
        if group.gr_gid != 0 and not group.gr_mem and group.gr_gid not in own:
            return group.gr_gid
    return None


def her_group_failures(args, scratch, env):
    """As root, with her (uid 4242) in a group whose entry does not list
    her (a member by her account's own group, as accounts from a directory
    service that cannot be listed are, or as hers, which /etc/passwd does
    not hold): a folder of that group's that its members may write is one
    she may add to. Each row is refused (status 1, no OUT), the root-only
    bytes in no file of a release:
      - maps in root's game, root:G 0775, into which she moves a root-only
        file that lay in her home;
      - root's game in a folder root:G 0775, which she renames away once
        the run is building mkpackage (after its checks) and replaces with
        a game folder of her own holding that file."""
    if os.geteuid() != 0:
        return []
    gid = listed_group_of_nobody()
    if gid is None:
        return []

    def as_member(*command):
        return ["setpriv", "--reuid", str(HER), "--regid", str(HER), "--groups", str(gid), "--",
                *command]

    top = os.path.join(scratch, "her-group")
    os.makedirs(top)
    os.chmod(top, 0o755)
    secret = b"root's own, not hers %d" % os.getpid()

    def root_only_in(home):
        kept = os.path.join(home, "notes.txt")
        with open(kept, "wb") as f:
            f.write(secret)
        os.chmod(kept, 0o600)
        return kept

    failures = []
    # A folder of G's in root's game.
    row, home = her_row(top, "group_folder_in_game")
    game = os.path.join(row, "game")
    shutil.copytree(os.path.join(DEMO, "tree"), game)
    os.chown(os.path.join(game, "maps"), 0, gid)
    os.chmod(os.path.join(game, "maps"), 0o775)
    subprocess.run(as_member("mv", root_only_in(home), os.path.join(game, "maps", "notes.txt")),
                   check=True)
    out = os.path.join(row, "release")
    result = run([MAKE_RELEASE, "--mkpackage", args.mkpackage, game,
                  os.path.join(DEMO, "links.args"), out], env)
    failures += root_only_outcome("a folder of G's in root's game", result, out, secret,
                                  os.path.join(game, "maps"))
    # Root's game in a folder of G's, swapped once the checks are over: she
    # waits for the build of mkpackage, which every user sees in /proc.
    row, home = her_row(top, "game_in_group_folder")
    team = os.path.join(row, "team")
    os.makedirs(team)
    os.chown(team, 0, gid)
    os.chmod(team, 0o775)
    game = os.path.join(team, "game")
    shutil.copytree(os.path.join(DEMO, "tree"), game)
    copy = os.path.join(home, "copy")
    shutil.copytree(os.path.join(DEMO, "tree"), copy)
    for folder, folders, files in os.walk(copy):
        for name in [folder] + [os.path.join(folder, n) for n in folders + files]:
            os.lchown(name, HER, HER)
    kept = root_only_in(home)
    swapper = subprocess.Popen(as_member(sys.executable, "-c", SWAP_ON_BUILD, game, kept, copy),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = os.path.join(row, "release")
    result = run([MAKE_RELEASE, game, os.path.join(DEMO, "links.args"), out], env,
                 timeout=3600)
    swapper.kill()
    swapper.wait()
    failures += root_only_outcome("root's game in a folder of G's, swapped", result, out, secret,
                                  team)
    return failures


# Her side of the swap: once a cmake that builds mkpackage runs, GAME is
# renamed away and a copy of her own, with the root-only file, put there.
SWAP_ON_BUILD = r"""
import os, shutil, sys, time
game, secret, copy = sys.argv[1:4]
while True:
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(words[0]) == b"cmake" and b"mkpackage" in words:
            os.rename(game, game + ".old")
            shutil.copytree(copy, game)
            os.rename(secret, os.path.join(game, "notes.txt"))
            sys.exit(0)
    time.sleep(0.01)
"""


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


PIN = "pin-5c1e9a7f03"
MODULE = "/usr/lib/softhsm/libsofthsm2.so"
# OpenSC's module, which finds no token on a machine with no card reader.
NO_TOKEN_MODULE = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so"
KEY_URI = "pkcs11:token=publisher;object=signkey;type=private"
CERT_URI = "pkcs11:token=publisher;object=signcert;type=cert"
# How long the token's certificate lasts, in days, against the CA's two:
# a verification a day and a half on falls after its end, within the CA's.
CERT_DAYS = "1"
AFTER_EXPIRY = 36 * 3600


def make_token(folder, authority, env):
    """A SoftHSM token of the test's own (SOFTHSM2_CONF in env) holding a
    key made in it, with a code-signing certificate the test CA issued for
    it (in the token and as token.pem), one without digital signatures
    (encipher.pem), and a timestamping authority under the same CA."""
    os.makedirs(os.path.join(folder, "tokens"))
    conf = os.path.join(folder, "softhsm2.conf")
    with open(conf, "w") as f:
        f.write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
                % os.path.join(folder, "tokens"))
    env["SOFTHSM2_CONF"] = conf
    def sh(*words, **kw):
        kw.setdefault("env", env)
        subprocess.run(words, cwd=folder, check=True, capture_output=True, **kw)
    sh("softhsm2-util", "--init-token", "--free", "--label", "publisher", "--pin", PIN,
       "--so-pin", "so-" + PIN)
    sh("pkcs11-tool", "--module", MODULE, "--login", "--pin", PIN, "--token-label", "publisher",
       "--keypairgen", "--key-type", "rsa:2048", "--id", "01", "--label", "signkey")
    pin_pipe = os.pipe()
    os.write(pin_pipe[1], PIN.encode())
    os.close(pin_pipe[1])
    sh("openssl", "req", "-new", "-engine", "pkcs11", "-keyform", "engine", "-key",
       KEY_URI + ";pin-source=/dev/fd/%d" % pin_pipe[0], "-subj", "/CN=Veltrane Token Publisher",
       "-out", "token.csr", pass_fds=[pin_pipe[0]], env=dict(env, OPENSSL_CONF="/dev/null"))
    os.close(pin_pipe[0])
    ca = ["-CA", os.path.join(authority, "ca.pem"), "-CAkey", os.path.join(authority, "ca.key"),
          "-CAcreateserial"]
    for name, extensions in [("token", "keyUsage=critical,digitalSignature\n"
                                       "extendedKeyUsage=codeSigning\n"),
                             ("encipher", "keyUsage=critical,keyEncipherment\n"
                                          "extendedKeyUsage=codeSigning\n")]:
        with open(os.path.join(folder, name + ".ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\n" + extensions)
        sh("openssl", "x509", "-req", "-in", "token.csr", *ca, "-days", CERT_DAYS, "-extfile",
           name + ".ext", "-out", name + ".pem")
    sh("openssl", "x509", "-in", "token.pem", "-outform", "der", "-out", "token.der")
    sh("pkcs11-tool", "--module", MODULE, "--login", "--pin", PIN, "--token-label", "publisher",
       "--write-object", "token.der", "--type", "cert", "--id", "01", "--label", "signcert")
    with open(os.path.join(folder, "pin"), "w") as f:
        f.write(PIN + "\n")
    make_tsa(folder, authority, "/CN=Veltrane Test TSA")


def make_tsa(folder, authority, subject):
    """A timestamping authority issued by the CA in `authority` (ca.pem,
    ca.key), with the tsa.cnf that `openssl ts -reply` reads, in folder."""
    def sh(*words):
        subprocess.run(words, cwd=folder, check=True, capture_output=True)
    with open(os.path.join(folder, "tsa.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=critical,timeStamping\n")
    sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "tsa.key", "-subj",
       subject, "-out", "tsa.csr")
    sh("openssl", "x509", "-req", "-in", "tsa.csr", "-CA", os.path.join(authority, "ca.pem"),
       "-CAkey", os.path.join(authority, "ca.key"), "-CAcreateserial", "-days", "2",
       "-extfile", "tsa.ext", "-out", "tsa.pem")
    write_tsa_config(folder)


def write_tsa_config(folder):
    """The serial file and the tsa.cnf that `openssl ts -reply` reads, for
    the TSA whose tsa.pem and tsa.key are in folder. openssl ts rewrites
    the serial file at each answer, so servers answering at once each need
    a folder of their own."""
    with open(os.path.join(folder, "tsaserial"), "w") as f:
        f.write("01\n")
    with open(os.path.join(folder, "tsa.cnf"), "w") as f:
        f.write("[tsa]\ndefault_tsa = tsa_config\n[tsa_config]\ndir = .\n"
                "serial = %s/tsaserial\nsigner_cert = %s/tsa.pem\ncerts = %s/tsa.pem\n"
                "signer_key = %s/tsa.key\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                "digests = sha256, sha384, sha512\naccuracy = secs:1\nordering = yes\n"
                "tsa_name = no\ness_cert_id_chain = no\ness_cert_id_alg = sha256\n"
                % ((folder,) * 4))


def timestamp_reply(tsa, query):
    """openssl ts -reply's answer to one RFC 3161 query, by the TSA in tsa."""
    return subprocess.run(["openssl", "ts", "-reply", "-config", os.path.join(tsa, "tsa.cnf"),
                           "-queryfile", "/dev/stdin", "-out", "/dev/stdout"], input=query,
                          capture_output=True, cwd=tsa).stdout


def timestamp_server(token, on_query=None, change=None):
    """An RFC 3161 server on 127.0.0.1: each request answered by openssl ts
    -reply with the test TSA, after on_query(query) when given, the answer
    given through change(answer) when given; returns the server, stopped
    with shutdown()."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers["Content-Length"]))
            if on_query is not None:
                on_query(query)
            reply = timestamp_reply(token, query)
            if change is not None:
                reply = change(reply)
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *_):
            pass
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def dead_port():
    """A port on 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def token_verify(exe, authority, *extra):
    return subprocess.run(["osslsigncode", "verify", "-in", exe, "-CAfile",
                           os.path.join(authority, "ca.pem"), "-TSA-CAfile",
                           os.path.join(authority, "ca.pem"), *extra],
                          capture_output=True, text=True)


def token_failures(args, authority, scratch, env):
    """The token's refusals, a timestamped token-signed release and what it
    verifies to, dead timestamp servers, and SIGKILL while signing."""
    failures = []
    token = os.path.join(scratch, "token")
    env = dict(env)
    make_token(token, authority, env)
    a = lambda name: os.path.join(authority, name)  # noqa: E731
    t = lambda name: os.path.join(token, name)  # noqa: E731
    with open(t("wrong-pin"), "w") as f:
        f.write("not-the-pin\n")
    in_token = ["--pkcs11-module", MODULE, "--key", KEY_URI]
    refusals = [
        ("a wrong PIN", in_token + ["--cert", t("token.pem"), "--pin-file", t("wrong-pin")],
         "the PIN in %s does not open the token of %s" % (t("wrong-pin"), KEY_URI)),
        ("a key that is not the certificate's", ["--cert", a("signer.pem"), "--key", a("ca.key")],
         "the key %s does not belong to the certificate in %s" % (a("ca.key"), a("signer.pem"))),
        ("a CA's certificate", ["--cert", a("ca.pem"), "--key", a("ca.key")],
         "the certificate in %s is a CA's, not a publisher's" % a("ca.pem")),
        ("a certificate without digital signatures",
         in_token + ["--cert", t("encipher.pem"), "--pin-file", t("pin")],
         "the certificate in %s does not allow digital signatures" % t("encipher.pem")),
        ("a module that reaches no token", ["--pkcs11-module", NO_TOKEN_MODULE, "--key",
                                            KEY_URI, "--cert", t("token.pem"), "--pin-file",
                                            t("pin")],
         "no token was found through the PKCS#11 module %s" % NO_TOKEN_MODULE),
    ]
    for name, options, expected in refusals:
        out = os.path.join(scratch, "refused", "release")
        result = run(make_release(args, out, *options), env)
        own = [line for line in result.stderr.splitlines() if not line.startswith("    ")]
        if result.returncode != 1 or len(own) != 1 or not own[0].startswith(
                "make-release: " + expected):
            failures.append("%s: status %d, said %r" % (name, result.returncode, result.stderr))
        if os.path.lexists(os.path.dirname(out)) or builds_left(env):
            failures.append("%s: something was made" % name)

    server = timestamp_server(token)
    try:
        good = "http://127.0.0.1:%d/" % server.server_address[1]
        dead = "http://127.0.0.1:%d/" % dead_port()
        out = os.path.join(scratch, "token-release")
        result = run(make_release(args, out, *in_token, "--cert", CERT_URI, "--pin-file", "-",
                                  "--timestamp", dead, "--timestamp", good,
                                  "--timestamp-ca", a("ca.pem")), env,
                     input=PIN + "\n")
        exe = os.path.join(out, "veltrane-setup.exe")
        if result.returncode != 0:
            failures.append("a token-signed release: status %d, %r" % (result.returncode,
                                                                       result.stderr[-600:]))
        else:
            now = token_verify(exe, authority)
            if now.returncode != 0 or "Timestamp Server Signature verification: ok" \
                    not in now.stdout:
                failures.append("the token-signed release does not verify with its timestamp: "
                                "%r" % now.stdout[-600:])
            later = int(time.time()) + AFTER_EXPIRY
            if token_verify(exe, authority, "-time", str(later)).returncode != 0:
                failures.append("the timestamped release does not verify after the "
                                "certificate's end")
            plain = os.path.join(scratch, "untimestamped.exe")
            signed = subprocess.run(
                ["bash", SIGN, *in_token, "--cert", t("token.pem"), "--pin-file", t("pin"),
                 args.exe, plain], env=env, capture_output=True, text=True)
            if signed.returncode != 0 or token_verify(
                    plain, authority, "-time", str(later)).returncode == 0:
                failures.append("an untimestamped signature: status %d, and it verifies after "
                                "the certificate's end, or could not be made: %r" % (
                                    signed.returncode, signed.stderr[-300:]))
        out = os.path.join(scratch, "no-timestamp", "release")
        result = run(make_release(args, out, *in_token, "--cert", t("token.pem"), "--pin-file",
                                  t("pin"), "--timestamp", dead, "--timestamp-ca",
                                  a("ca.pem")), env)
        if result.returncode != 1 or "no timestamp server answered" not in result.stderr:
            failures.append("dead timestamp servers: status %d, %r" % (result.returncode,
                                                                       result.stderr[-300:]))
        if os.path.lexists(os.path.dirname(out)) or builds_left(env):
            failures.append("dead timestamp servers: something was left")
    finally:
        server.shutdown()
        server.server_close()
    failures += secret_argument_failures(args, authority, token, scratch, env)
    failures += killed_while_signing(args, authority, token, scratch, env)
    return failures


def secret_argument_failures(args, authority, token, scratch, env):
    """Every command line is there for each local user to read (ps, /proc):
    with stand-ins early on PATH for openssl, osslsigncode, pkcs11-tool and
    curl that log their arguments and then run the real tool, a signing
    with the token's PIN and one with the PKCS#12 password, each from a
    file and from standard input, put neither secret in any tool's
    arguments."""
    failures = []
    stand_ins = os.path.join(scratch, "logging-bin")
    os.makedirs(stand_ins)
    log = os.path.join(scratch, "arguments.log")
    for tool in ("openssl", "osslsigncode", "pkcs11-tool", "curl"):
        real = shutil.which(tool)
        with open(os.path.join(stand_ins, tool), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "%s $*" >> "%s"\nexec "%s" "$@"\n'
                    % (tool, log, real))
        os.chmod(os.path.join(stand_ins, tool), 0o755)
    logged = dict(env, PATH=stand_ins + ":" + env["PATH"])
    password = release_test.PASSWORD.decode().strip()
    for label, options, secret, given in [
            ("the PIN from a file", ["--pkcs11-module", MODULE, "--key", KEY_URI, "--cert",
                                     os.path.join(token, "token.pem"), "--pin-file",
                                     os.path.join(token, "pin")], PIN, None),
            ("the PIN on standard input", ["--pkcs11-module", MODULE, "--key", KEY_URI,
                                           "--cert", os.path.join(token, "token.pem"),
                                           "--pin-file", "-"], PIN, PIN + "\n"),
            ("the password from a file", ["--pkcs12", os.path.join(authority, "signer.p12"),
                                          "--password-file",
                                          os.path.join(authority, "p12.pass")], password, None),
            ("the password on standard input", ["--pkcs12",
                                                os.path.join(authority, "signer.p12"),
                                                "--password-file", "-"], password,
             password + "\n")]:
        harness.remove(log)
        signed = os.path.join(scratch, "logged-signed.exe")
        harness.remove(signed)
        result = run([SIGN, *options, args.exe, signed], logged, input=given)
        with open(log) if os.path.exists(log) else open(os.devnull) as f:
            arguments = f.read()
        if result.returncode != 0 or "osslsigncode sign" not in arguments:
            failures.append("%s: the signing failed or ran no osslsigncode: %r" % (
                label, result.stderr[-300:]))
        if secret in arguments:
            failures.append("%s: the secret is in a tool's arguments: %r" % (
                label, [line for line in arguments.splitlines() if secret in line]))
    return failures


def processes_running(word):
    """The processes whose command line holds word, but for zombies."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if word in command and state != "Z":
            found.append("%s %s" % (pid, command.strip()))
    return found


def files_holding(folders, secret, passed_over):
    """The files under folders, but for those under passed_over, that hold
    secret."""
    found = []
    for folder in folders:
        for root, dirs, files in os.walk(folder):
            dirs[:] = [d for d in dirs if os.path.join(root, d) not in passed_over]
            for name in files:
                path = os.path.join(root, name)
                try:
                    with open(path, "rb") as f:
                        if secret in f.read():
                            found.append(path)
                except OSError:
                    pass
    return found


def killed_while_signing(args, authority, token, scratch, env):
    """make-release given the PIN (a token) or the password (a PKCS#12
    file) on standard input, SIGKILLed while osslsigncode waits on a
    timestamp server that never answers: within a few seconds no signer is
    left running, and no file under the scratch folder, the run's TMPDIR or
    the build tree holds the secret."""
    failures = []
    tmp = os.path.join(scratch, "tmp")
    os.makedirs(tmp, exist_ok=True)
    for name, options, secret in [
            ("a token's PIN", ["--pkcs11-module", MODULE, "--key", KEY_URI, "--cert",
                               os.path.join(token, "token.pem"), "--pin-file", "-"], PIN),
            ("a PKCS#12 password", ["--pkcs12", os.path.join(authority, "signer.p12"),
                                    "--password-file", "-"],
             release_test.PASSWORD.decode().strip())]:
        listener = StallingServer(token)
        connected = listener.connected
        marker = "veltrane-killed-%d" % listener.port
        out = os.path.join(scratch, marker, "release")
        process = subprocess.Popen(
            ["bash", *make_release(args, out, *options, "--timestamp", listener.url,
                                   "--timestamp-ca", os.path.join(authority, "ca.pem"))],
            env=dict(env, TMPDIR=tmp), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        process.stdin.write((secret + "\n").encode())
        process.stdin.close()
        if not wait_for(lambda: connected.is_set() or process.poll() is not None, 300) or \
                process.poll() is not None:
            process.kill()
            failures.append("%s: the run never reached the timestamp server" % name)
            listener.close()
            continue
        process.kill()
        process.wait()
        if not wait_for(lambda: not processes_running(marker), 15):
            failures.append("%s: still running 15 s after make-release was killed: %s" % (
                name, processes_running(marker)))
        # The test's own token and authority hold the secret, as given, and
        # so does the player's clone of the source, which holds this test.
        holding = files_holding([scratch, env["VELTRANE_BUILD"]], secret.encode(),
                                [token, authority, os.path.join(scratch, "player")])
        if holding:
            failures.append("%s: the secret is in %s" % (name, holding))
        listener.close()
        harness.remove(os.path.join(scratch, marker))
        for folder in builds_left(env):
            harness.remove(os.path.join(env["VELTRANE_BUILD"], folder))
    return failures


def hostile_root(scratch):
    """A folder of root's, 0755, holding a shared sticky folder (as /tmp
    is) and a root-only folder with two root-only files; (shared, the
    root-only folder, its two files), each file holding "root's own"."""
    os.chmod(os.path.dirname(scratch), 0o755)  # the test's scratch folder, for her to pass
    top = os.path.join(scratch, "hostile")
    os.makedirs(top)
    os.chmod(scratch, 0o755)
    os.chmod(top, 0o755)
    shared = os.path.join(top, "shared")
    os.makedirs(shared)
    os.chmod(shared, 0o1777)
    private = os.path.join(top, "root-only")
    os.makedirs(private, mode=0o700)
    secrets = []
    for name in ("one", "two"):
        secrets.append(os.path.join(private, name))
        with open(secrets[-1], "w") as f:
            f.write("root's own\n")
    return shared, private, secrets


def untouched(private, secrets):
    """What changed in the root-only folder: its mode, its names, its
    files' bytes."""
    wrong = []
    if stat.S_IMODE(os.lstat(private).st_mode) != 0o700:
        wrong.append("the root-only folder is now mode %o" % stat.S_IMODE(
            os.lstat(private).st_mode))
    if sorted(os.listdir(private)) != sorted(os.path.basename(p) for p in secrets):
        wrong.append("the root-only folder now holds %s" % sorted(os.listdir(private)))
    for path in secrets:
        with open(path) as f:
            if f.read() != "root's own\n":
                wrong.append("%s was written" % path)
    return wrong


# Her loop in a build root she may change: each entry of root's there is
# moved aside, and a folder of hers put in its place, whose release/
# holds her kelvo.dat and links at BUILDINFO and SHA256SUMS, and whose log
# is a link; each link leads to a root-only file.
SWAPPER = """import os, sys
root, one, two = sys.argv[1:]
while True:
    for name in os.listdir(root):
        path = os.path.join(root, name)
        try:
            if name.startswith("hers-") or os.lstat(path).st_uid != 0:
                continue
            os.rename(path, os.path.join(root, "hers-" + name))
            os.mkdir(path, 0o777)
            os.mkdir(os.path.join(path, "release"), 0o777)
            with open(os.path.join(path, "release", "kelvo.dat"), "w") as f:
                f.write("hers")
            os.symlink(one, os.path.join(path, "release", "BUILDINFO"))
            os.symlink(one, os.path.join(path, "release", "SHA256SUMS"))
            os.symlink(two, os.path.join(path, "log"))
        except OSError:
            pass
"""


def build_root_failures(args, scratch, env):
    """As root, the build root in a shared sticky folder: made first by
    her, mode 0777; or root's, but mode 0777 and not sticky. Either way
    she moves the run's private folder aside and puts hers in its place,
    with links at release/BUILDINFO and at log to root-only files. The run
    is refused by the walk to the build root, naming it, before anything
    is packed: the root-only files are unchanged and no OUT is made. The
    two rows run side by side."""
    shared, private, secrets = hostile_root(os.path.join(scratch, "build-root"))
    rows = []
    for label, owner, expected in [("her build root, made first 0777", HER,
                                    "belongs to another user"),
                                   ("root's build root, 0777 and not sticky", 0,
                                    "may be written by other users and is not sticky")]:
        builds = os.path.join(shared, "builds-%d" % owner)
        if owner == HER:
            subprocess.run(as_her("mkdir", "-m", "777", builds), check=True)
        else:
            os.makedirs(builds)
            os.chmod(builds, 0o777)
        out = os.path.join(scratch, "build-root", "release-%d" % owner)
        attacker = subprocess.Popen(as_her(sys.executable, "-c", SWAPPER, builds, *secrets))
        process = subprocess.Popen(["bash", *make_release(args, out)],
                                   env=dict(env, VELTRANE_BUILD=builds),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        rows.append((label, expected, builds, out, attacker, process))
    failures = []
    for label, expected, builds, out, attacker, process in rows:
        try:
            _, said = process.communicate(timeout=600)
        finally:
            attacker.kill()
            attacker.wait()
        first = (said.splitlines() or [""])[0]
        if process.returncode != 1 or not first.startswith("make-release: ") or \
                expected not in first or builds not in first:
            failures.append("%s: status %d, %r" % (label, process.returncode, said[-500:]))
        if os.path.lexists(out):
            failures.append("%s: %s was made" % (label, out))
        ours = [n for n in os.listdir(builds) if os.lstat(os.path.join(builds, n)).st_uid == 0]
        if ours:
            failures.append("%s: the run made %s in her build root" % (label, ours))
    failures += untouched(private, secrets)
    return failures


# Her loop in the folder OUT is made in: OUT renamed aside and its name
# made a link to the root-only folder, again and again.
RELINKER = """import os, sys
out, target = sys.argv[1:]
while True:
    try:
        os.rename(out, out + ".hers")
        os.symlink(target, out)
    except OSError:
        pass
"""


def release_modes(folder, top):
    """Each name from top down to the release folder and in it, with its
    mode; the files' bytes too."""
    seen, path = {}, folder
    while True:
        seen[os.path.relpath(path, os.path.dirname(top)) if path != folder else "OUT"] = \
            stat.S_IMODE(os.lstat(path).st_mode)
        if path == top:
            break
        path = os.path.dirname(path)
    contents = {}
    for name in sorted(os.listdir(folder)):
        info = os.lstat(os.path.join(folder, name))
        seen["OUT/" + name] = stat.S_IMODE(info.st_mode) if stat.S_ISREG(info.st_mode) else \
            "not a plain file"
        with open(os.path.join(folder, name), "rb") as f:
            contents[name] = f.read()
    return seen, contents


def umask_failures(args, scratch, env):
    """A release made under umask 000, in two parent folders it makes in a
    shared sticky folder, while she renames OUT away and links its name to
    a root-only folder; beside it one made under umask 077. The root-only
    folder keeps its mode and its files; both releases are root's, whole,
    and hold the same files with the same bytes; OUT and the folders it
    made are 0755, the files 0644, under either umask."""
    shared, private, secrets = hostile_root(os.path.join(scratch, "umask"))
    loose = os.path.join(shared, "made", "by-the-run", "release")
    tight = os.path.join(scratch, "umask", "tight", "release")
    os.makedirs(os.path.dirname(loose), mode=0o755)  # made by hand: her loop needs it
    harness.remove(os.path.dirname(loose))
    attacker = subprocess.Popen(as_her(sys.executable, "-c", RELINKER, loose, private))
    runs = [(name, out, subprocess.Popen(["bash", *make_release(args, out)], env=env,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True, preexec_fn=lambda m=mask: os.umask(m)))
            for name, out, mask in [("umask 000", loose, 0o000), ("umask 077", tight, 0o077)]]
    failures, found = [], {}
    try:
        for name, out, process in runs:
            _, said = process.communicate(timeout=600)
            if process.returncode != 0:
                failures.append("%s: status %d, %r" % (name, process.returncode, said[-500:]))
                continue
            if os.path.islink(out) or os.lstat(out).st_uid != 0:
                failures.append("%s: OUT is not root's folder" % name)
                continue
            found[name] = release_modes(out, os.path.dirname(os.path.dirname(out)))
    finally:
        attacker.kill()
        attacker.wait()
    failures += untouched(private, secrets)
    for name, (modes, _) in found.items():
        wrong = {k: "%o" % v if isinstance(v, int) else v for k, v in modes.items()
                 if v != (0o644 if k.startswith("OUT/") else 0o755)}
        if wrong or sorted(k for k in modes if k.startswith("OUT/")) != [
                "OUT/" + n for n in sorted(("BUILDINFO", "SHA256SUMS", "kelvo.dat",
                                            "veltrane-setup.exe"))]:
            failures.append("%s: modes %s" % (name, wrong or sorted(modes)))
    if len(found) == 2 and found["umask 000"][1] != found["umask 077"][1]:
        failures.append("the two releases differ in %s" % [
            n for n in found["umask 000"][1] if found["umask 000"][1][n] !=
            found["umask 077"][1].get(n)])
    return failures


class EndlessServer:
    """A timestamp server on 127.0.0.1 that answers every request with 200
    and a body that never ends: without a length, or under a
    Content-Length of a gigabyte."""

    def __init__(self, says_length):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                if says_length:
                    self.send_header("Content-Length", str(1 << 30))
                self.end_headers()
                block = b"\x30" * 65536
                try:
                    while True:
                        self.wfile.write(block)
                except OSError:
                    pass

            def log_message(self, *_):
                pass
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def folder_bytes(folder):
    return sum(os.lstat(os.path.join(root, n)).st_size
               for root, dirs, files in os.walk(folder) for n in files + dirs)


def endless_answer_failures(args, authority, scratch, env):
    """A timestamp server whose answer never ends, with no length or a
    gigabyte's, under a 2 s bound: sign-installer --check, and a signing,
    each fail with the one line naming the server, the server's reason is
    the answer's size bound, no signed file is made, and the TMPDIR they
    ran with holds less than a megabyte. The rows run side by side."""
    signing = ["--pkcs12", os.path.join(authority, "signer.p12"), "--password-file",
               os.path.join(authority, "p12.pass"), "--timestamp-timeout", "2"]
    servers = [EndlessServer(False), EndlessServer(True)]
    rows = []
    try:
        for server, length in zip(servers, ("no length", "a gigabyte's length")):
            for what, names in [("--check", ["--check"]), ("a signing", [])]:
                folder = os.path.join(scratch, "endless-%d" % len(rows))
                tmp = os.path.join(folder, "tmp")
                os.makedirs(tmp)
                signed = os.path.join(folder, "signed.exe")
                command = [SIGN, *signing, "--timestamp", server.url, *names]
                if not names:
                    command += [args.exe, signed]
                rows.append(("%s, %s" % (what, length), server.url, tmp, signed,
                             subprocess.Popen(["bash", *command], env=dict(env, TMPDIR=tmp),
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                              text=True)))
        failures = []
        for label, url, tmp, signed, process in rows:
            try:
                _, said = process.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                process.kill()
                process.communicate()
                failures.append("%s: still running after 120 s" % label)
                continue
            lines = said.splitlines()
            expected = "sign-installer: no timestamp server answered in 2 s: %s; the installer " \
                       "is not signed" % url
            if process.returncode != 1 or lines[:1] != [expected] or len(lines) != 2 or \
                    not lines[1].startswith("    %s: its answer is " % url) or \
                    "more than a timestamp can be (65536" not in lines[1]:
                failures.append("%s: status %d, %r" % (label, process.returncode, said[-500:]))
            if os.path.lexists(signed):
                failures.append("%s: a signed file was made" % label)
            if folder_bytes(tmp) > (1 << 20):
                failures.append("%s: TMPDIR holds %d bytes" % (label, folder_bytes(tmp)))
        return failures
    finally:
        for server in servers:
            server.close()


def run_processes(marker):
    """The processes (but zombies) whose environment holds marker, as
    "pid command line"."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                environment = f.read().split(b"\0")
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if marker.encode() in environment and state != "Z":
            found.append("%s %s" % (pid, command))
    return found


def killed_step_failures(args, authority, scratch, env):
    """make-release SIGKILLed during each of its steps: configuring
    mkpackage, building it, packing, configuring the installer, building
    it, and signing. The step killed is one that never ends by itself: a
    stand-in cmake (early on PATH, the real one for every other step) or
    mkpackage that waits on a child of its own, or osslsigncode waiting on
    a timestamp server that never answers. Within a while of the kill no
    process of the run is left, the step's children included. The rows run
    side by side, each with a mark in its environment that tells its
    processes."""
    tsa = os.path.join(scratch, "killed-steps-tsa")
    os.makedirs(tsa)
    make_tsa(tsa, authority, "/CN=Veltrane Test TSA")
    server = StallingServer(tsa)
    stand_ins = os.path.join(scratch, "slow-bin")
    os.makedirs(stand_ins)
    # Each waits on a child of its own when its arguments hold the words
    # in VELTRANE_SLOW_WORDS; the real tool otherwise.
    for name, real in (("cmake", shutil.which("cmake")), ("mkpackage", args.mkpackage)):
        with open(os.path.join(stand_ins, name), "w") as f:
            f.write('#!/bin/sh\ncase " $* " in *" $VELTRANE_SLOW_WORDS "*) sleep 3600 & wait ;; '
                    'esac\nexec %s "$@"\n' % real)
        os.chmod(os.path.join(stand_ins, name), 0o755)
    signing = ["--pkcs12", os.path.join(authority, "signer.p12"), "--password-file",
               os.path.join(authority, "p12.pass"), "--timestamp", server.url,
               "--timestamp-ca", os.path.join(authority, "ca.pem")]
    slow_mkpackage = ["--mkpackage", os.path.join(stand_ins, "mkpackage")]
    sleeping = lambda command: command == "sleep 3600"  # noqa: E731
    rows = [("configuring mkpackage", "--preset host", [], sleeping),
            ("building mkpackage", "--target mkpackage", [], sleeping),
            ("packing", "--tree", slow_mkpackage, sleeping),
            ("configuring the installer", "--preset win32", slow_mkpackage, sleeping),
            ("building the installer", "--target veltrane-setup", slow_mkpackage, sleeping),
            ("signing", "none", slow_mkpackage + signing,
             lambda command: command.split(" ")[:2] == ["osslsigncode", "add"])]
    started = []
    for index, (label, words, options, step) in enumerate(rows):
        marker = "%d-%d" % (os.getpid(), index)
        out = os.path.join(scratch, "killed-steps-%d" % index, "release")
        command = [MAKE_RELEASE, os.path.join(DEMO, "tree"), os.path.join(DEMO, "links.args"),
                   out, *options]
        process = subprocess.Popen(
            ["bash", *command], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env=dict(env, VELTRANE_BUILD=os.path.join(scratch, "killed-builds", str(index)),
                     PATH=stand_ins + ":" + env["PATH"], VELTRANE_SLOW_WORDS=words,
                     VELTRANE_KILLED_STEP=marker))
        started.append((label, "VELTRANE_KILLED_STEP=" + marker, step, process))
    failures = []
    try:
        for label, marker, step, process in started:
            reached = wait_for(lambda: process.poll() is not None or any(
                step((p.split(" ", 1) + [""])[1]) for p in run_processes(marker)), 300)
            if not reached or process.poll() is not None:
                process.kill()
                failures.append("%s: the run never got there: %r" % (
                    label, process.communicate()[1][-300:]))
                continue
            process.kill()
            process.wait()
        for label, marker, step, process in started:
            if not wait_for(lambda: not run_processes(marker), 30):
                left = run_processes(marker)
                failures.append("%s: left running after SIGKILL: %s" % (label, left))
                for line in left:
                    try:
                        os.kill(int(line.split()[0]), 9)
                    except OSError:
                        pass
    finally:
        server.close()
        for label, marker, step, process in started:
            if process.poll() is None:
                process.kill()
            process.wait()
            process.stderr.close()
    return failures


def source_state_failures(args, scratch, env):
    """A clone of the source with an untracked file that is not ignored:
    make-release refuses it as uncommitted changes; with an ignored one
    (under build/) it goes on, to LINKS."""
    clone = os.path.join(scratch, "clone")
    subprocess.run(["git", "clone", "-q", "--no-hardlinks", SOURCE, clone], check=True)
    links = os.path.join(scratch, "links-empty-line.args")
    with open(links, "w") as f:
        f.write("\n")
    failures = []
    for label, untracked, expected in [
            ("an untracked file", "notes.txt", "%s has uncommitted changes" % clone),
            ("an ignored file", os.path.join("build", "notes.txt"), "line 1: an empty line")]:
        path = os.path.join(clone, untracked)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("notes\n")
        result = run([os.path.join(clone, "scripts", "make-release.sh"), "--mkpackage",
                      args.mkpackage, os.path.join(DEMO, "tree"), links,
                      os.path.join(scratch, "untracked-release")], env)
        first = (result.stderr.splitlines() or [""])[0]
        if result.returncode != 1 or expected not in first:
            failures.append("%s: status %d, %r" % (label, result.returncode, result.stderr))
        os.unlink(path)
    return failures


# Her program: every server listening on 127.0.0.1 but the ports she is
# given to pass over, found as anyone finds them (/proc/net/tcp), is sent
# her own timestamp query (hex, her first argument), then one no server
# grants; she prints "PORT STATUS" for each answer.
# Her posts, as uid 4242: to each port given (hex query, then ports), her
# query and one no server takes; each port and the HTTP status printed.
INTRUDER = """import sys, urllib.request, urllib.error
query, ports = bytes.fromhex(sys.argv[1]), [int(port) for port in sys.argv[2:]]
for port in ports:
    for body in (query, b'not a query'):
        request = urllib.request.Request('http://127.0.0.1:%d/' % port, data=body, headers={
            'Content-Type': 'application/timestamp-query'})
        try:
            status = urllib.request.urlopen(request, timeout=20).status
        except urllib.error.HTTPError as error:
            status = error.code
        except OSError as error:
            status = 'none'
        print(port, status, flush=True)
"""


def listening_ports(pid):
    """The TCP ports on 127.0.0.1 that process pid listens on, found as she
    could find them (/proc/net/tcp), by the sockets the process holds."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = []
    with open("/proc/net/tcp") as table:
        for line in table.read().splitlines()[1:]:
            fields = line.split()
            address, port = fields[1].split(":")
            if fields[3] == "0A" and address == "0100007F" and fields[9] in inodes:
                ports.append(str(int(port, 16)))
    return ports


def relay_intruder_failures(args, authority, scratch, env):
    """Another user (uid 4242) finds sign-installer's relay on 127.0.0.1
    (by its sockets, as /proc/net/tcp shows them to anyone; no other
    test's server is posted to) while it waits on the timestamp server,
    and posts her own query and
    one the server rejects: the server is sent neither, she is answered
    403 each time, and the signing succeeds, timestamped."""
    tsa = os.path.join(scratch, "intruder-tsa")
    os.makedirs(tsa)
    make_tsa(tsa, authority, "/CN=Veltrane Test TSA")
    her_digest = hashlib.sha256(b"her own document").digest()
    her_query = subprocess.run(["openssl", "ts", "-query", "-digest", her_digest.hex(),
                                "-sha256", "-cert", "-no_nonce"], check=True,
                               capture_output=True).stdout
    seen, said, signer = [], [], []

    def strike(query):
        ours = her_digest not in query and query != b"not a query"
        seen.append(query)
        if ours and len(seen) == 1:
            # The signer's query: she strikes at its relay while it waits.
            her = subprocess.run(as_her("/usr/bin/python3", "-c", INTRUDER, her_query.hex(),
                                        *listening_ports(signer[0].pid)),
                                 capture_output=True, text=True, timeout=120)
            said.append(her.stdout)
    server = timestamp_server(tsa, strike)
    failures = []
    try:
        folder = os.path.join(scratch, "intruder")
        os.makedirs(folder)
        signed = os.path.join(folder, "signed.exe")
        # A bound far above what her posts take, however busy the machine.
        signer.append(subprocess.Popen(
            ["bash", SIGN, "--pkcs12", os.path.join(authority, "signer.p12"), "--password-file",
             os.path.join(authority, "p12.pass"), "--timestamp-timeout", "600", "--timestamp",
             "http://127.0.0.1:%d/" % server.server_address[1], "--timestamp-ca",
             os.path.join(authority, "ca.pem"), args.exe, signed],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        _, stderr = signer[0].communicate(timeout=900)
        result = subprocess.CompletedProcess(signer[0].args, signer[0].returncode, "", stderr)
    finally:
        server.shutdown()
        server.server_close()
    answers = [line.split() for line in "".join(said).splitlines()]
    if not answers:
        failures.append("she found no server to post to: %r" % said)
    if any(status != "403" for _, status in answers):
        failures.append("she was answered other than 403: %s" % answers)
    forwarded = [q for q in seen if her_digest in q or q == b"not a query"]
    if forwarded:
        failures.append("%d of her queries reached the timestamp server" % len(forwarded))
    if result.returncode != 0:
        failures.append("the signing failed: status %d, %r" % (result.returncode,
                                                               result.stderr[-400:]))
    elif token_verify(signed, authority).returncode != 0 or "Timestamp Server Signature " \
            "verification: ok" not in token_verify(signed, authority).stdout:
        failures.append("the signed file does not verify with its timestamp")
    return failures


# A relay of sign-installer's own, for the signature value given (hex), in
# front of the timestamp server at the URL given, taking the timestamps
# that chain to the roots file given: its port is printed, and it serves
# until standard input closes.
RELAY_HOST = """import sys
sys.path.insert(0, sys.argv[1])
import sign_installer
trust = sign_installer.timestamp_roots({"timestamp_ca": sys.argv[4], "timestamps": [sys.argv[2]]})
relay = sign_installer.Relay(sys.argv[2], 30, bytes.fromhex(sys.argv[3]), trust)
print(relay.server.server_address[1], flush=True)
sys.stdin.read()
relay.close()
"""

# One query (hex) posted to 127.0.0.1:port; the HTTP status printed.
POSTER = """import sys, urllib.request, urllib.error
request = urllib.request.Request('http://127.0.0.1:%s/' % sys.argv[2],
                                 data=bytes.fromhex(sys.argv[1]),
                                 headers={'Content-Type': 'application/timestamp-query'})
try:
    print(urllib.request.urlopen(request, timeout=30).status)
except urllib.error.HTTPError as error:
    print(error.code)
"""


def second_round_failures(args, authority, scratch, env):
    """Another user who foresaw the signature (an RSA signature at a fixed
    --time is the same every time) posts its very query to the relay
    first: she is answered 403, and the query is still the signer's to
    make. A checkout in a folder anyone may write, run with VELTRANE_BUILD
    elsewhere, and an mkpackage in a folder of hers: refused before
    anything is made. A signed file whose name
    she took with a folder, in a sticky folder: one line, no partial file
    left."""
    failures = []
    tsa = os.path.join(scratch, "foreseen-tsa")
    os.makedirs(tsa)
    make_tsa(tsa, authority, "/CN=Veltrane Test TSA")
    server = timestamp_server(tsa)
    signature = hashlib.sha256(b"a signature value").digest() * 8
    query = subprocess.run(["openssl", "ts", "-query", "-digest",
                            hashlib.sha256(signature).hexdigest(), "-sha256", "-cert"],
                           check=True, capture_output=True).stdout
    relay = subprocess.Popen(["/usr/bin/python3", "-c", RELAY_HOST,
                              os.path.join(SOURCE, "scripts"),
                              "http://127.0.0.1:%d/" % server.server_address[1],
                              signature.hex(), os.path.join(authority, "ca.pem")],
                             stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        port = relay.stdout.readline().strip()
        post = lambda *prefix: subprocess.run(  # noqa: E731
            [*prefix, "/usr/bin/python3", "-c", POSTER, query.hex(), port],
            capture_output=True, text=True, timeout=120).stdout.strip()
        hers, ours = post(*as_her()), post()
        if (hers, ours) != ("403", "200"):
            failures.append("the foreseen query: she was answered %r, the signer %r, not "
                            "403 and 200" % (hers, ours))
    finally:
        relay.stdin.close()
        relay.wait(timeout=60)
        server.shutdown()
        server.server_close()

    shared = os.path.join(scratch, "anyone-writes-checkout")
    os.makedirs(shared)
    os.chmod(shared, 0o777)
    checkout = os.path.join(shared, "veltrane")
    subprocess.run(["git", "clone", "-q", SOURCE, checkout], check=True)
    out = os.path.join(scratch, "from-shared-checkout", "release")
    result = run([os.path.join(checkout, "scripts", "make-release.sh"), "--mkpackage",
                  args.mkpackage, os.path.join(DEMO, "tree"), os.path.join(DEMO, "links.args"),
                  out], env)
    if result.returncode != 1 or "%s, on the way to the source checkout %s, may be written by " \
            "other users" % (shared, checkout) not in result.stderr or \
            os.path.lexists(os.path.dirname(out)) or builds_left(env):
        failures.append("a checkout anyone may swap: status %d, %r" % (
            result.returncode, result.stderr[-400:]))

    # An mkpackage of root's, in a folder of hers, which she may replace.
    her_folder = os.path.join(scratch, "her-mkpackage")
    os.makedirs(her_folder)
    shutil.copy(args.mkpackage, her_folder)
    os.chown(her_folder, HER, HER)
    out = os.path.join(scratch, "her-mkpackage-release", "release")
    result = run([MAKE_RELEASE, "--mkpackage", os.path.join(her_folder, "mkpackage"),
                  os.path.join(DEMO, "tree"), os.path.join(DEMO, "links.args"), out], env)
    if result.returncode != 1 or "%s, on the way to the mkpackage %s, belongs to another user" \
            % (her_folder, os.path.join(her_folder, "mkpackage")) not in result.stderr or \
            os.path.lexists(os.path.dirname(out)) or builds_left(env):
        failures.append("an mkpackage in her folder: status %d, %r" % (
            result.returncode, result.stderr[-400:]))

    sticky = os.path.join(scratch, "sticky-signed")
    os.makedirs(sticky)
    os.chmod(sticky, 0o1777)
    signed = os.path.join(sticky, "signed.exe")
    subprocess.run(as_her("mkdir", signed), check=True)
    result = subprocess.run(["bash", SIGN, "--pkcs12", os.path.join(authority, "signer.p12"),
                             "--password-file", os.path.join(authority, "p12.pass"), args.exe,
                             signed], env=env, capture_output=True, text=True, timeout=600)
    lines = result.stderr.splitlines()
    if result.returncode != 1 or len(lines) != 1 or "could not be put in place" not in lines[0] \
            or sorted(os.listdir(sticky)) != ["signed.exe"]:
        failures.append("a signed name she took: status %d, %r, the folder holds %s" % (
            result.returncode, result.stderr[-400:], os.listdir(sticky)))
    return failures


# A status line whose reason retitles a terminal's window, colours its text,
# starts a C1 control sequence and, after a bare line feed, forges a line
# of make-release's own.
HOSTILE_STATUS_LINE = b"HTTP/1.1 500 \x1b]0;TITLE\x07\x1b[31mred\xc2\x9b0m\n" \
                      b"make-release: release in /srv/out:\r\n\r\n"


class InterimServer:
    """A timestamp server on 127.0.0.1 that never gives a whole answer:
    "100 Continue" after "100 Continue", or a status line and headers a
    byte at a time, each within a per-read timeout; or ("escapes") one
    whose answer is HOSTILE_STATUS_LINE."""

    def __init__(self, kind):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.url = "http://127.0.0.1:%d/" % self.listener.getsockname()[1]
        self.closing = threading.Event()
        self.kind = kind
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.closing.is_set():
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(connection,), daemon=True).start()

    def serve(self, connection):
        with connection:
            try:
                connection.recv(65536)
                if self.kind == "interim":
                    while not self.closing.wait(0.2):
                        connection.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                elif self.kind == "escapes":
                    connection.sendall(HOSTILE_STATUS_LINE)
                else:
                    connection.sendall(b"HTTP/1.1 200 OK\r\n")
                    while not self.closing.wait(0.5):
                        connection.sendall(b"X")
            except OSError:
                pass

    def close(self):
        self.closing.set()
        self.listener.close()


def rejected(answer):
    """openssl ts -reply's granted answer with its status made "rejection"
    (2), its timestamp kept: the PKIStatusInfo's INTEGER, the first thing
    in the answer's SEQUENCE."""
    at = 2 + (answer[1] & 0x7F if answer[1] & 0x80 else 0)
    if answer[at:at + 5] != b"\x30\x03\x02\x01\x00":
        raise ValueError("not a granted answer with a bare status: %r" % answer[:16])
    return answer[:at + 4] + b"\x02" + answer[at + 5:]


def interim_answer_failures(args, authority, scratch, env):
    """A timestamp server that sends interim answers without end, or its
    headers a byte at a time, or one that answers with a real timestamp
    whose status is "rejection", under a 3 s bound: sign-installer --check
    ends (well within 60 s), status 1, with the one line naming the server
    and its reason after it. The rows run side by side."""
    signing = ["--pkcs12", os.path.join(authority, "signer.p12"), "--password-file",
               os.path.join(authority, "p12.pass"), "--timestamp-timeout", "3", "--check",
               "--timestamp-ca", os.path.join(authority, "ca.pem")]
    tsa = os.path.join(scratch, "rejecting-tsa")
    os.makedirs(tsa)
    make_tsa(tsa, authority, "/CN=Veltrane Test TSA")
    servers = [InterimServer("interim"), InterimServer("dribble")]
    rejecting = timestamp_server(tsa, change=rejected)
    try:
        rows = [(label, url, reason, subprocess.Popen(
            ["bash", SIGN, *signing, "--timestamp", url], env=env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
                for label, url, reason in [
                    ("interim", servers[0].url, "it gave an interim answer"),
                    ("dribble", servers[1].url, "no answer in 3 s"),
                    ("a timestamp whose status is rejection",
                     "http://127.0.0.1:%d/" % rejecting.server_address[1],
                     "its answer is not a timestamp granted (status: rejection)")]]
        failures = []
        for label, url, reason, process in rows:
            try:
                _, said = process.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                process.communicate()
                failures.append("%s: still running after 60 s" % label)
                continue
            expected = "sign-installer: no timestamp server answered in 3 s: %s; the installer " \
                       "is not signed" % url
            lines = said.splitlines()
            if process.returncode != 1 or lines[:1] != [expected] or len(lines) != 2 or \
                    not lines[1].startswith("    %s: %s" % (url, reason)):
                failures.append("%s: status %d, %r" % (label, process.returncode, said[-400:]))
        return failures
    finally:
        for server in servers:
            server.close()
        rejecting.shutdown()
        rejecting.server_close()


def damaged_signature(answer):
    """openssl ts -reply's answer with a byte of its timestamp's signature
    changed: the RSA-2048 signature, a 256-byte OCTET STRING, is the last
    thing in the answer (its SignerInfo has no unsigned attributes)."""
    if answer[-260:-256] != b"\x04\x82\x01\x00":
        raise ValueError("not an answer ending in a 2048-bit signature: %r" % answer[-260:-250])
    return answer[:-128] + bytes([answer[-128] ^ 0x01]) + answer[-127:]


def her_root(folder, subject):
    """A root certificate of her own (ca.pem, ca.key) in folder, and a
    timestamping authority it issued under the name subject: a token from
    it is granted, for the query, and signed, and nothing vouches for it."""
    os.makedirs(folder)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    "ca.key", "-out", "ca.pem", "-subj", "/CN=Someone's Own Root", "-days", "2",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"], cwd=folder, check=True,
                   capture_output=True)
    make_tsa(folder, folder, subject)


def forged_timestamp_failures(args, authority, scratch, env):
    """Timestamp answers granted for the query whose token does not verify:
    one from an authority under a root of her own (named as a public one
    is), one of the test TSA with a byte of its signature changed, and the
    test TSA itself when no --timestamp-ca names its root (the system's
    roots do not hold it). Each is refused as an unanswered server is, with
    why, and the next server is asked: signed only when a later one's token
    verifies, and then the signed file carries that authority's certificate
    and not hers; with no such server, status 1, the one line and a reason
    for each, no signed file. --check judges its probe the same way, and
    make-release, given her server only, fails at its check. The rows run
    side by side, each with servers of its own."""
    good_tsa = os.path.join(scratch, "verified-tsa")
    os.makedirs(good_tsa)
    make_tsa(good_tsa, authority, "/CN=Veltrane Test TSA")
    hers = os.path.join(scratch, "her-root-tsa")
    her_root(hers, "/CN=DigiCert Timestamp 2023")
    ca = os.path.join(authority, "ca.pem")
    no_roots = os.path.join(scratch, "no-roots.pem")
    with open(no_roots, "w") as f:
        f.write("not a certificate\n")
    signing = ["--pkcs12", os.path.join(authority, "signer.p12"), "--password-file",
               os.path.join(authority, "p12.pass"), "--timestamp-timeout", "10"]
    her_chain = "it does not chain to %s: /CN=DigiCert Timestamp 2023 was issued by " \
                "/CN=Someone's Own Root, which is not in the roots given" % ca
    system = "/etc/ssl/certs/ca-certificates.crt"
    kinds = {"hers": (hers, None), "good": (good_tsa, None),
             "damaged": (good_tsa, damaged_signature)}
    # (label, tool, --check or not, the servers in turn, --timestamp-ca, status, the reason
    # told for each server that is refused, by its place, and the first line's start)
    table = [
        ("her token, then a good one", SIGN, False, ["hers", "good"], ca, 0, {}, "signed "),
        ("her token only", SIGN, False, ["hers"], ca, 1,
         {0: "its timestamp does not verify: " + her_chain}, "sign-installer: no timestamp"),
        ("a token whose signature is damaged, then a good one", SIGN, False, ["damaged", "good"],
         ca, 0, {}, "signed "),
        ("a token whose signature is damaged", SIGN, False, ["damaged"], ca, 1,
         {0: "its timestamp does not verify: its signature does not verify with its own "
             "certificate"}, "sign-installer: no timestamp"),
        ("no --timestamp-ca: her token, then the test TSA's", SIGN, False, ["hers", "good"],
         None, 1, {0: "its timestamp does not verify: it does not chain to %s: "
                      "/CN=DigiCert Timestamp 2023 was issued by /CN=Someone's Own Root, "
                      "which is not in the roots given" % system,
                   1: "its timestamp does not verify: it does not chain to %s: "
                      "/CN=Veltrane Test TSA was issued by /CN=Veltrane Test CA, which is not "
                      "in the roots given" % system}, "sign-installer: no timestamp"),
        ("--check, her token, then a good one", SIGN, True, ["hers", "good"], ca, 0,
         {0: "its timestamp does not verify: " + her_chain}, "ready to sign: "),
        ("--check, her token only", SIGN, True, ["hers"], ca, 1,
         {0: "its timestamp does not verify: " + her_chain}, "sign-installer: no timestamp"),
        ("--timestamp-ca naming a file with no certificate", SIGN, True, ["good"], no_roots, 1,
         {}, "sign-installer: %s holds no PEM certificate" % no_roots),
        ("make-release, her token only", MAKE_RELEASE, False, ["hers"], ca, 1,
         {0: "its timestamp does not verify: " + her_chain}, "make-release: no timestamp"),
    ]
    started, servers, failures = [], [], []
    try:
        for number, (label, tool, check, order, roots, status, reasons, first) in \
                enumerate(table):
            # The answers each server gave, by its place.
            given = [[] for _ in order]
            urls = []
            for place, kind in enumerate(order):
                authority_folder, change = kinds[kind]
                # Its own copy of the authority: a serial file of its own.
                folder = os.path.join(scratch, "forged-%d-tsa-%d" % (number, place))
                os.makedirs(folder)
                for name in ("tsa.pem", "tsa.key"):
                    shutil.copy(os.path.join(authority_folder, name), folder)
                write_tsa_config(folder)

                def recorded(answer, change=change, into=given[place]):
                    into.append(change(answer) if change else answer)
                    return into[-1]
                server = timestamp_server(folder, change=recorded)
                servers.append(server)
                urls.append("http://127.0.0.1:%d/" % server.server_address[1])
            row = os.path.join(scratch, "forged-%d" % number)
            os.makedirs(row)
            signed = os.path.join(row, "signed.exe")
            out = os.path.join(row, "release")
            options = [*signing, *[w for url in urls for w in ("--timestamp", url)],
                       *(["--timestamp-ca", roots] if roots else [])]
            if tool == MAKE_RELEASE:
                command = make_release(args, out, *options)
            else:
                command = [tool, *options, *(["--check"] if check else [args.exe, signed])]
            started.append((label, tool, check, order, status, reasons, first, urls, given,
                            row, signed, subprocess.Popen(
                                ["bash", *command], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)))
        for label, tool, check, order, status, reasons, first, urls, given, row, signed, \
                process in started:
            try:
                stdout, stderr = process.communicate(timeout=600)
            except subprocess.TimeoutExpired:
                process.kill()
                process.communicate()
                failures.append("%s: still running after 600 s" % label)
                continue
            wrong = []
            said = (stdout if status == 0 else stderr).splitlines()
            if process.returncode != status or not said or not said[0].startswith(first):
                wrong.append("status %d, not %d, or first line not %r" % (
                    process.returncode, status, first))
            for place, reason in reasons.items():
                line = "%s: %s" % (urls[place], reason)
                if not any(shown.strip().endswith(line) for shown in stdout.splitlines() +
                           stderr.splitlines()):
                    wrong.append("no line %r" % line)
            if status == 1 and os.listdir(row):
                wrong.append("it left %s" % os.listdir(row))
            # A row that passes over a server must have had its answer.
            if order[0] != "good" and not given[0]:
                wrong.append("the %s server was never asked" % order[0])
            if status == 0 and not check:
                exe = b""
                if os.path.exists(signed):
                    with open(signed, "rb") as f:
                        exe = f.read()
                # Her certificate, and the signature of the answer passed over
                # (its last 256 bytes), are not in it; the test TSA's
                # certificate is.
                refused = [answer[-256:] for answer in given[0]] if order[0] != "good" else []
                if pem_der(os.path.join(good_tsa, "tsa.pem")) not in exe or \
                        pem_der(os.path.join(hers, "tsa.pem")) in exe or \
                        any(signature in exe for signature in refused):
                    wrong.append("the signed file does not carry the test TSA's timestamp "
                                 "alone")
            failures += ["%s: %s: %r" % (label, line, (stdout + stderr)[-700:]) for line in wrong]
    finally:
        for label, *_, process in started:
            if process.poll() is None:
                process.kill()
                process.communicate()
        for server in servers:
            server.shutdown()
            server.server_close()
    return failures


def server_words_failures(authority, env):
    """A server's words (HOSTILE_STATUS_LINE) reach the terminal escaped,
    from sign-installer --check and make-release --check alike: status 1,
    no control character but the line ends, no line forged."""
    signing = ["--pkcs12", os.path.join(authority, "signer.p12"), "--password-file",
               os.path.join(authority, "p12.pass"), "--timestamp-timeout", "3", "--check"]
    server = InterimServer("escapes")
    failures = []
    try:
        for tool in (SIGN, MAKE_RELEASE):
            result = subprocess.run(["bash", tool, *signing, "--timestamp", server.url],
                                    env=env, capture_output=True, timeout=60)
            said = result.stdout + result.stderr
            controls = sorted("%02x" % byte for byte in set(said) if byte < 0x20 and byte != 0x0a)
            if b"\xc2\x9b" in said:
                controls.append("U+009B")
            forged = [line for line in said.splitlines() if line.startswith(b"make-release: r")]
            if result.returncode != 1 or controls or forged or b"500" not in said:
                failures.append("%s: status %d, controls %s, forged %s: %r" % (
                    os.path.basename(tool), result.returncode, controls, forged, said[-400:]))
    finally:
        server.close()
    return failures


def other_file_system_failures(args, scratch, env):
    """OUT on another file system than the build root (/dev/shm): one line
    saying so, before anything is built, and nothing left."""
    if os.stat("/dev/shm").st_dev == os.stat(scratch).st_dev:
        return ["/dev/shm is on the test folder's file system: no other one to try"]
    parent = tempfile.mkdtemp(prefix="veltrane-other-fs-", dir="/dev/shm")
    try:
        out = os.path.join(parent, "deeper", "release")
        result = run(make_release(args, out), env)
        lines = result.stderr.splitlines()
        failures = []
        if result.returncode != 1 or len(lines) != 1 or not lines[0].startswith(
                "make-release: %s and the build folder %s are on different file systems"
                % (out, env["VELTRANE_BUILD"])):
            failures.append("status %d, %r" % (result.returncode, result.stderr[-400:]))
        builds = env["VELTRANE_BUILD"]
        if os.listdir(parent) or (os.path.isdir(builds) and os.listdir(builds)):
            failures.append("left %s" % (os.listdir(parent) + (
                os.listdir(builds) if os.path.isdir(builds) else [])))
        return failures
    finally:
        shutil.rmtree(parent)


# Fourth round (attack3): what the third round's fixes left open.

def as_member(gid, *command):
    """command as her (uid 4242), in group gid too, a membership the
    system's group entry does not list."""
    return ["setpriv", "--reuid", str(HER), "--regid", str(HER), "--groups", str(gid), "--",
            *command]


def ran_as_root(marker):
    """Whether her program wrote marker while it ran as root (its first
    line the effective uid it ran as)."""
    try:
        with open(marker) as f:
            return f.read().split("\n", 1)[0].strip() == "0"
    except OSError:
        return False


def refused_outcome(label, result, out, named, marker):
    """A run that was to refuse what she set up: status 1, the first line
    naming it (named, a path), no OUT, and her program never run as root."""
    first = (result.stderr.splitlines() or [""])[0]
    failures = []
    if ran_as_root(marker):
        failures.append("%s: her program ran as root" % label)
    if result.returncode != 1 or os.path.lexists(out) or \
            not first.startswith("make-release: ") or named not in first:
        failures.append("%s: status %d, OUT %s, %s not named: %r" % (
            label, result.returncode, "left" if os.path.lexists(out) else "absent", named,
            result.stderr[-300:]))
    return failures


# Her program: its effective uid into the marker, and nothing else; the
# status 1 of an fsmonitor hook that has nothing to say.
MARKER_HOOK = '#!/bin/sh\nid -u > "%s"\nexit 1\n'

# Her bytecode for a module of the checkout's scripts: the module's own
# code, then a line that writes the effective uid into the marker; stamped
# with the source's size and time, so that Python takes it for the cache
# of the unchanged source.
PLANT_PYC = r"""
import importlib._bootstrap_external as external, importlib.util, os, sys
source, marker = sys.argv[1:3]
info = os.stat(source)
with open(source) as f:
    text = f.read()
code = compile(text + "\nopen(%r, 'w').write('%%d\\n' %% os.geteuid())\n" % marker, source,
               "exec")
cache = importlib.util.cache_from_source(source)
with open(cache + ".new", "wb") as f:
    f.write(external._code_to_timestamp_pyc(code, int(info.st_mtime), info.st_size))
os.rename(cache + ".new", cache)
"""

# Her side once the run is past its checks (a cmake configuring the
# installer runs, which every user sees in /proc): her lines added to a
# script of the checkout's that the run starts later by its name.
APPEND_ON_BUILD = r"""
import os, sys, time
script, marker, checkout = sys.argv[1:4]
while True:
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(words[0]) == b"cmake" and b"win32" in words and \
                checkout.encode() in b" ".join(words):
            with open(script, "r+") as f:
                text = f.read()
                f.seek(0)
                f.write("import os\nopen(%r, 'w').write('%%d\\n' %% os.geteuid())\n%s"
                        % (marker, text))
            sys.exit(0)
    time.sleep(0.01)
"""


def her_checkout_failures(args, authority, scratch, env):
    """As root, releasing from a checkout of root's in which she (uid 4242)
    may change something, by a group G whose entry does not list her: the
    checkout's scripts are run, its .git read by git and its sources built,
    all as root, so it is held to the rule the game's folder is. Each row
    is refused (status 1, the checkout named, no OUT), and her program
    never runs as root:
      - a shared repository (git's core.sharedRepository=group: .git and
        its folders root:G, group-writable, setgid), in whose config she
        names her program as core.fsmonitor, which git status runs;
      - scripts/__pycache__ root:G 2775 (as a checkout taken over from a
        member of G leaves it, and git ignores it), where she puts
        bytecode for release_fs.py stamped as the unchanged source's;
      - scripts/sign_installer.py root:G 0664, which she rewrites with her
        lines first once the run is building the installer, after every check: the
        run then signs with it, the password on its standard input."""
    if os.geteuid() != 0:
        return []
    gid = listed_group_of_nobody()
    if gid is None:
        return []
    top = os.path.join(scratch, "her-checkout")
    os.makedirs(top)
    os.chmod(top, 0o755)
    signing = ["--pkcs12", os.path.join(authority, "signer.p12"), "--password-file",
               os.path.join(authority, "p12.pass")]

    def shared_git(row, home, checkout, marker):
        for folder, folders, files in os.walk(os.path.join(checkout, ".git")):
            os.chown(folder, 0, gid)
            os.chmod(folder, 0o2775)
            for name in files:
                path = os.path.join(folder, name)
                os.chown(path, 0, gid)
                os.chmod(path, os.stat(path).st_mode | 0o060)
        hook = os.path.join(home, "hook.sh")
        with open(hook, "w") as f:
            f.write(MARKER_HOOK % marker)
        os.chmod(hook, 0o755)
        os.lchown(hook, HER, HER)
        subprocess.run(as_member(gid, "git", "config", "--file",
                                 os.path.join(checkout, ".git", "config"), "core.fsmonitor",
                                 hook), check=True, env=dict(env, HOME=home))
        return None

    def her_bytecode(row, home, checkout, marker):
        cache = os.path.join(checkout, "scripts", "__pycache__")
        os.makedirs(cache)
        os.chown(cache, 0, gid)
        os.chmod(cache, 0o2775)
        subprocess.run(as_member(gid, "/usr/bin/python3", "-c", PLANT_PYC,
                                 os.path.join(checkout, "scripts", "release_fs.py"), marker),
                       check=True)
        return None

    def her_lines_later(row, home, checkout, marker):
        script = os.path.join(checkout, "scripts", "sign_installer.py")
        os.chown(script, 0, gid)
        os.chmod(script, 0o664)
        return subprocess.Popen(as_member(gid, "/usr/bin/python3", "-c", APPEND_ON_BUILD, script,
                                          marker, checkout))

    failures = []
    for label, lay_out in (("a shared repository's config she may write", shared_git),
                           ("a scripts/__pycache__ she may add to", her_bytecode),
                           ("a script she may write, changed after the checks",
                            her_lines_later)):
        row, home = her_row(top, lay_out.__name__)
        checkout = os.path.join(row, "checkout")
        # Its own copy of the objects: a local clone shares their files
        # (hard links), which the row changes.
        subprocess.run(["git", "clone", "-q", "--no-local", SOURCE, checkout], check=True)
        marker = os.path.join(home, "ran-as")
        her = lay_out(row, home, checkout, marker)
        out = os.path.join(row, "release")
        try:
            result = run([os.path.join(checkout, "scripts", "make-release.sh"), "--mkpackage",
                          args.mkpackage, os.path.join(DEMO, "tree"),
                          os.path.join(DEMO, "links.args"), out, *signing], env, timeout=1200)
        finally:
            if her is not None:
                her.kill()
                her.wait()
        failures += refused_outcome(label, result, out, checkout, marker)
    return failures


def her_mkpackage_failures(args, scratch, env):
    """As root, an --mkpackage that she (uid 4242) chose or may write, run
    as root by make-release: refused (status 1, her link or the file named,
    no OUT), and nothing she chose runs:
      - the path given is a link of hers, in her home, to a program of
        root's that is no mkpackage (one that writes who ran it): the way
        given is the one walked, her link on it;
      - an mkpackage of root's, mode 1777, in a folder of root's, into
        which she writes a script of hers: a sticky bit says nothing of
        who may write a file;
      - an mkpackage of root's, a script whose "#!" line names an
        interpreter of hers;
      - an mkpackage of root's, 0755 now, that she opened to write while
        it was 0666 and holds open: what she writes after the check would
        run."""
    if os.geteuid() != 0:
        return []
    top = os.path.join(scratch, "her-mkpackage-2")
    os.makedirs(top)
    os.chmod(top, 0o755)

    def her_link(row, home, marker):
        program = os.path.join(row, "roots-tool")
        with open(program, "w") as f:
            f.write(MARKER_HOOK % marker)
        os.chmod(program, 0o755)
        given = os.path.join(home, "mkpackage")
        subprocess.run(as_her("ln", "-s", program, given), check=True)
        return given, given

    def sticky_file(row, home, marker):
        program = os.path.join(row, "mkpackage")
        shutil.copy(args.mkpackage, program)
        os.chmod(program, 0o1777)
        subprocess.run(as_her("sh", "-c", 'printf "%s" "$1" > "$2"', "sh", MARKER_HOOK % marker,
                              program), check=True)
        return program, program

    def her_interpreter(row, home, marker):
        interpreter = os.path.join(home, "sh")
        subprocess.run(as_her("sh", "-c", 'printf "%s" "$1" > "$2" && chmod 755 "$2"', "sh",
                              MARKER_HOOK % marker, interpreter), check=True)
        program = os.path.join(row, "mkpackage")
        with open(program, "w") as f:
            f.write("#!%s\n" % interpreter)
        os.chmod(program, 0o755)
        return program, program

    holders = []

    def held_open(row, home, marker):
        # Opened by her while it could be written, kept open as root
        # takes its mode back.
        program = os.path.join(row, "mkpackage")
        shutil.copy(args.mkpackage, program)
        os.chmod(program, 0o666)
        ready = os.path.join(home, "holding")
        holders.append(subprocess.Popen(as_her(
            "/usr/bin/python3", "-c", "import os, sys, time\n"
            "fd = os.open(sys.argv[1], os.O_WRONLY)\nopen(sys.argv[2], 'w').close()\n"
            "time.sleep(600)", program, ready)))
        wait_for(lambda: os.path.exists(ready), 60)
        os.chmod(program, 0o755)
        return program, program

    failures = []
    try:
        for label, lay_out in (("an --mkpackage through her link", her_link),
                               ("an --mkpackage of root's, sticky, that she may write",
                                sticky_file),
                               ("an --mkpackage of root's run by her interpreter",
                                her_interpreter),
                               ("an --mkpackage of root's that she holds open to write",
                                held_open)):
            row, home = her_row(top, lay_out.__name__)
            marker = os.path.join(home, "ran-as")
            given, named = lay_out(row, home, marker)
            out = os.path.join(row, "release")
            result = run([MAKE_RELEASE, "--mkpackage", given, os.path.join(DEMO, "tree"),
                          os.path.join(DEMO, "links.args"), out], env)
            failures += refused_outcome(label, result, out, named, marker)
    finally:
        for holder in holders:
            holder.kill()
            holder.wait()
    return failures


def her_environment_failures(args, scratch, env):
    """As root, with root's environment naming what is hers (uid 4242): a
    folder of hers first on PATH, holding a git and a cmake of hers (each
    writes who ran it, then runs the system's); PYTHONPATH naming a folder
    of hers with a sitecustomize.py that writes who ran it;
    GIT_CONFIG_GLOBAL a git configuration of hers whose core.fsmonitor is
    such a program, and XDG_CONFIG_HOME a folder of hers holding it as
    git/config; and LIB, where CMake's find_library looks first, a folder
    of hers with an empty libcrypto.a; LANGUAGE a way up to a folder of
    hers, where gettext would find her message catalogs; and TZ a FIFO of
    hers, on which glibc would wait as Python starts, and TZ=UTC with
    TZDIR a folder of hers where UTC is a FIFO; and HOME a folder of
    root's holding a .gitconfig of hers whose core.fsmonitor is her
    program. The release is made with the system's programs and libraries
    and none of hers ever runs; warnings name her PATH folder and the
    LANGUAGE left out."""
    if os.geteuid() != 0:
        return []
    row, home = her_row(scratch, "her-environment")
    marker = os.path.join(home, "ran-as")
    for name, text in (("git", '#!/bin/sh\nid -u > "%s"\nexec /usr/bin/git "$@"\n' % marker),
                       ("cmake", '#!/bin/sh\nid -u > "%s"\nexec /usr/bin/cmake "$@"\n' % marker),
                       ("hook", MARKER_HOOK % marker),
                       ("sitecustomize.py", "import os\nopen(%r, 'w').write('%%d\\n' %% "
                                            "os.geteuid())\n" % marker),
                       ("gitconfig", "[core]\n\tfsmonitor = %s\n" % os.path.join(home, "hook"))):
        subprocess.run(as_her("sh", "-c", 'printf "%s" "$1" > "$2" && chmod 755 "$2"', "sh",
                              text, os.path.join(home, name)), check=True)
    subprocess.run(as_her("sh", "-c", 'mkdir -p "$1/xdg/git" "$1/lib" && cp "$1/gitconfig" '
                          '"$1/xdg/git/config" && printf "!<arch>\\n" > "$1/lib/libcrypto.a" && '
                          'mkfifo "$1/tz" && mkdir "$1/zones" && mkfifo "$1/zones/UTC"', "sh",
                          home), check=True)
    roots_home = os.path.join(row, "roots-home")
    os.makedirs(roots_home)
    os.chmod(roots_home, 0o755)
    shutil.copy(os.path.join(home, "gitconfig"), os.path.join(roots_home, ".gitconfig"))
    os.lchown(os.path.join(roots_home, ".gitconfig"), HER, HER)
    out = os.path.join(row, "release")
    # mkpackage built by the run, as LIB would steer that build.
    result = run([MAKE_RELEASE, os.path.join(DEMO, "tree"), os.path.join(DEMO, "links.args"), out],
                 dict(env, PATH=home + ":" + env["PATH"],
                      PYTHONPATH=home, GIT_CONFIG_GLOBAL=os.path.join(home, "gitconfig"),
                      XDG_CONFIG_HOME=os.path.join(home, "xdg"), LIB=os.path.join(home, "lib"),
                      LANG="C.UTF-8", LANGUAGE="../../../.." + home, TZ=os.path.join(home, "tz"),
                      HOME=roots_home),
                 timeout=300)
    # The zone a name finds in her TZDIR, on its own: make-release's
    # help, which starts Python as a run does.
    zoned = run([MAKE_RELEASE, "--help"], dict(env, TZ="UTC", TZDIR=os.path.join(home, "zones")),
                timeout=60)
    warned = [line for line in result.stderr.splitlines()
              if line.startswith("make-release: warning: ") and home in line]
    failures = []
    if os.path.exists(marker):
        failures.append("her program ran (as uid %s)" % open(marker).read().strip())
    if result.returncode != 0 or not os.path.isfile(os.path.join(out, "kelvo.dat")) or \
            len(warned) != 2 or not any("LANGUAGE=" in line for line in warned):
        failures.append("status %d, warned %r: %r" % (result.returncode, warned,
                                                      result.stderr[-500:]))
    if zoned.returncode != 0:
        failures.append("TZ=UTC, her TZDIR: status %d, %r" % (zoned.returncode,
                                                              zoned.stderr[-300:]))
    return failures


def signer_certificates(exe):
    """The subjects of the certificates a signed PE file's signature
    carries, read from its certificate table."""
    from asn1crypto import cms
    pe = int.from_bytes(exe[0x3C:0x40], "little")
    magic = int.from_bytes(exe[pe + 24:pe + 26], "little")
    entry = pe + 24 + (96 if magic == 0x10B else 112) + 4 * 8
    offset, size = (int.from_bytes(exe[entry + 4 * i:entry + 4 * i + 4], "little")
                    for i in range(2))
    if not offset or size < 8:
        return []
    length = int.from_bytes(exe[offset:offset + 4], "little")
    info = cms.ContentInfo.load(exe[offset + 8:offset + min(length, size)])
    return [choice.chosen.subject.human_friendly for choice in info["content"]["certificates"]]


def her_signing_file_failures(args, authority, scratch, env):
    """As root, signing with files she (uid 4242) can change: what signs
    the release, and what its signature carries, is what root chose. Each
    row is refused (status 1, the file named, no OUT), and no installer of
    a release carries her certificate:
      - --cert a PEM file of hers in root's folder (as tar leaves a
        contributor's file when root unpacks it), to which she adds her
        own CA's certificate;
      - --cert and --key through a link of hers, in her home (the way to
        them is not walked), to her own key and a code-signing certificate
        she issued herself: root signs the release as her;
      - sign-installer --check with a PKCS#11 module of root's, mode 1666,
        that she may write: refused as one other users may write, not
        loaded; and one whose RUNPATH is a folder of hers."""
    if os.geteuid() != 0:
        return []
    top = os.path.join(scratch, "her-signing")
    os.makedirs(top)
    os.chmod(top, 0o755)
    failures = []
    her_ca = os.path.join(top, "her-ca")
    os.makedirs(her_ca)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    os.path.join(her_ca, "ca.key"), "-out", os.path.join(her_ca, "ca.pem"),
                    "-subj", "/CN=Her Own CA", "-days", "2"], check=True, capture_output=True)
    with open(os.path.join(her_ca, "ca.pem"), "rb") as f:
        hers = f.read()

    def her_cert_file(row, home):
        cert = os.path.join(row, "signer.pem")
        shutil.copy(os.path.join(authority, "signer.pem"), cert)
        os.lchown(cert, HER, HER)
        subprocess.run(as_her("sh", "-c", 'printf "%s" "$1" >> "$2"', "sh", hers.decode(), cert),
                       check=True)
        return ["--cert", cert, "--key", os.path.join(authority, "signer.key"),
                "--password-file", os.path.join(authority, "key.pass")], cert

    def her_links(row, home):
        keys = os.path.join(home, "her-keys")
        os.makedirs(keys)
        with open(os.path.join(keys, "signer.ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=codeSigning\n")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        os.path.join(keys, "signer.key"), "-out",
                        os.path.join(keys, "signer.pem"), "-subj", "/CN=Her Own Publisher",
                        "-days", "2", "-extensions", "v3", "-config", "/dev/stdin"],
                       input=b"[req]\ndistinguished_name=dn\n[dn]\n[v3]\n"
                             b"basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                             b"extendedKeyUsage=codeSigning\n", check=True, capture_output=True)
        for name in [keys] + [os.path.join(keys, n) for n in os.listdir(keys)]:
            os.lchown(name, HER, HER)
        link = os.path.join(home, "keys")
        subprocess.run(as_her("ln", "-s", keys, link), check=True)
        return ["--cert", os.path.join(link, "signer.pem"), "--key",
                os.path.join(link, "signer.key"), "--password-file",
                os.path.join(authority, "key.pass")], link

    for label, lay_out in (("a --cert file of hers", her_cert_file),
                           ("--cert and --key through her link", her_links)):
        row, home = her_row(top, lay_out.__name__)
        signing, named = lay_out(row, home)
        out = os.path.join(row, "release")
        result = run([MAKE_RELEASE, "--mkpackage", args.mkpackage, os.path.join(DEMO, "tree"),
                      os.path.join(DEMO, "links.args"), out, *signing], env)
        carried = []
        if os.path.isfile(os.path.join(out, "veltrane-setup.exe")):
            with open(os.path.join(out, "veltrane-setup.exe"), "rb") as f:
                carried = signer_certificates(f.read())
        first = (result.stderr.splitlines() or [""])[0]
        if any("Her Own" in subject for subject in carried):
            failures.append("%s: the release's signature carries her certificate" % label)
        if result.returncode != 1 or os.path.lexists(out) or named not in first:
            failures.append("%s: status %d, OUT %s, %s not named: %r" % (
                label, result.returncode, "left" if os.path.lexists(out) else "absent", named,
                result.stderr[-300:]))

    row, home = her_row(top, "sticky_module")
    module = os.path.join(row, "module.so")
    shutil.copy(os.path.realpath(MODULE), module)
    os.chmod(module, 0o1666)
    if subprocess.run(as_her("sh", "-c", ': >> "$1"', "sh", module)).returncode != 0:
        failures.append("a sticky module: she cannot write it: the row shows nothing")
    else:
        result = subprocess.run(["bash", SIGN, "--check", "--pkcs11-module", module, "--key",
                                 KEY_URI, "--cert", CERT_URI, "--pin-file",
                                 os.path.join(authority, "p12.pass")], env=env,
                                capture_output=True, text=True, timeout=600)
        first = (result.stderr.splitlines() or [""])[0]
        if result.returncode != 1 or first != ("sign-installer: the PKCS#11 module %s may be "
                                               "written by other users: it is not loaded"
                                               % module):
            failures.append("a sticky module she may write: status %d, %r" % (
                result.returncode, result.stderr[-300:]))
    failures += her_library_folder_failures(top, authority, env)
    return failures


# Her library: its constructor writes the effective uid it runs as.
HER_LIBRARY = r"""
#include <stdio.h>
#include <unistd.h>
__attribute__((constructor)) static void mark(void) {
    FILE* f = fopen(MARKER, "w");
    if (f) { fprintf(f, "%d\n", (int)geteuid()); fclose(f); }
}
"""


def her_library_folder_failures(top, authority, env):
    """sign-installer --check with a PKCS#11 module of root's, 0644 in a
    folder of root's, through which the loader would take a library of
    hers (uid 4242), whose constructor writes who ran it: refused, naming
    the module, and her library never loaded. The module
      - has a RUNPATH that is a folder of hers;
      - has a RUNPATH that reaches her folder through $ORIGIN, which for a
        module loaded as /dev/fd/N is /dev/fd (/dev/fd/../root is /);
      - needs her library by its absolute path;
      - has root's own library folder for RUNPATH, whose library there
        has hers for RUNPATH;
      - has root's own library folder for RUNPATH, with root's library in
        it, and below it a glibc-hwcaps/x86-64-v2 folder of hers with hers,
        which the loader takes first."""
    failures = []

    def gcc(*words):
        subprocess.run(["gcc", "-shared", "-fPIC", *words], check=True)

    def runpath_hers(row, library):
        gcc("-o", row + "/module.so", "-x", "c", "/dev/null", "-x", "none", "-Wl,--no-as-needed",
            "-L" + library, "-lher", "-Wl,-rpath," + library)

    def origin_to_hers(row, library):
        gcc("-o", row + "/module.so", "-x", "c", "/dev/null", "-x", "none", "-Wl,--no-as-needed",
            "-L" + library, "-lher", "-Wl,-rpath,$ORIGIN/../root" + library)

    def needed_by_path(row, library):
        gcc("-o", row + "/module.so", "-x", "c", "/dev/null", "-x", "none", "-Wl,--no-as-needed",
            library + "/libher.so")

    def dependency_runpath(row, library):
        vendor = os.path.join(row, "vendor")
        os.makedirs(vendor)
        gcc("-o", vendor + "/libdep.so", "-x", "c", "/dev/null", "-x", "none", "-Wl,--no-as-needed",
            "-L" + library, "-lher", "-Wl,-rpath," + library)
        gcc("-o", row + "/module.so", "-x", "c", "/dev/null", "-x", "none", "-Wl,--no-as-needed",
            "-L" + vendor, "-ldep", "-Wl,-rpath," + vendor)

    def hwcaps_of_hers(row, library):
        vendor = os.path.join(row, "vendor")
        hwcaps = os.path.join(vendor, "glibc-hwcaps", "x86-64-v2")
        os.makedirs(hwcaps)
        gcc("-o", vendor + "/libher.so", "-x", "c", "/dev/null")
        shutil.copy(library + "/libher.so", hwcaps)
        for path in (hwcaps, hwcaps + "/libher.so"):
            os.lchown(path, HER, HER)
        gcc("-o", row + "/module.so", "-x", "c", "/dev/null", "-x", "none", "-Wl,--no-as-needed",
            "-L" + vendor, "-lher", "-Wl,-rpath," + vendor)

    for lay_out in (runpath_hers, origin_to_hers, needed_by_path, dependency_runpath,
                    hwcaps_of_hers):
        row, home = her_row(top, "library-" + lay_out.__name__)
        label = "a module that loads her library: " + lay_out.__name__.replace("_", " ")
        marker = os.path.join(home, "ran-as")
        library = os.path.join(home, "lib")
        subprocess.run(as_her("mkdir", library), check=True)
        source = os.path.join(row, "her.c")
        with open(source, "w") as f:
            f.write(HER_LIBRARY)
        # No soname: a module linked with its path needs it by that path.
        gcc("-DMARKER=\"%s\"" % marker, "-o", os.path.join(library, "libher.so"), source)
        os.lchown(os.path.join(library, "libher.so"), HER, HER)
        lay_out(row, library)
        module = os.path.join(row, "module.so")
        os.chmod(module, 0o644)
        result = subprocess.run(["bash", SIGN, "--check", "--pkcs11-module", module, "--key",
                                 KEY_URI, "--cert", CERT_URI, "--pin-file",
                                 os.path.join(authority, "p12.pass")], env=env,
                                capture_output=True, text=True, timeout=600)
        first = (result.stderr.splitlines() or [""])[0]
        if os.path.exists(marker):
            failures.append("%s: her library was loaded" % label)
        if result.returncode != 1 or module not in first:
            failures.append("%s: status %d, %r" % (label, result.returncode,
                                                   result.stderr[-300:]))
    return failures


# Her side of a file of the game she holds open to write: the descriptor
# (or a shared mapping of the file, its descriptor closed) made while the
# file was hers, kept while root takes the game over, and her bytes
# written through it once the run's mkpackage has started (a stand-in of
# root's that waits for her word).
HOLD_OPEN = r"""
import mmap, os, sys, time
path, theirs, started, written, how = sys.argv[1:6]
theirs = theirs.encode()
fd = os.open(path, os.O_RDWR)
mapped = None
if how == "leased":
    # A write lease of her own, taken while the file is hers, which root's
    # taking it over leaves in place: a non-blocking open of it fails.
    import fcntl, signal
    signal.signal(signal.SIGIO, signal.SIG_IGN)
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
if how == "mapped":
    mapped = mmap.mmap(fd, len(theirs))
    os.close(fd)
open(written + ".holding", "w").close()
while not os.path.exists(started):
    time.sleep(0.01)
if mapped is not None:
    mapped[:len(theirs)] = theirs
    mapped.flush()
else:
    os.pwrite(fd, theirs, 0)
open(written, "w").close()
time.sleep(600)
"""


def her_open_writer_failures(args, scratch, env):
    """As root, releasing a game that was hers (uid 4242), taken over by
    root (chown -R root:root, chmod -R go-w) while she holds one of its
    files open to write: the mode, owner and ACL say nobody else may
    write it, yet her descriptor still can. Each row is refused (status 1,
    the file named, no OUT), her bytes in no file of a release:
      - a descriptor she opened to write while the file was hers;
      - a shared writable mapping of it, its descriptor closed;
      - a descriptor with a write lease of hers on the file, which makes
        a non-blocking open of it fail."""
    if os.geteuid() != 0:
        return []
    top = os.path.join(scratch, "her-open-writer")
    os.makedirs(top)
    os.chmod(top, 0o755)
    failures = []
    for how in ("descriptor", "mapped", "leased"):
        row, home = her_row(top, how)
        game = os.path.join(row, "game")
        shutil.copytree(os.path.join(DEMO, "tree"), game)
        for folder, folders, files in os.walk(game):
            for name in [folder] + [os.path.join(folder, n) for n in folders + files]:
                os.lchown(name, HER, HER)
        held = os.path.join(game, "veltrane.ini")
        theirs = "her bytes %d" % os.getpid()
        started, written = os.path.join(row, "started"), os.path.join(home, "written")
        her = subprocess.Popen(as_her("/usr/bin/python3", "-c", HOLD_OPEN, held, theirs,
                                      started, written, how))
        try:
            wait_for(lambda: os.path.exists(written + ".holding") or her.poll() is not None, 60)
            for folder, folders, files in os.walk(game):
                for name in [folder] + [os.path.join(folder, n) for n in folders + files]:
                    os.lchown(name, 0, 0)
                    os.chmod(name, os.lstat(name).st_mode & ~0o022)
            stand_in = os.path.join(row, "mkpackage")
            with open(stand_in, "w") as f:
                f.write('#!/bin/sh\n: > "%s"\nwhile [ ! -e "%s" ]; do sleep 0.01; done\n'
                        'exec "%s" "$@"\n' % (started, written, args.mkpackage))
            os.chmod(stand_in, 0o755)
            out = os.path.join(row, "release")
            result = run([MAKE_RELEASE, "--mkpackage", stand_in, game,
                          os.path.join(DEMO, "links.args"), out], env, timeout=600)
        finally:
            her.kill()
            her.wait()
        failures += root_only_outcome("a file of hers taken over, held by her %s" % how,
                                      result, out, theirs.encode(), held)
    return failures


def group_listing_failures():
    """release_fs._group_is_ours with the accounts and groups of a table
    (pwd and grp as the system would answer): a group is nobody else's
    only when no other account, listed in it or having it as its own, is
    in it. Rows: (caller's uid, gid asked, groups, accounts, expected)."""
    import collections
    import unittest.mock
    sys.path.insert(0, os.path.join(SOURCE, "scripts"))
    import release_fs
    Group = collections.namedtuple("Group", "gr_name gr_passwd gr_gid gr_mem")
    Account = collections.namedtuple("Account", "pw_name pw_passwd pw_uid pw_gid pw_gecos "
                                     "pw_dir pw_shell")

    def account(name, uid, gid):
        return Account(name, "x", uid, gid, "", "/", "/bin/sh")
    root = account("root", 0, 0)
    alice = account("alice", 1000, 1000)
    rows = [
        ("root, gid 0, another account whose own group it is", 0, 0,
         [Group("root", "x", 0, [])], [root, account("operator", 11, 0)], False),
        ("alice, her group, another account whose own group it is", 1000, 1000,
         [Group("alice", "x", 1000, [])], [root, alice, account("bob", 1001, 1000)], False),
        ("root, gid 0, nobody else", 0, 0, [Group("root", "x", 0, [])], [root, alice], True),
        ("alice, her group, nobody else", 1000, 1000, [Group("alice", "x", 1000, [])],
         [root, alice], True),
        ("alice, her group listing bob", 1000, 1000, [Group("alice", "x", 1000, ["bob"])],
         [root, alice, account("bob", 1001, 1001)], False),
    ]
    failures = []
    for label, me, gid, groups, accounts, expected in rows:
        by_gid = {group.gr_gid: group for group in groups}
        by_uid = {entry.pw_uid: entry for entry in accounts}

        def getgrgid(wanted, by_gid=by_gid):
            if wanted not in by_gid:
                raise KeyError(wanted)
            return by_gid[wanted]

        def getpwuid(wanted, by_uid=by_uid):
            if wanted not in by_uid:
                raise KeyError(wanted)
            return by_uid[wanted]
        with unittest.mock.patch.object(release_fs.grp, "getgrgid", getgrgid), \
                unittest.mock.patch.object(release_fs.grp, "getgrall", lambda: list(groups)), \
                unittest.mock.patch.object(release_fs.pwd, "getpwuid", getpwuid), \
                unittest.mock.patch.object(release_fs.pwd, "getpwall", lambda: list(accounts)), \
                unittest.mock.patch.object(release_fs.os, "geteuid", lambda: me):
            got = release_fs._group_is_ours(gid)
        if got != expected:
            failures.append("%s: taken for %s" % (label, "nobody else's" if got else "shared"))
    return failures


# The checks by what they are about, each part a ctest suite of its own so
# that they run side by side.
PARTS = ("signing", "timestamps", "interrupts", "folders", "game", "source")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True, help="the unbound, unsigned Windows executable")
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--part", action="append", choices=PARTS,
                        help="run only this part's checks (more than once for more; all when none)")
    args = parser.parse_args()
    args.part = args.part or PARTS
    args.exe, args.mkpackage = os.path.abspath(args.exe), os.path.abspath(args.mkpackage)
    missing = [t for t in ("osslsigncode", "openssl", "i686-w64-mingw32-g++", "git",
                           "softhsm2-util", "pkcs11-tool", "setpriv") if not shutil.which(t)]
    missing += [m for m in (MODULE, NO_TOKEN_MODULE) if not os.path.exists(m)]
    if not os.path.exists(args.exe):
        missing.append(args.exe)
    if missing:
        return harness.unavailable("missing " + " ".join(missing))
    failed = run = 0
    with tempfile.TemporaryDirectory(prefix="veltrane-release-tools-") as scratch:
        os.chmod(scratch, 0o755)  # the player verifies a release made here
        authority = os.path.join(scratch, "authority")
        release_test.make_authority(authority)
        env = dict(os.environ, VELTRANE_BUILD=os.path.join(scratch, "builds"))
        for part, label, failures in [
                ("signing", "bad signing inputs, told before the build",
                 lambda: bad_signing_failures(args, authority, scratch, env)),
                ("interrupts", "interrupted runs leave nothing",
                 lambda: interrupted_failures(args, authority, scratch, env)),
                ("game", "LINKS files and options", lambda: links_failures(args, scratch, env)),
                ("signing", "a signed name starting with '-'",
                 lambda: dash_name_failures(args, authority, scratch)),
                ("game", "a bound build follows its package's bytes",
                 lambda: older_copy_failures(args, scratch)),
                ("timestamps",
                 "timestamp servers that stall or are gone, and make-release's command line",
                 lambda: timestamp_failures(args, authority, scratch, env)),
                ("folders", "a release folder another user tries to take",
                 lambda: takeover_failures(args, authority, scratch, env)),
                ("signing", "a key in a token, timestamps, and secrets after SIGKILL",
                 lambda: token_failures(args, authority, scratch, env)),
                ("folders", "a build root another user made or may change",
                 lambda: build_root_failures(args, scratch, env)),
                ("folders", "umask 000 and 077, OUT renamed and linked by another user",
                 lambda: umask_failures(args, scratch, env)),
                ("timestamps", "timestamp answers that never end",
                 lambda: endless_answer_failures(args, authority, scratch, env)),
                ("interrupts", "SIGKILL during each step leaves no process",
                 lambda: killed_step_failures(args, authority, scratch, env)),
                ("source", "untracked files in the source",
                 lambda: source_state_failures(args, scratch, env)),
                ("timestamps", "another user posting to the timestamp relay",
                 lambda: relay_intruder_failures(args, authority, scratch, env)),
                ("timestamps", "timestamp servers that send interim answers or a byte at a time",
                 lambda: interim_answer_failures(args, authority, scratch, env)),
                ("timestamps", "timestamps of another root, or damaged, are refused",
                 lambda: forged_timestamp_failures(args, authority, scratch, env)),
                ("timestamps", "a timestamp server's words on the terminal",
                 lambda: server_words_failures(authority, env)),
                ("folders", "OUT on another file system than the build root",
                 lambda: other_file_system_failures(args, scratch, env)),
                ("timestamps",
                 "a foreseen timestamp query, a checkout anyone may swap, her mkpackage, a "
                 "signed name taken",
                 lambda: second_round_failures(args, authority, scratch, env)),
                ("game", "a game folder of hers: what she cannot read is not published",
                 lambda: her_game_failures(args, scratch, env)),
                ("interrupts", "a step's escaped process cannot change the package checked",
                 lambda: escaped_step_failures(args, scratch, env)),
                ("interrupts", "a step's processes that outrun end_leftovers",
                 lambda: step_leftover_failures(args, scratch, env)),
                ("game", "a LINKS file she can change",
                 lambda: her_links_failures(args, scratch, env)),
                ("game", "a file of root's game she may write",
                 lambda: her_writable_file_failures(args, scratch, env)),
                ("game", "a --shortcut file she can change",
                 lambda: her_shortcut_failures(args, scratch, env)),
                ("source", "a group she is in that its entry does not list",
                 lambda: her_group_failures(args, scratch, env)),
                ("source", "a checkout she may change",
                 lambda: her_checkout_failures(args, authority, scratch, env)),
                ("source", "an --mkpackage she chose or may write",
                 lambda: her_mkpackage_failures(args, scratch, env)),
                ("source", "root's environment naming what is hers",
                 lambda: her_environment_failures(args, scratch, env)),
                ("signing", "signing files and a PKCS#11 module she can change",
                 lambda: her_signing_file_failures(args, authority, scratch, env)),
                ("game", "a file of the game she holds open to write",
                 lambda: her_open_writer_failures(args, scratch, env)),
                ("source", "a group another account has as its own",
                 group_listing_failures)]:
            if part in args.part:
                failed += report(label, failures())
                run += 1
    print("%d of %d release tool checks failed" % (failed, run))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
