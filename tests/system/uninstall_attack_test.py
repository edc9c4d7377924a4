#!/usr/bin/env python3
"""Attacks on the host programs run by root, with a second user (uid 4242)
who owns only her own files and folders:
  - the data or configuration folder the menu builder writes under is an
    existing folder of root's that others may write (mode 1777, as /tmp):
    while the first question waits she makes the builder's first folder
    inside it, a link to a root-only folder. The stand-in builder writes
    an entry as Wine's would; nothing may land in the root-only folder.
  - a folder of hers on root's PATH, ahead of root's own: the builder's
    PATH leaves it out (the program says so), and the Wine loader, which
    runs as root, must not be taken from it either.
Each case is a row of a table (SHARED_FOLDERS, HER_PATH); run as root,
skipped otherwise.
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import uninstall_packages  # noqa: E402
from host_prefix_test import OTHER_UID, SECONDS, read_until, real_prefix  # noqa: E402
from uninstall_test import installed_prefix, loader_env  # noqa: E402

# (label, program, the variable naming the shared folder, the first folder
# the builder makes inside it)
SHARED_FOLDERS = [
    ("uninstaller, XDG_DATA_HOME shared", "uninstall", "XDG_DATA_HOME", "applications"),
    ("uninstaller, XDG_CONFIG_HOME shared", "uninstall", "XDG_CONFIG_HOME", "menus"),
    ("installer, XDG_DATA_HOME shared", "setup", "XDG_DATA_HOME", "applications"),
]


def shared_folder_checks(args, scratch):
    failures = []
    os.chmod(scratch, 0o755)
    for label, program, variable, first in SHARED_FOLDERS:
        shared = os.path.join(scratch, "shared")
        root_only = os.path.join(scratch, "root-only")
        for folder in (shared, root_only):
            harness.remove(folder)
            os.makedirs(folder)
        os.chmod(shared, 0o1777)
        os.chmod(root_only, 0o700)
        # The stand-in builder writes below the first folder, following
        # links as Wine's builder does.
        env, _ = loader_env(scratch, 'mkdir -p "$%s/%s" && echo "[Desktop Entry]" > '
                                     '"$%s/%s/entry"\n' % (variable, first, variable, first))
        env = {k: v for k, v in env.items() if not k.startswith("XDG_")}
        if program == "setup":
            prefix, cwd = real_prefix(scratch, args.package)
            command, answers = args.setup, b"y\ny\ny\n"
        else:
            prefix, cwd = installed_prefix(args, scratch, env), "/"
            command, answers = args.uninstall, b"y\n"
        process = subprocess.Popen([command], cwd=cwd, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=dict(env, WINEPREFIX=prefix, **{variable: shared}))
        read_until(process.stdout, b"[y/N] ", SECONDS)
        subprocess.run(["setpriv", "--reuid", str(OTHER_UID), "--regid", str(OTHER_UID),
                        "--clear-groups", "ln", "-s", root_only, os.path.join(shared, first)],
                       check=True)
        try:
            process.communicate(answers, timeout=SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            failures.append("%s: still running after %d s" % (label, SECONDS))
            continue
        if os.listdir(root_only):
            failures.append("%s: root's builder wrote through her link into the root-only "
                            "folder: %s" % (label, os.listdir(root_only)))
    return failures


# (label, program) run with her folder first on PATH, holding a "wine" of
# hers that leaves a mark.
HER_PATH = [("uninstaller", "uninstall"), ("installer", "setup")]


def her_path_checks(args, scratch):
    failures = []
    os.chmod(scratch, 0o755)
    for label, program in HER_PATH:
        env, _ = loader_env(scratch)  # root's own stand-in, after hers
        hers = os.path.join(scratch, "her-bin")
        mark = os.path.join(scratch, "her-bin", "ran-as")
        harness.remove(hers)
        os.makedirs(hers)
        with open(os.path.join(hers, "wine"), "w") as f:
            f.write('#!/bin/sh\nid -u > "%s"\n' % mark)
        os.chmod(os.path.join(hers, "wine"), 0o755)
        for path in (hers, os.path.join(hers, "wine")):
            os.chown(path, OTHER_UID, OTHER_UID)
        if program == "setup":
            prefix, cwd = real_prefix(scratch, args.package)
            command, answers = args.setup, b"y\ny\ny\n"
        else:
            prefix, cwd = installed_prefix(args, scratch, env), "/"
            command, answers = args.uninstall, b"y\n"
        run_env = dict(env, WINEPREFIX=prefix, PATH=hers + ":" + env["PATH"])
        try:
            subprocess.run([command], cwd=cwd, env=run_env, input=answers, capture_output=True,
                           timeout=SECONDS)
        except subprocess.TimeoutExpired:
            failures.append("%s: still running after %d s" % (label, SECONDS))
        if os.path.exists(mark):
            with open(mark) as f:
                failures.append("%s: ran her %s as uid %s" % (
                    label, os.path.join(hers, "wine"), f.read().strip()))
    return failures


def main():
    args = uninstall_packages.program_arguments()
    missing = uninstall_packages.missing_uninstaller()
    if missing:
        return harness.unavailable(missing)
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return harness.unavailable("needs root and setpriv")
    checks = [("a shared folder the builder writes under", shared_folder_checks),
              ("her folder on root's PATH", her_path_checks)]
    with tempfile.TemporaryDirectory(prefix="veltrane-attack-") as scratch:
        args.package = uninstall_packages.pack_demo(args.mkpackage, scratch)
        failed = uninstall_packages.run_checks(checks, args, scratch)
    print("%d of %d checks failed" % (failed, len(checks)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
