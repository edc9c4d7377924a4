#!/usr/bin/env python3
"""The commands the README and the manual show, run as written: every code
block that runs build/host/mkpackage, or a release script (scripts/...,
by its path, not through bash) with no placeholder in it, runs from the
source folder, with build/host/ standing for this build's folder, /tmp/ and
the home folder for scratch folders, and publisher.p12, pass.txt and FINGERPRINT for a
throwaway authority's, and must end with status 0. So the release commands run as
the README shows them, and the manual's recipe for a test CA, TSA and
token. Run as root, each block runs as a player would, as a user of her
own in her own clone of the source (verify-release refuses root). The other commands they show are run by the tests of what they do
(install_test.py, release_test.py, release_tools_test.py,
desktop_entries_test.py, host_test.py)."""

import argparse
import glob
import os
import re
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import release_test  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def code_blocks(path):
    """The indented code blocks of a Markdown file, each as its text: lines
    indented four spaces or more past the text before them, after a blank
    line."""
    blocks, block, indent, text_depth, blank = [], [], None, 0, True
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for line in lines + ["end"]:
        stripped = line.lstrip(" ")
        depth = len(line) - len(stripped)
        if block and (not stripped or depth >= indent):
            block.append(line[indent:] if stripped else "")
            continue
        if block:
            blocks.append("\n".join(block).strip("\n"))
            block = []
        if stripped and blank and depth >= text_depth + 4:
            block, indent = [stripped], depth
            continue
        if stripped:
            text_depth = depth + (2 if stripped.startswith("- ") else 0)
        blank = not stripped
    return blocks


# The blocks run here: those that make or check a package. A block that
# starts the Windows program under Wine needs a person at a display; the
# Wine tests do what it shows.
PLACEHOLDERS = re.compile(r"\b(GAME|LINKS|OUT|URL2?|MODULE|UNSIGNED|SIGNED|FILE|"
                          r"OPTIONS|PATH|SECONDS|PACKAGE)\b")


RELEASE_SCRIPTS = re.compile(r"scripts/(make-release|verify-release|sign-installer)\.sh")


def runnable(block):
    # A Wine suite run by hand is run by ctest as that suite, and a
    # benchmark by bench_quick.
    if "wine " in block or "tests/system/" in block or "bench/" in block:
        return False
    return "build/host/mkpackage" in block or (
        RELEASE_SCRIPTS.search(block) is not None and not PLACEHOLDERS.search(block))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the host build's folder")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    failed = total = 0
    with tempfile.TemporaryDirectory(prefix="veltrane-docs-") as scratch:
        authority = os.path.join(scratch, "authority")
        release_test.make_authority(authority)
        fingerprint = subprocess.run(
            ["openssl", "x509", "-in", os.path.join(authority, "signer.pem"), "-noout",
             "-fingerprint", "-sha256"], check=True, capture_output=True,
            text=True).stdout.strip().split("=")[1]
        builds = os.path.join(scratch, "release-builds")
        if os.geteuid() == 0:
            home = release_test.player_home(scratch, "home")
            release_test.give_to_player(scratch)
            source = os.path.join(home, "source")
            as_user = lambda command: release_test.as_player(  # noqa: E731
                home, command, VELTRANE_BUILD=builds)
            env = None
        else:
            home, source = os.path.join(scratch, "home"), SOURCE
            os.makedirs(home)
            as_user = lambda command: command  # noqa: E731
            env = dict(os.environ, VELTRANE_BUILD=builds, HOME=home)
        for path in [os.path.join(SOURCE, "README.md")] + sorted(
                glob.glob(os.path.join(SOURCE, "docs", "*.md"))):
            for block in filter(runnable, code_blocks(path)):
                total += 1
                # /tmp/ first: the build's own path may lie under /tmp.
                command = block.replace("/tmp/", scratch + "/").replace("build/host/", build + "/")
                command = command.replace(" publisher.p12", " " + os.path.join(
                    authority, "signer.p12")).replace(" pass.txt", " " + os.path.join(
                        authority, "p12.pass")).replace("FINGERPRINT", fingerprint)
                # In a session of its own, ended whole afterwards: a block may
                # start a server in the background.
                process = subprocess.Popen(as_user(["bash", "-e", "-c", command]), cwd=source,
                                           env=env,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           text=True, start_new_session=True)
                try:
                    _, stderr = process.communicate(timeout=900)
                finally:
                    try:
                        os.killpg(process.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                result = subprocess.CompletedProcess(process.args, process.returncode, "", stderr)
                name = os.path.relpath(path, SOURCE)
                if result.returncode != 0:
                    failed += 1
                    print("FAIL %s:\n  %s\n  status %d: %s" % (name, block.replace("\n", "\n  "),
                                                              result.returncode, result.stderr))
                else:
                    print("ok   %s: %s" % (name, block.split("\n")[0]))
    if total == 0:
        print("FAIL no mkpackage command found in the README or the manual")
        return 1
    print("%d of %d documented commands failed" % (failed, total))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
