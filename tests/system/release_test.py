#!/usr/bin/env python3
"""Signing and the release command, end to end.

A throwaway certificate authority and a code-signing certificate are made
with openssl. scripts/make-release.sh makes two release folders at once,
from the demo with its shortcuts in two orders, signed with the PKCS#12
form of that certificate; then:
  - `sha256sum -c SHA256SUMS` passes in the folder;
  - `osslsigncode verify` accepts the installer against the test authority,
    and the signature carries the description "Veltrane installer";
  - scripts/verify-release.sh says the release is reproduced, and that a
    copy whose installer had one code byte changed and was signed again
    differs, in .text;
  - a copy with one byte changed fails verification;
  - signing the same installer twice, with the PEM form, the key's password
    on standard input and one fixed time, gives identical bytes;
  - each folder installs under Wine, in a fresh 32-bit and 64-bit prefix,
    started in the folder itself with Yes to everything, and refuses the
    other folder's package;
  - the unbound installer, signed, passes a set of the shared Wine scenarios
    as the unsigned one does.
Exits 77 (skipped) when a tool is missing, unless CI is set.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import wine_test  # noqa: E402
from scenarios import ASK_INSTALL, FINISHED, SCENARIOS  # noqa: E402
from wine_driver import fresh_prefixes, missing_tools, report, run_answering  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEMO = os.path.join(SOURCE, "demo")
PASSWORD = b"a test password\n"
# The shared scenarios the signed installer runs: the fresh prefix, the
# search for a candidate, a damaged package and a full disk.
SIGNED_SCENARIOS = ["fresh Wine prefix: yes to all three", "missing package",
                    "damaged kelvo.dat passed over for the backup", "full disk"]


def openssl(*arguments, cwd):
    subprocess.run(["openssl", *arguments], cwd=cwd, check=True, capture_output=True)


def make_authority(folder):
    """A test CA and a code-signing certificate it issued, as PEM (the key
    under PASSWORD) and as PKCS#12 (under the same password)."""
    os.makedirs(folder)
    for name in ("key.pass", "p12.pass"):  # openssl reads each from its own file
        with open(os.path.join(folder, name), "wb") as f:
            f.write(PASSWORD)
    with open(os.path.join(folder, "signer.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\n")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
            "ca.pem", "-subj", "/CN=Veltrane Test CA", "-days", "2",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    openssl("req", "-newkey", "rsa:2048", "-keyout", "signer.key", "-passout", "file:key.pass",
            "-subj", "/CN=Veltrane Test Publisher", "-out", "signer.csr", cwd=folder)
    openssl("x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "signer.ext", "-out", "signer.pem",
            cwd=folder)
    openssl("pkcs12", "-export", "-inkey", "signer.key", "-passin", "file:key.pass", "-in",
            "signer.pem", "-certfile", "ca.pem", "-passout", "file:p12.pass", "-out",
            "signer.p12", cwd=folder)


# verify-release builds the source it checks, so it refuses to run as root:
# the tests run it as a player, a user of her own, with her own clone of
# the source and her own temporary folder, as a player verifying a release
# would.
PLAYER = 4243
VERIFY_RELEASE = os.path.join(SOURCE, "scripts", "verify-release.sh")


def player_home(scratch, name="player"):
    """A home of the player's own in scratch, holding her clone of the
    source (source) and her temporary folder (tmp); its path."""
    home = os.path.join(scratch, name)
    os.makedirs(os.path.join(home, "tmp"))
    subprocess.run(["git", "clone", "-q", "--no-local", SOURCE, os.path.join(home, "source")],
                   check=True)
    give_to_player(home)
    return home


def give_to_player(path):
    """path and all it holds made the player's (when the test is root)."""
    if os.geteuid() != 0:
        return
    for top, folders, files in os.walk(path):
        for name in [top] + [os.path.join(top, n) for n in folders + files]:
            os.lchown(name, PLAYER, PLAYER)


def as_player(home, command, tmp=None, **variables):
    """command as the player would run it: her user (when the test is
    root), her home, her temporary folder (tmp, else the home's), and the
    environment variables given."""
    env = ["env", "-i", "HOME=" + home, "TMPDIR=" + (tmp or os.path.join(home, "tmp")),
           "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"] + [
               "%s=%s" % item for item in sorted(variables.items())]
    if os.geteuid() != 0:
        return env + command
    return ["setpriv", "--reuid", str(PLAYER), "--regid", str(PLAYER), "--clear-groups",
            "--"] + env + command


def verify_as_player(home, release, *options, tmp=None, timeout=600, **variables):
    """verify-release run by the player on release, by its path as the
    docs show it, with her clone as the source unless options name one,
    and the environment variables given."""
    source = [] if "--source" in options else ["--source", os.path.join(home, "source")]
    return subprocess.run(as_player(home, [VERIFY_RELEASE, *source, *options, release], tmp,
                                    **variables),
                          capture_output=True, text=True, timeout=timeout)


def verify(exe, authority):
    return subprocess.run(["osslsigncode", "verify", "-in", exe, "-CAfile",
                           os.path.join(authority, "ca.pem")], capture_output=True)


def sign_pem(unsigned, signed, authority, when):
    subprocess.run(["bash", os.path.join(SOURCE, "scripts", "sign-installer.sh"),
                    "--cert", os.path.join(authority, "signer.pem"),
                    "--key", os.path.join(authority, "signer.key"),
                    "--password-file", "-", "--time", str(when), unsigned, signed],
                   input=PASSWORD, check=True, stdout=subprocess.DEVNULL)


def signing_failures(release, authority, scratch, when):
    exe = os.path.join(release, "veltrane-setup.exe")
    failures = []
    sums = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=release, capture_output=True)
    if sums.returncode != 0:
        failures.append("sha256sum -c: %r" % sums.stdout)
    result = verify(exe, authority)
    if result.returncode != 0:
        failures.append("osslsigncode verify refused the release: %r" % result.stdout[-400:])
    with open(exe, "rb") as f:
        signed = f.read()
    # As the signature has it, not as the version resource does.
    if b"Text description: Veltrane installer" not in result.stdout:
        failures.append("the signature lacks the description \"Veltrane installer\"")
    changed = os.path.join(scratch, "changed.exe")
    with open(changed, "wb") as f:
        f.write(signed[:0x500] + bytes([signed[0x500] ^ 0x01]) + signed[0x501:])
    if verify(changed, authority).returncode == 0:
        failures.append("a copy with one byte changed still verifies")
    unsigned = os.path.join(scratch, "unsigned.exe")
    subprocess.run(["osslsigncode", "remove-signature", "-in", exe, "-out", unsigned],
                   check=True, capture_output=True)
    copies = []
    for n in (1, 2):
        copies.append(os.path.join(scratch, "again-%d.exe" % n))
        sign_pem(unsigned, copies[-1], authority, when)
    with open(copies[0], "rb") as a, open(copies[1], "rb") as b:
        if a.read() != b.read():
            failures.append("two signings at one fixed time differ")
    return failures


def verify_release_failures(release, authority, scratch, when):
    """verify-release.sh says "verified" for the release, against the test
    CA; for a copy whose installer had one code byte changed and was signed
    again with the same key, that the installer differs, in .text."""
    failures = []
    home = player_home(scratch)
    ca = ["--ca", os.path.join(authority, "ca.pem")]
    result = verify_as_player(home, release, *ca)
    if result.returncode != 0 or "\nverified: " not in result.stdout:
        failures.append("verify-release: %r %r" % (result.stdout, result.stderr[-400:]))
    changed = os.path.join(scratch, "changed-release")
    shutil.copytree(release, changed)
    unsigned = os.path.join(scratch, "changed-unsigned.exe")
    subprocess.run(["osslsigncode", "remove-signature", "-in",
                    os.path.join(release, "veltrane-setup.exe"), "-out", unsigned],
                   check=True, capture_output=True)
    objdump = subprocess.run(["i686-w64-mingw32-objdump", "-h", unsigned], check=True,
                             capture_output=True, text=True).stdout
    text = [line.split() for line in objdump.splitlines() if " .text " in line][0]
    with open(unsigned, "r+b") as f:
        f.seek(int(text[5], 16) + 64)
        byte = f.read(1)
        f.seek(-1, 1)
        f.write(bytes([byte[0] ^ 0x01]))
    os.remove(os.path.join(changed, "veltrane-setup.exe"))
    sign_pem(unsigned, os.path.join(changed, "veltrane-setup.exe"), authority, when)
    result = verify_as_player(home, changed, *ca)
    if result.returncode != 1 or "FAILED  installer" not in result.stdout or \
            "in .text" not in result.stdout:
        failures.append("verify-release of a changed installer: status %d, %r %r" % (
            result.returncode, result.stdout, result.stderr[-400:]))
    return failures


def install_release(session, drive_c, release, package_of=None):
    """The release folder as a user has it: the signed installer started in
    it, Yes to everything. With the kelvo.dat of another release
    (package_of), it must refuse it instead."""
    harness.reset_drive(drive_c)
    start = os.path.join(drive_c, harness.START)
    shutil.copytree(release, start)
    if package_of:
        shutil.copy(os.path.join(package_of, "kelvo.dat"), os.path.join(start, "kelvo.dat"))
    problem, calls, _ = run_answering(session, os.path.join(start, "veltrane-setup.exe"), start,
                                      ["y", "y", "y"])
    failures = [problem] if problem else []
    if package_of:
        refusal = "package 'kelvo.dat' is not the one this installer was made for"
        if [call[1] for call in calls] != [ASK_INSTALL, refusal]:
            failures.append("with the other release's package: boxes %r" % [c[1] for c in calls])
        harness.reset_drive(drive_c)
        return failures
    if not calls or calls[-1][1] != FINISHED:
        failures.append("last box %r" % (calls[-1][1] if calls else None))
    installed = os.path.join(drive_c, "Program Files", "Veltrane")
    for name in os.listdir(os.path.join(DEMO, "tree")):
        if not os.path.exists(os.path.join(installed, name)):
            failures.append("%s was not installed" % name)
    harness.reset_drive(drive_c)
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True, help="the unbound, unsigned Windows executable")
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--arch", default="win32,win64")
    args = parser.parse_args()
    args.exe, args.mkpackage = os.path.abspath(args.exe), os.path.abspath(args.mkpackage)
    missing = missing_tools(args.exe) or ", ".join(
        t for t in ("osslsigncode", "openssl", "sha256sum", "i686-w64-mingw32-g++")
        if not shutil.which(t))
    if missing:
        return harness.unavailable(missing)
    failed = 0
    with tempfile.TemporaryDirectory(prefix="veltrane-release-") as scratch:
        os.chmod(scratch, 0o755)  # the player reads the releases
        authority = os.path.join(scratch, "authority")
        make_authority(authority)
        when = int(time.time())
        # Two releases made at once, of two packages (the demo's shortcuts in
        # two orders), each in a folder of its own.
        releases = [os.path.join(scratch, "release"), os.path.join(scratch, "other-release")]
        with open(os.path.join(DEMO, "links.args"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        other_links = os.path.join(scratch, "other-links.args")
        with open(other_links, "w", encoding="utf-8") as f:
            f.write("\n".join(lines[:2] + lines[6:] + lines[2:6]) + "\n")
        runs = [subprocess.Popen(["bash", os.path.join(SOURCE, "scripts", "make-release.sh"),
                                  "--mkpackage", args.mkpackage, os.path.join(DEMO, "tree"),
                                  links, out, "--pkcs12", os.path.join(authority, "signer.p12"),
                                  "--password-file", os.path.join(authority, "p12.pass"),
                                  "--time", str(when)],
                                 env=dict(os.environ, VELTRANE_BUILD=os.path.join(scratch, "build")),
                                 stdout=subprocess.DEVNULL)
                for out, links in zip(releases, [os.path.join(DEMO, "links.args"), other_links])]
        if any(run.wait() != 0 for run in runs):
            print("FAIL two releases made at once: status %s" % [run.returncode for run in runs])
            return 1
        release = releases[0]
        failed += report("release folder: checksums and signature",
                         signing_failures(release, authority, scratch, when))
        failed += report("verify-release: reproduced, and a changed installer caught",
                         verify_release_failures(release, authority, scratch, when))
        signed_exe = os.path.join(scratch, "signed-unbound.exe")
        sign_pem(args.exe, signed_exe, authority, when)
        signed_args = argparse.Namespace(exe=signed_exe, mkpackage=args.mkpackage)
        scenarios = [s for s in SCENARIOS if s.name in SIGNED_SCENARIOS]
        with fresh_prefixes(scratch, args.arch) as prefixes:
            for session, drive_c in prefixes:
                arch = session.arch
                for own, other in (releases, releases[::-1]):
                    name = os.path.basename(own)
                    failed += report("%s %s installs" % (arch, name),
                                     install_release(session, drive_c, own))
                    failed += report("%s %s refuses the package of the one made with it"
                                     % (arch, name), install_release(session, drive_c, own, other))
                for scenario in scenarios:
                    outcome = wine_test.run_scenario(scenario, session, drive_c, signed_args)
                    if isinstance(outcome, str):
                        print("SKIP %s signed: %s: %s" % (arch, scenario.name, outcome))
                    else:
                        failed += report("%s signed: %s" % (arch, scenario.name), outcome)
    print("%d release runs failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
