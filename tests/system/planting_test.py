#!/usr/bin/env python3
"""DLL planting: no code put beside the installer, or in the folder it is
started from, runs inside it or in its stead.

A marker (win32/marker.c, built here with the cross compiler) appends its
path to C:\\planted.log when it runs. As a DLL it is planted under the names
of the DLLs an installer is known to pick up from its folder, and of those
the system's libraries load later, while a box is shown; as a program, under
the name of Wine's menu builder, which the installer starts for each
shortcut. Two layouts: beside the program and its package in one folder (a
Downloads folder, started there), and beside the program with the package
and another set of markers in a different working folder. Each layout runs
with Wine's defaults and again with every planted name set to native first
(WINEDLLOVERRIDES=NAME=n,b), which is Windows' own rule for a DLL that is not
a KnownDLL: searched along the path, the program's folder first. Each runs
the executable as built, and a copy in which one letter of the name
SetDefaultDllDirectories is changed, so that looking it up fails as on
Windows Vista and 7 without update KB2533623 and the program takes its
other way of loading. Yes to every question must end in "Finished", and the
log must stay absent, in a fresh 32-bit and a fresh 64-bit prefix. In the
same runs Wine's activation context trace shows the manifest parsed and its
common-controls dependency resolved. With --setup, the host build then
installs into each prefix with the real Wine loader, started from a folder
holding a marker named winemenubuilder.exe, with markers of that name in the
start-menu and desktop folders the shortcuts go to: no marker may run, and
Wine's own builder must have made every entry. With --uninstaller, the
demo game packed with the uninstaller is installed in each prefix, markers
are planted in the install folder (the uninstaller's own, and the working
folder its shortcut gives) and in the start-menu folder, and the
uninstaller is started from its own folder and as the start-menu
shortcut names it (its target in its working folder), with each of
the two modes: Yes to its question must end in its last box, no marker may
run, and its manifest must be parsed as the installer's is. Exits 77
(skipped) when a tool is missing, unless CI is set.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import uninstalling  # noqa: E402
from scenarios import FINISHED  # noqa: E402
from wine_driver import (fresh_prefixes, missing_tools, report, run_answering,  # noqa: E402
                         wait_for_builders)

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "..", "..", "demo")
# DLLs that installers have been seen to load from their own folder, and
# those the system's libraries load later (uxtheme's msimg32; imm32's ole32,
# combase and rpcrt4, which Windows takes only as KnownDLLs but Wine
# searches for like any other).
PLANTED = ["uxtheme", "version", "imm32", "shcore", "dwmapi", "TextShaping", "profapi",
           "cryptbase", "propsys", "winmm", "userenv", "sspicli", "apphelp",
           "msimg32", "ole32", "combase", "rpcrt4", "winex11.drv", "msvcrt"]
# KnownDLLs that Wine searches for like any other DLL once an override
# names them: Windows always takes them from the system folder, so setting
# them native first is outside Windows' model, and they are planted with
# Wine's defaults only. The program imports msvcrt, which would load before
# its first line runs.
KNOWN_DLLS = ["msvcrt"]
# A program the installer starts under Wine: found by a search that takes
# the program's folder first, a planted copy would run in its place.
PLANTED_PROGRAMS = ["winemenubuilder.exe"]
NATIVE_FIRST = ";".join(["mscoree,mshtml=d",
                         ",".join(n for n in PLANTED if n not in KNOWN_DLLS) + "=n,b"])
COMMON_CONTROLS = "Microsoft.Windows.Common-Controls"
# The function whose absence sends the program down its other way of
# loading, and the letter changed to make it absent.
RESTRICTING_FUNCTION = b"SetDefaultDllDirectories"
CHANGED = b"SetDefaultDllDirectorieZ"


def build_markers(scratch):
    """(marker DLL, marker program)."""
    compiler = shutil.which("i686-w64-mingw32-gcc")
    source = os.path.join(HERE, "win32", "marker.c")
    dll, program = os.path.join(scratch, "marker.dll"), os.path.join(scratch, "marker.exe")
    harness.run_bounded([compiler, "-O2", "-shared", "-s", "-o", dll, source],
                        "the cross compiler building the marker DLL", 120, check=True)
    harness.run_bounded([compiler, "-O2", "-mwindows", "-s", "-DMARKER_PROGRAM", "-o", program,
                         source], "the cross compiler building the marker program", 120,
                        check=True)
    return dll, program


def without_restriction(exe, scratch):
    """A copy of exe that cannot find SetDefaultDllDirectories, as on a
    Windows without it; the name must stand in it exactly once."""
    with open(exe, "rb") as f:
        data = f.read()
    if data.count(RESTRICTING_FUNCTION) != 1:
        raise SystemExit("FAIL %s names %s %d times, not once" % (
            exe, RESTRICTING_FUNCTION.decode(), data.count(RESTRICTING_FUNCTION)))
    copy = os.path.join(scratch, "without-restriction", os.path.basename(exe))
    os.makedirs(os.path.dirname(copy))
    with open(copy, "wb") as f:
        f.write(data.replace(RESTRICTING_FUNCTION, CHANGED))
    return copy


def plant(markers, folder):
    dll, program = markers
    for name in PLANTED:
        shutil.copy(dll, os.path.join(folder, name if "." in name else name + ".dll"))
    for name in PLANTED_PROGRAMS:
        shutil.copy(program, os.path.join(folder, name))


def layouts(drive_c):
    """(name, program folder, working folder): where the markers go."""
    downloads = os.path.join(drive_c, "downloads")
    return [("beside the program", downloads, downloads),
            ("in another working folder", os.path.join(drive_c, "bin"),
             os.path.join(drive_c, "setup"))]


def actctx_failures(log_path, exe_name, identity="Veltrane.Installer"):
    """What Wine's activation context trace says of the program's manifest,
    in the program's own thread (other Wine processes write to the same
    log): it parses with the program's identity and DPI settings, and the
    common-controls dependency is found among the system's assemblies."""
    with open(log_path, "r", encoding="latin-1") as f:
        lines = [line.rstrip("\n") for line in f if ":actctx:" in line]
    opening = [line for line in lines if "get_manifest_in_module" in line
               and exe_name in line]
    if not opening:
        return ["no activation context trace of %s's manifest" % exe_name]
    thread = opening[0].split(":", 1)[0] + ":"
    own = [line for line in lines[lines.index(opening[0]):] if line.startswith(thread)]
    expected = ['parse_assembly_identity_elem name=L"%s"' % identity,
                'parse_settings_elem got L"dpiAware" L"true/pm"',
                'parse_settings_elem got L"dpiAwareness" L"PerMonitorV2"',
                'lookup_assembly looking for name=L"%s" version=6.0.0.0' % COMMON_CONTROLS,
                'winsxs\\\\manifests\\\\x86_microsoft.windows.common-controls_6595b64144ccf1df_6.0.',
                'parse_file_elem name=L"comctl32.dll"']
    failures = ["activation context: no %r" % what for what in expected
                if not any(what in line for line in own)]
    failures += ["activation context: %s" % line for line in own if ":err:" in line[:12]]
    return failures


def run_layout(session, drive_c, exe, markers, package, layout, overrides):
    name, program_folder, start = layout
    harness.reset_drive(drive_c)
    for folder in ("downloads", "bin"):
        harness.remove(os.path.join(drive_c, folder))
    log = os.path.join(drive_c, "planted.log")
    harness.remove(log)
    for folder in {program_folder, start}:
        os.makedirs(folder)
        plant(markers, folder)
    program = shutil.copy(exe, program_folder)
    shutil.copy(package, os.path.join(start, "kelvo.dat"))
    problem, calls, trace = run_answering(session, program, start, ["y", "y", "y"],
                                          debug="+relay,+actctx", overrides=overrides)
    wait_for_builders(session.env)
    failures = [problem] if problem else []
    if not calls or calls[-1][1] != FINISHED:
        failures.append("last box %r, not %r" % (calls[-1][1] if calls else None, FINISHED))
    if os.path.exists(log):
        with open(log, "r", encoding="latin-1") as f:
            failures.append("planted code ran: " + ", ".join(f.read().split()))
    failures += actctx_failures(trace, os.path.basename(program))
    return failures


MENU = os.path.join(".local", "share", "applications", "wine", "Programs", "Veltrane")
WINE_PROGRAMS = "ProgramData/Microsoft/Windows/Start Menu/Programs"


# The host build's runs: where the marker builders go (below drive_c; the
# start folder is "downloads"), the answers, and the menu entries Wine's own
# builder must make. The folder the builders start from is the installer's
# working folder where the build does not choose one: the desktop folder,
# which it enters; the start-menu folder when it is there beforehand; and,
# in a prefix with no all-users desktop and No to the start menu, the folder
# the player started in.
HOST_RUNS = [
    ("in the start folder and the desktop folder, and the start menu's",
     ["downloads", "users/Public/Desktop", WINE_PROGRAMS + "/Veltrane"], "y\ny\ny\n",
     ["kelvo320", "readme", "windowed"]),
    ("in the start folder, with no all-users desktop and No to the start menu",
     ["downloads"], "y\nn\ny\n", []),
]


def run_host_build(session, drive_c, setup, markers, package, run):
    """The host build in the session's prefix, with marker builders planted
    as the run says."""
    _, planted, answers, entries = run
    harness.reset_drive(drive_c)
    home = session.env["HOME"]
    for entry in ("kelvo320", "readme", "windowed"):
        harness.remove(os.path.join(home, MENU, entry + ".desktop"))
    start = os.path.join(drive_c, "downloads")
    harness.remove(start)
    log = os.path.join(drive_c, "planted.log")
    harness.remove(log)
    desktop = os.path.join(drive_c, "users", "Public", "Desktop")
    if "users/Public/Desktop" not in planted:
        harness.remove(desktop)
    for folder in planted:
        os.makedirs(os.path.join(drive_c, folder), exist_ok=True)
        for name in PLANTED_PROGRAMS:
            shutil.copy(markers[1], os.path.join(drive_c, folder, name))
    shutil.copy(package, os.path.join(start, "kelvo.dat"))
    try:
        result = subprocess.run([setup], cwd=start, env=session.env, input=answers.encode(),
                                capture_output=True, timeout=120)
    except subprocess.TimeoutExpired:
        return ["the host build still running after 120 s"]
    wait_for_builders(session.env)
    boxes, problems = harness.parse_transcript(result.stdout.decode("utf-8", "replace"))
    failures = list(problems)
    if not boxes or boxes[-1] != ("show", FINISHED):
        failures.append("last box %r, not %r" % (boxes[-1:] or None, FINISHED))
    if os.path.exists(log):
        with open(log, "r", encoding="latin-1") as f:
            failures.append("planted code ran: " + ", ".join(f.read().splitlines()))
    missing = [entry for entry in entries
               if not os.path.exists(os.path.join(home, MENU, entry + ".desktop"))]
    if missing:
        failures.append("no menu entry for %s: Wine's own builder did not run" % missing)
    for folder in planted:
        for name in PLANTED_PROGRAMS:
            harness.remove(os.path.join(drive_c, folder, name))
    harness.remove(os.path.join(drive_c, "windows", "desktop"))
    os.makedirs(desktop, exist_ok=True)
    return failures


# Where the uninstaller is started from: its own folder by its path, or as
# the placed start-menu shortcut says (its target in its working folder, as
# lnkinfo reads them in the file). Through Wine's shell (`wine start /wait`
# on the shortcut file) the uninstaller never started under the relay
# trace here, even with nothing planted, so the shortcut is read instead.
UNINSTALLER_STARTS = ["from its own folder", "from the start-menu shortcut"]


def run_uninstaller(session, drive_c, args, markers, package, start, overrides):
    """Installs with the executable, plants markers in the install folder
    and the start-menu folder, and starts the uninstaller as start says,
    Yes to its question."""
    failures = uninstalling.install(session, drive_c, package, args.exe, "exe")
    if failures:
        return failures
    log = os.path.join(drive_c, "planted.log")
    harness.remove(log)
    for folder in (uninstalling.INSTALL, uninstalling.MENU_FOLDER):
        plant(markers, os.path.join(drive_c, folder))
    if start == UNINSTALLER_STARTS[0]:
        program = os.path.join(drive_c, uninstalling.INSTALL, "uninstal.exe")
        cwd = os.path.dirname(program)
    else:
        program, working = uninstalling.link_target(drive_c)
        cwd = uninstalling.windows_to_unix(drive_c, working)
    problem, calls, trace = run_answering(session, program, cwd, ["y"], debug="+relay,+actctx",
                                          overrides=overrides, caption=uninstalling.CAPTION)
    wait_for_builders(session.env)
    failures = [problem] if problem else []
    texts = [call[1] for call in calls]
    if len(texts) != 2 or texts[0] != uninstalling.QUESTION or \
            not texts[1].startswith("Veltrane was removed from "):
        failures.append("boxes %r" % texts)
    if os.path.exists(log):
        with open(log, "r", encoding="latin-1") as f:
            failures.append("planted code ran: " + ", ".join(f.read().split()))
    failures += actctx_failures(trace, "uninstal.exe", "Veltrane.Uninstaller")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--arch", default="win32,win64")
    parser.add_argument("--setup", help="the host build, run in each prefix as well")
    parser.add_argument("--uninstaller", help="the Windows uninstaller, run in each prefix")
    args = parser.parse_args()
    args.exe, args.mkpackage = os.path.abspath(args.exe), os.path.abspath(args.mkpackage)
    missing = missing_tools(args.exe) or (
        None if shutil.which("i686-w64-mingw32-gcc") else "missing i686-w64-mingw32-gcc")
    if missing:
        return harness.unavailable(missing)
    failed = total = 0
    with tempfile.TemporaryDirectory(prefix="veltrane-planting-") as scratch:
        markers = build_markers(scratch)
        programs = [("as built", args.exe),
                    ("without SetDefaultDllDirectories", without_restriction(args.exe, scratch))]
        package = os.path.join(scratch, "kelvo.dat")
        with open(os.path.join(DEMO, "links.args"), encoding="utf-8") as f:
            options = f.read().splitlines()
        harness.run_bounded([args.mkpackage, "--tree", os.path.join(DEMO, "tree"), *options,
                             package], "mkpackage making the demo's package", 300, check=True)
        uninstaller_package = args.uninstaller and uninstalling.pack(
            args.mkpackage, scratch, os.path.join(scratch, "with-uninstaller.dat"))
        with fresh_prefixes(scratch, args.arch) as prefixes:
            for session, drive_c in prefixes:
                for built, exe in programs:
                    for layout in layouts(drive_c):
                        for mode, overrides in [("Wine's defaults", None),
                                                ("native first", NATIVE_FIRST)]:
                            total += 1
                            failed += report("%s, %s, planted %s, %s" % (
                                session.arch, built, layout[0], mode), run_layout(
                                    session, drive_c, exe, markers, package, layout, overrides))
                for start in (UNINSTALLER_STARTS if args.uninstaller else []):
                    for mode, overrides in [("Wine's defaults", None),
                                            ("native first", NATIVE_FIRST)]:
                        total += 1
                        failed += report("%s, the uninstaller started %s, %s" % (
                            session.arch, start, mode), run_uninstaller(
                                session, drive_c, args, markers, uninstaller_package,
                                start, overrides))
                for run in (HOST_RUNS if args.setup else []):
                    total += 1
                    failed += report("%s, the host build, builders planted %s" % (
                        session.arch, run[0]), run_host_build(
                            session, drive_c, os.path.abspath(args.setup), markers, package, run))
    print("%d of %d planting runs failed" % (failed, total))
    return 1 if failed else 0


if __name__ == "__main__":
    harness.run_suite(main)
