#!/usr/bin/env python3
"""cmake --install as a user runs it: the host installer and mkpackage land
in PREFIX/bin and run from there (stripped with --strip), the manual in
PREFIX/share/doc/veltrane, the Windows uninstaller, when the win32 build
has made it, in PREFIX/share/veltrane, byte for byte, and mkpackage's manual page lands in
PREFIX/share/man/man1, passes `groff -man -ww -z` with no warning, `man`
shows it with the project's version, its limits, and a SEE ALSO that names
an installed file. Exits 77 (skipped) when groff or
man is missing, unless CI is set.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--uninstaller", required=True,
                        help="the Windows uninstaller the build installs when it exists")
    args = parser.parse_args()
    missing = [tool for tool in ("groff", "man") if shutil.which(tool) is None]
    if missing:
        return harness.unavailable("missing " + " ".join(missing))
    failures = []
    with tempfile.TemporaryDirectory(prefix="veltrane-install-") as prefix:
        result = subprocess.run(["cmake", "--install", args.build, "--prefix", prefix,
                                 "--strip"], capture_output=True, text=True)
        if result.returncode != 0:
            failures.append("cmake --install: %s" % result.stderr)
        for tool in ("veltrane-setup", "mkpackage"):
            if not os.access(os.path.join(prefix, "bin", tool), os.X_OK):
                failures.append("no bin/%s" % tool)
        for tool in ("veltrane-setup", "mkpackage"):
            sections = subprocess.run(["objdump", "-h", os.path.join(prefix, "bin", tool)],
                                      capture_output=True, text=True).stdout
            if ".debug_info" in sections or ".symtab" in sections:
                failures.append("bin/%s is not stripped" % tool)
        installed = os.path.join(prefix, "share", "veltrane", "uninstal.exe")
        if os.path.isfile(args.uninstaller):
            if not os.path.isfile(installed) or read_bytes(installed) != \
                    read_bytes(args.uninstaller):
                failures.append("share/veltrane/uninstal.exe is not the build's uninstaller")
        elif os.path.lexists(installed):
            failures.append("share/veltrane/uninstal.exe installed with no uninstaller built")
        manual = os.path.join(prefix, "share", "doc", "veltrane")
        for name in ("making-packages.md", "package-format.md", "testing.md"):
            if not os.path.isfile(os.path.join(manual, name)):
                failures.append("no share/doc/veltrane/%s" % name)
        version = subprocess.run([os.path.join(prefix, "bin", "mkpackage"), "--version"],
                                 capture_output=True, text=True)
        if version.stdout != "mkpackage (Veltrane) %s\n" % args.version:
            failures.append("bin/mkpackage --version: %r" % version.stdout)
        page = os.path.join(prefix, "share", "man", "man1", "mkpackage.1")
        if not os.path.isfile(page):
            failures.append("no share/man/man1/mkpackage.1")
        else:
            checked = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True,
                                     text=True)
            if checked.returncode != 0 or checked.stderr:
                failures.append("groff -man -ww -z: %s" % checked.stderr)
            shown = subprocess.run(["man", "-P", "cat", "mkpackage"], capture_output=True,
                                   text=True, env=dict(os.environ, MANPATH=os.path.join(
                                       prefix, "share", "man"), MANWIDTH="80"))
            if shown.returncode != 0 or "mkpackage - make, check and list packages" not in \
                    shown.stdout or "Veltrane %s" % args.version not in shown.stdout:
                failures.append("man mkpackage: status %d, %r" % (shown.returncode,
                                                                  shown.stdout[:300]))
            if "at most 15 bytes" not in shown.stdout:
                failures.append("man mkpackage gives no path limit")
            if "share/doc/veltrane/making-packages.md" not in shown.stdout:
                failures.append("man mkpackage's SEE ALSO names no installed file")
    print("%s cmake --install and the manual page%s" % (
        "FAIL" if failures else "ok  ", "".join("\n  " + f for f in failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
