#!/usr/bin/env python3
"""An installer bound to its release package (VELTRANE_RELEASE_PACKAGE)
installs that package and no other, on both builds.

The standard scenario package is the release. The host build and the
Windows build are configured and built bound to it, in a scratch folder;
then each runs the same scenarios, the host build in a scratch drive and the
Windows build under Wine in a fresh 32-bit and a fresh 64-bit prefix: its
own package installs; a different sound package, and a copy of its own with
one content byte flipped (which the structural check accepts), are passed
over with the one box naming the candidate (and on the host its note after
it, "not the package this installer was made for"), and nothing is
written; the
release in backup\\kelvo.dat installs when kelvo.dat is foreign. The bound
executable stays within the executable check's size bound. The unbound
builds still install the foreign package. Exits 77 (skipped) when the cross
compiler or Wine is missing, unless CI is set.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exe_check  # noqa: E402
import harness  # noqa: E402
import host_test  # noqa: E402
import wine_test  # noqa: E402
from scenarios import (ABSENT, ASK_INSTALL, FULL_SEQUENCE, NOT_RELEASE, SMALL,  # noqa: E402
                       SMALL_INSTALLED, STANDARD, STANDARD_INSTALLED, Package, Scenario, ask,
                       show)
from wine_driver import fresh_prefixes, missing_tools, report  # noqa: E402

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def not_release(candidate):
    return show("package '%s' is not the one this installer was made for" % candidate)


def build_bound(preset, package, folder):
    """The installer of one preset bound to package; returns its path."""
    subprocess.run(["cmake", "--preset", preset, "-S", SOURCE, "-B", folder,
                    "-DVELTRANE_TESTS=OFF", "-DVELTRANE_RELEASE_PACKAGE=" + package],
                   check=True, stdout=subprocess.DEVNULL, cwd=SOURCE)
    subprocess.run(["cmake", "--build", folder, "--target", "veltrane-setup",
                    "-j", str(len(os.sched_getaffinity(0)))],
                   check=True, stdout=subprocess.DEVNULL)
    name = "veltrane-setup.exe" if preset == "win32" else "veltrane-setup"
    return os.path.join(folder, name)


def flipped(release):
    """The release with its last byte, file content, changed."""
    return release[:-1] + bytes([release[-1] ^ 0x01])


def scenarios(release, foreign):
    own = Package([], raw=release)
    other = Package([], raw=foreign)
    bound = [
        Scenario("bound: its own package", ["y", "n", "n"], FULL_SEQUENCE, STANDARD_INSTALLED,
                 packages={"kelvo.dat": own}),
        Scenario("bound: a different sound package", ["y"],
                 [ask(ASK_INSTALL), not_release("kelvo.dat")], {},
                 packages={"kelvo.dat": other}, passed_over=(NOT_RELEASE, ABSENT, ABSENT)),
        Scenario("bound: its own with one content byte flipped", ["y"],
                 [ask(ASK_INSTALL), not_release("kelvo.dat")], {},
                 packages={"kelvo.dat": Package([], raw=flipped(release))},
                 passed_over=(NOT_RELEASE, ABSENT, ABSENT)),
        Scenario("bound: foreign kelvo.dat, its own in backup", ["y", "n", "n"], FULL_SEQUENCE,
                 STANDARD_INSTALLED,
                 packages={"kelvo.dat": other, "backup\\kelvo.dat": own}),
        Scenario("bound: foreign in kelvo.dat and ..", ["y"],
                 [ask(ASK_INSTALL), not_release("kelvo.dat")], {},
                 packages={"kelvo.dat": other, "..\\kelvo.dat": other},
                 passed_over=(NOT_RELEASE, ABSENT, NOT_RELEASE)),
    ]
    unbound = [Scenario("unbound: a different sound package", ["y", "n", "n"], FULL_SEQUENCE,
                        SMALL_INSTALLED, packages={"kelvo.dat": other})]
    return bound, unbound


def report_outcome(label, outcome):
    """A scenario's outcome: skipped (a reason) or its failures."""
    if isinstance(outcome, str):
        print("SKIP %s: %s" % (label, outcome))
        return 0
    return report(label, outcome)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True, help="the unbound Windows executable")
    parser.add_argument("--setup", required=True, help="the unbound host installer")
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--arch", default="win32,win64")
    args = parser.parse_args()
    for name in ("exe", "setup", "mkpackage"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    missing = missing_tools(args.exe) or (
        None if shutil.which("i686-w64-mingw32-g++") else "missing i686-w64-mingw32-g++")
    if missing:
        return harness.unavailable(missing)
    failed = 0
    with tempfile.TemporaryDirectory(prefix="veltrane-binding-") as scratch:
        release_path = os.path.join(scratch, "release", "kelvo.dat")
        harness.build_package(args.mkpackage, Package(STANDARD), release_path)
        foreign_path = os.path.join(scratch, "foreign.dat")
        harness.build_package(args.mkpackage, Package(SMALL), foreign_path)
        with open(release_path, "rb") as f:
            release = f.read()
        with open(foreign_path, "rb") as f:
            foreign = f.read()
        flipped_path = os.path.join(scratch, "flipped.dat")
        with open(flipped_path, "wb") as f:
            f.write(flipped(release))
        check = subprocess.run([args.mkpackage, "--check", flipped_path], capture_output=True)
        if check.returncode != 0:
            print("FAIL the flipped release is not structurally sound: %r" % check.stderr)
            return 1
        bound_setup = build_bound("host", release_path, os.path.join(scratch, "host"))
        bound_exe = build_bound("win32", release_path, os.path.join(scratch, "win32"))
        # The size the manual gives holds for a bound build too.
        if os.path.getsize(bound_exe) > exe_check.MAX_SIZE:
            failed += report("the bound executable's size", ["%d bytes, over the bound of %d" % (
                os.path.getsize(bound_exe), exe_check.MAX_SIZE)])
        bound, unbound = scenarios(release, foreign)
        runs = [(s, bound_setup, bound_exe) for s in bound] + \
               [(s, args.setup, args.exe) for s in unbound]

        host_args = argparse.Namespace(mkpackage=args.mkpackage,
                                       scratch=os.path.join(scratch, "host-drive"))
        for scenario, setup, _ in runs:
            host_args.setup = setup
            failed += report_outcome("host " + scenario.name,
                                     host_test.run_scenario(scenario, host_args))

        with fresh_prefixes(scratch, args.arch) as prefixes:
            for session, drive_c in prefixes:
                for scenario, _, exe in runs:
                    wine_args = argparse.Namespace(exe=exe, mkpackage=args.mkpackage)
                    failed += report_outcome("%s %s" % (session.arch, scenario.name),
                                             wine_test.run_scenario(scenario, session, drive_c,
                                                                    wine_args))
    print("%d binding runs failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
