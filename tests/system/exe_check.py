#!/usr/bin/env python3
"""Checks the Windows executables themselves, the installer and the
uninstaller, each by the same rules (EXECUTABLES: what differs): a large-address-aware PE32 GUI
program for i386 that imports only KERNEL32.dll and msvcrt.dll (the two
KnownDLLs; everything else is loaded from the system folder at run time),
carrying the icon group "IDI_ICON2" with one 32x32 16-colour image in English
(United Kingdom), an application manifest that asks for administrator
rights, names the Windows versions it supports, depends on common controls 6
and declares per-monitor DPI awareness, and a version resource whose fields,
read back with pefile (Debian's python3-pefile, for /usr/bin/python3), name
the program and the project's version; no larger than its bound; that the committed
icon is what its generator script draws; that the demo game committed in
demo/tree is what demo/game builds; and, given the source, that a clean
build of a copy of the source in another folder is byte-identical, for
each executable.
Exits 77 (skipped) when the executable or the tools are missing, unless CI
is set in the environment: then that is a failure."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from xml.etree import ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

# Each executable: its option, the build's target, the manifest's identity,
# the version resource's description and file name, and its bound in
# bytes, manifest and version resource included. The installer's bound is
# the release's; the uninstaller's leaves room for its removals and its
# hashing in pieces, and is far below what a C99 printf or a C++ runtime
# pulled in would make it.
EXECUTABLES = [
    ("exe", "veltrane-setup", "Veltrane.Installer", "Veltrane installer", "veltrane-setup.exe",
     28672),
    ("uninstaller", "uninstal", "Veltrane.Uninstaller", "Veltrane uninstaller", "uninstal.exe",
     40960),
]
# The installer's bound, which a bound build of it keeps too.
MAX_SIZE = EXECUTABLES[0][5]

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
COMMON_CONTROLS = {"type": "win32", "name": "Microsoft.Windows.Common-Controls",
                   "version": "6.0.0.0", "processorArchitecture": "*",
                   "publicKeyToken": "6595b64144ccf1df", "language": "*"}
SUPPORTED_OS = {  # the supportedOS ids Windows itself defines
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Vista",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "10 and 11",
}


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def check_manifest(xml_bytes, version, identity, description):
    """The manifest parses as XML, names the program (identity, with its
    description) at the project's version, asks for administrator rights, lists every supported Windows
    version, depends on common controls 6 and declares per-monitor DPI
    awareness."""
    try:
        root = ElementTree.fromstring(xml_bytes)
    except ElementTree.ParseError as error:
        return ["manifest is not XML: %s" % error]
    failures = []
    if root.tag != ASM_V1 + "assembly":
        failures.append("manifest root is %s" % root.tag)
    levels = [e.get("level") for e in root.iter(ASM_V3 + "requestedExecutionLevel")]
    if levels != ["requireAdministrator"]:
        failures.append("requested execution levels %s" % levels)
    listed = {e.get("Id") for e in root.iter(COMPATIBILITY + "supportedOS")}
    missing = [name for guid, name in SUPPORTED_OS.items() if guid not in listed]
    if missing or len(listed) != len(SUPPORTED_OS):
        failures.append("supportedOS: missing %s, listed %s" % (missing, sorted(listed)))
    own = root.find(ASM_V1 + "assemblyIdentity")
    if own is None or own.get("version") != version + ".0" or own.get("name") != identity:
        failures.append("assembly %s, expected %s at %s.0"
                        % (None if own is None else own.attrib, identity, version))
    described = [(e.text or "").strip() for e in root.iter(ASM_V1 + "description")]
    if described != [description]:
        failures.append("manifest description %s, expected %r" % (described, description))
    dependencies = [e.attrib for e in root.iter(ASM_V1 + "assemblyIdentity")
                    if e is not own]
    if dependencies != [COMMON_CONTROLS]:
        failures.append("dependent assemblies %s" % dependencies)
    dpi = [(e.text or "").strip() for e in root.iter(SETTINGS_2005 + "dpiAware")]
    awareness = [(e.text or "").strip() for e in root.iter(SETTINGS_2016 + "dpiAwareness")]
    if dpi != ["true/pm"] or awareness != ["PerMonitorV2"]:
        failures.append("dpiAware %s, dpiAwareness %s" % (dpi, awareness))
    return failures


def check_version_resource(exe, version, description, file_name):
    """The version resource, read back by pefile: the fields the elevation
    prompt and Properties show, in English (United Kingdom), code page
    1252, at the project's version."""
    try:
        import pefile
    except ImportError:
        return ["pefile missing (Debian's python3-pefile, for /usr/bin/python3)"]
    pe = pefile.PE(exe)
    numbers = [int(n) for n in version.split(".")] + [0]
    fixed = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
    failures = []
    wanted = (numbers[0] << 16 | numbers[1], numbers[2] << 16 | numbers[3])
    if fixed is None or (fixed.FileVersionMS, fixed.FileVersionLS) != wanted \
            or (fixed.ProductVersionMS, fixed.ProductVersionLS) != wanted:
        failures.append("fixed file and product versions are not %s" % version)
    tables, translations = {}, []
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                tables[table.LangID] = table.entries
            for var in getattr(entry, "Var", []):
                translations.append(var.entry)
    expected = {b"FileDescription": description.encode(), b"ProductName": b"Veltrane",
                b"FileVersion": version.encode(), b"ProductVersion": version.encode(),
                b"OriginalFilename": file_name.encode()}
    if tables != {b"080904E4": expected}:
        failures.append("version strings %s, expected %s" % (tables, {b"080904E4": expected}))
    if translations != [{b"Translation": "0x0809 0x04e4"}]:
        failures.append("version translations %s" % translations)
    return failures


def check_reproducible(source, built):
    """A clean build of a copy of the source, in other folders, must give the
    same bytes for each executable (built: [(target, path of the build's
    file)]): no time stamp, date, source or build path may be baked in."""
    with tempfile.TemporaryDirectory(prefix="veltrane-repro-") as scratch:
        copy = os.path.join(scratch, "elsewhere", "source")
        shutil.copytree(source, copy, ignore=shutil.ignore_patterns("build", ".git"))
        source = copy
        build = os.path.join(scratch, "build")
        subprocess.run(["cmake", "-S", source, "-B", build,
                        "-DCMAKE_TOOLCHAIN_FILE=%s/cmake/mingw-i686.cmake" % source,
                        "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DVELTRANE_TESTS=OFF"],
                       check=True, capture_output=True)
        failures = []
        for target, exe in built:
            subprocess.run(["cmake", "--build", build, "--target", target, "-j", "4"],
                           check=True, capture_output=True)
            with open(os.path.join(build, os.path.basename(exe)), "rb") as a, \
                    open(exe, "rb") as b:
                if a.read() != b.read():
                    failures.append("a second clean build differs from %s" % exe)
    return failures


def check_executable(exe, row, args, objdump):
    """Every check of one executable as a file: its headers, imports,
    resources and size."""
    _, _, identity, description, file_name, bound = row
    failures = []
    size = os.path.getsize(exe)
    if size > bound:
        failures.append("%d bytes, over the bound of %d" % (size, bound))

    headers = run(objdump, "-p", exe)
    expect = {
        "file format pei-i386": "file format pei-i386" in headers,
        "Magic 010b (PE32)": re.search(r"^Magic\s+010b\s+\(PE32\)", headers, re.M),
        "Subsystem 2 (Windows GUI)": re.search(r"^Subsystem\s+00000002", headers, re.M),
        # The package is one block: without the flag no package much over
        # 550 MiB finds room in a 32-bit process.
        "large address aware": re.search(r"^\s+large address aware$", headers, re.M),
    }
    failures += ["not %s" % what for what, ok in expect.items() if not ok]
    imports = sorted(re.findall(r"DLL Name: (\S+)", headers))
    if imports != ["KERNEL32.dll", "msvcrt.dll"]:
        failures.append("imports %s" % imports)

    listing = run("wrestool", "-l", exe)
    groups = re.findall(r"--type=14 --name=(\S+) --language=(\d+)", listing)
    icons = re.findall(r"--type=3 --name=(\S+) --language=(\d+)", listing)
    if groups != [("'IDI_ICON2'", "2057")]:
        failures.append("icon groups %s" % groups)
    if len(icons) != 1 or icons[0][1] != "2057":
        failures.append("icon images %s" % icons)
    manifests = re.findall(r"--type=24 --name=(\S+) --language=(\d+)", listing)
    if [name for name, _ in manifests] != ["1"]:
        failures.append("manifest resources %s" % manifests)
    with tempfile.TemporaryDirectory() as scratch:
        if manifests:
            extracted = os.path.join(scratch, "manifest.xml")
            run("wrestool", "-x", "--raw", "--type=24", "--name=1", "-o", extracted, exe)
            with open(extracted, "rb") as f:
                failures += check_manifest(f.read(), args.version, identity, description)
        extracted = os.path.join(scratch, "group.ico")
        run("wrestool", "-x", "--type=14", "--name=IDI_ICON2", "-o", extracted, exe)
        if shutil.which("icotool"):
            images = run("icotool", "-l", extracted).split("\n")
            images = [line for line in images if line.strip()]
            if len(images) != 1 or not re.search(
                    r"--width=32 --height=32 --bit-depth=4 --palette-size=16", images[0]):
                failures.append("icon group holds %s" % images)
    failures += check_version_resource(exe, args.version, description, file_name)
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True, help="the installer")
    parser.add_argument("--uninstaller", required=True)
    parser.add_argument("--resources", required=True)
    parser.add_argument("--version", required=True, help="the project's version, as 1.2.3")
    parser.add_argument("--source", help="rebuild from this source tree elsewhere and compare")
    parser.add_argument("--demo-game", help="the demo game as built, which must be the copy "
                        "committed as demo/tree/veltrane.exe in --source")
    args = parser.parse_args()
    objdump = shutil.which("i686-w64-mingw32-objdump") or shutil.which("objdump")
    built = [(row, getattr(args, row[0])) for row in EXECUTABLES]
    if not all(os.path.exists(exe) for _, exe in built) or not objdump or \
            not shutil.which("wrestool"):
        return harness.unavailable("executables or objdump/wrestool missing")
    failures = []
    for row, exe in built:
        failures += ["%s: %s" % (os.path.basename(exe), failure)
                     for failure in check_executable(exe, row, args, objdump)]
    with tempfile.TemporaryDirectory() as scratch:
        redrawn = os.path.join(scratch, "redrawn.ico")
        run(sys.executable, os.path.join(args.resources, "make_icon.py"), redrawn)
        with open(redrawn, "rb") as a, open(os.path.join(args.resources, "veltrane.ico"),
                                             "rb") as b:
            if a.read() != b.read():
                failures.append("resources/veltrane.ico is not what make_icon.py draws")
    if args.demo_game and args.source:
        # The demo packs the committed copy, so that it needs no cross
        # compiler; it must be what its source builds.
        committed = os.path.join(args.source, "demo", "tree", "veltrane.exe")
        with open(args.demo_game, "rb") as a, open(committed, "rb") as b:
            if a.read() != b.read():
                failures.append("demo/tree/veltrane.exe is not what demo/game/ builds "
                                "(copy %s over it)" % args.demo_game)
    if args.source:
        failures += check_reproducible(args.source, [(row[1], exe) for row, exe in built])

    for failure in failures:
        print("FAIL", failure)
    print("executables %s: %s" % (", ".join("%s (%d bytes)" % (exe, os.path.getsize(exe))
                                            for _, exe in built),
                                  "ok" if not failures else "%d problems" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
