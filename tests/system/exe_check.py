#!/usr/bin/env python3
"""Checks the Windows executable itself: a PE32 GUI program for i386 that
imports only KERNEL32.dll, USER32.dll and msvcrt.dll, carrying the icon group
"IDI_ICON2" with one 32x32 16-colour image in English (United Kingdom); that
the committed icon is what its generator script draws; and, given the source,
that a second clean build elsewhere is byte-identical.
Exits 77 (skipped) when the executable or the tools are missing."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def check_reproducible(source, exe):
    """A clean build in another folder must give the same bytes: no time
    stamp, date or build path may be baked in."""
    with tempfile.TemporaryDirectory(prefix="veltrane-repro-") as build:
        subprocess.run(["cmake", "-S", source, "-B", build,
                        "-DCMAKE_TOOLCHAIN_FILE=%s/cmake/mingw-i686.cmake" % source,
                        "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DVELTRANE_TESTS=OFF"],
                       check=True, capture_output=True)
        subprocess.run(["cmake", "--build", build, "--target", "veltrane-setup", "-j", "4"],
                       check=True, capture_output=True)
        with open(os.path.join(build, "veltrane-setup.exe"), "rb") as a, open(exe, "rb") as b:
            if a.read() != b.read():
                return ["a second clean build differs from %s" % exe]
    return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--resources", required=True)
    parser.add_argument("--source", help="rebuild from this source tree elsewhere and compare")
    args = parser.parse_args()
    objdump = shutil.which("i686-w64-mingw32-objdump") or shutil.which("objdump")
    if not os.path.exists(args.exe) or not objdump or not shutil.which("wrestool"):
        print("skipped: executable or objdump/wrestool missing")
        return SKIPPED
    failures = []

    headers = run(objdump, "-p", args.exe)
    expect = {
        "file format pei-i386": "file format pei-i386" in headers,
        "Magic 010b (PE32)": re.search(r"^Magic\s+010b\s+\(PE32\)", headers, re.M),
        "Subsystem 2 (Windows GUI)": re.search(r"^Subsystem\s+00000002", headers, re.M),
    }
    failures += ["not %s" % what for what, ok in expect.items() if not ok]
    imports = sorted(re.findall(r"DLL Name: (\S+)", headers))
    if imports != ["KERNEL32.dll", "USER32.dll", "msvcrt.dll"]:
        failures.append("imports %s" % imports)

    listing = run("wrestool", "-l", args.exe)
    groups = re.findall(r"--type=14 --name=(\S+) --language=(\d+)", listing)
    icons = re.findall(r"--type=3 --name=(\S+) --language=(\d+)", listing)
    if groups != [("'IDI_ICON2'", "2057")]:
        failures.append("icon groups %s" % groups)
    if len(icons) != 1 or icons[0][1] != "2057":
        failures.append("icon images %s" % icons)
    with tempfile.TemporaryDirectory() as scratch:
        extracted = os.path.join(scratch, "group.ico")
        run("wrestool", "-x", "--type=14", "--name=IDI_ICON2", "-o", extracted, args.exe)
        if shutil.which("icotool"):
            images = run("icotool", "-l", extracted).split("\n")
            images = [line for line in images if line.strip()]
            if len(images) != 1 or not re.search(
                    r"--width=32 --height=32 --bit-depth=4 --palette-size=16", images[0]):
                failures.append("icon group holds %s" % images)
        redrawn = os.path.join(scratch, "redrawn.ico")
        run(sys.executable, os.path.join(args.resources, "make_icon.py"), redrawn)
        with open(redrawn, "rb") as a, open(os.path.join(args.resources, "veltrane.ico"),
                                             "rb") as b:
            if a.read() != b.read():
                failures.append("resources/veltrane.ico is not what make_icon.py draws")

    if args.source:
        failures += check_reproducible(args.source, args.exe)

    for failure in failures:
        print("FAIL", failure)
    print("executable %s, %d bytes: %s" % (args.exe, os.path.getsize(args.exe),
                                           "ok" if not failures else "%d problems" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
