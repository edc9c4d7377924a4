#!/usr/bin/env python3
"""The host build's package image, end to end: where its bytes come from,
what a change to the file during the install does to what is installed,
and a package another user holds open to write.

A development build maps the package, so a change to the file after its
checks reaches the files it writes (which shows the writes come from the
file's own pages), and it refuses a package that a second user (uid 4242,
by setpriv) holds open to write; a build bound to the package
(VELTRANE_RELEASE_PACKAGE, built here) reads a copy and hashes it, so it
installs exactly the hashed bytes however the file changes after the hash
(rewrite_on_mkdir.c, preloaded, rewrites the package as the install
folder is made), and takes the package whoever holds it open."""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from scenarios import LNK_GAME, LNK_README, LNK_UNINSTALL, Package, text  # noqa: E402

SOURCE = os.path.join(HERE, "..", "..")
CONTENT = bytes(range(256)) * 1024
ROWS = [("big.bin", 2, text(CONTENT)), ("kelvo320.lnk", 0, text(LNK_GAME)),
        ("b.lnk", 0, text(LNK_README)), ("c.lnk", 0, text(LNK_UNINSTALL))]
REFUSED_NOTE = "another user may write it, or a process holds it open to write"

# Each case: the build, whether the package is rewritten as the install
# folder is made, whether uid 4242 holds it open to write, and what
# big.bin then holds (None: nothing installed, the candidate refused).
CASES = [
    ("development build, the player's own package", "unbound", False, False, "original"),
    ("development build, rewritten after its checks: the writes are the file's pages",
     "unbound", True, False, "rewritten"),
    ("development build, held open to write by another user: refused", "unbound", False, True,
     None),
    ("bound build, rewritten after its hash: the hashed bytes are installed", "bound", True,
     False, "original"),
    ("bound build, held open to write by another user: its copy is hashed", "bound", False, True,
     "original"),
]


def content_range(package):
    """Where big.bin's bytes lie in the package: (offset, length)."""
    with open(package, "rb") as f:
        while True:
            name, offset, size, _ = struct.unpack("<16sIII", f.read(28))
            if name.rstrip(b"\0") == b"big.bin":
                return offset, size


def build_bound(package, folder):
    subprocess.run(["cmake", "--preset", "host", "-S", SOURCE, "-B", folder,
                    "-DVELTRANE_TESTS=OFF", "-DVELTRANE_RELEASE_PACKAGE=" + package],
                   check=True, stdout=subprocess.DEVNULL, cwd=SOURCE)
    subprocess.run(["cmake", "--build", folder, "--target", "veltrane-setup",
                    "-j", str(len(os.sched_getaffinity(0)))], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(folder, "veltrane-setup")


def hold_open_to_write(package):
    """uid 4242 opens the package to write while it may, and keeps it
    open; the package is then made the player's alone again by its mode."""
    os.chmod(package, 0o666)
    holder = subprocess.Popen(
        ["setpriv", "--reuid", "4242", "--regid", "4242", "--clear-groups", sys.executable, "-c",
         "import sys, time\nf = open(sys.argv[1], 'r+b')\nprint('held', flush=True)\n"
         "time.sleep(600)", package], stdout=subprocess.PIPE)
    if holder.stdout.readline().strip() != b"held":
        raise harness.HarnessError("uid 4242 could not open the package to write")
    os.chmod(package, 0o644)
    return holder


def run_case(case, scratch, setups, release, shim):
    label, build, rewrite, held, expected = case
    prefix = os.path.join(scratch, "prefix")
    harness.remove(prefix)
    setup = os.path.join(prefix, "drive_c", "setup")
    os.makedirs(os.path.join(prefix, "drive_c", "Program Files"))
    os.makedirs(setup)
    package = os.path.join(setup, "kelvo.dat")
    shutil.copy(release, package)
    os.chmod(package, 0o644)
    env = dict(os.environ, WINEPREFIX=prefix)
    if rewrite:
        offset, length = content_range(package)
        # A sanitizer build's runtime would refuse to come after the shim.
        env.update(LD_PRELOAD=shim, VELTRANE_REWRITE="%s:%d:%d" % (package, offset, length),
                   ASAN_OPTIONS="verify_asan_link_order=0")
    holder = hold_open_to_write(package) if held else None
    try:
        result = harness.run_bounded([setups[build]], label, 120, cwd=setup, env=env,
                                     input=b"y\nn\nn\n", capture_output=True)
    finally:
        if holder:
            holder.kill()
            holder.wait()
    installed = os.path.join(prefix, "drive_c", "Program Files", "Veltrane", "big.bin")
    got = None
    if os.path.exists(installed):
        with open(installed, "rb") as f:
            got = f.read()
    wanted = {"original": CONTENT, "rewritten": bytes(255 - b for b in CONTENT), None: None}
    problems = []
    if got != wanted[expected]:
        problems.append("big.bin holds %s" % ("nothing" if got is None else
                                              "the original bytes" if got == CONTENT else
                                              "the rewritten bytes" if got == wanted["rewritten"]
                                              else "other bytes"))
    if expected is None and REFUSED_NOTE not in result.stderr.decode(errors="replace"):
        problems.append("no note of the refusal: %r" % result.stderr[-400:])
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--setup", required=True)
    parser.add_argument("--mkpackage", required=True)
    args = parser.parse_args()
    failed = 0
    with tempfile.TemporaryDirectory(prefix="veltrane-image-") as scratch:
        os.chmod(scratch, 0o755)  # uid 4242 reaches the package
        release = os.path.join(scratch, "release", "kelvo.dat")
        harness.build_package(args.mkpackage, Package(ROWS), release)
        shim = os.path.join(scratch, "rewrite_on_mkdir.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim,
                        os.path.join(HERE, "rewrite_on_mkdir.c"), "-ldl"], check=True)
        setups = {"unbound": os.path.abspath(args.setup),
                  "bound": build_bound(release, os.path.join(scratch, "bound"))}
        for case in CASES:
            problems = run_case(case, scratch, setups, release, shim)
            print("%s %s%s" % ("FAIL" if problems else "ok", case[0],
                               "".join("\n    " + p for p in problems)))
            failed += bool(problems)
    print("%d package image cases failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(harness.run_suite(main))
