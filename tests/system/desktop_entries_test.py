#!/usr/bin/env python3
"""The game in the Linux desktop's menu after one install under Wine.

In a fresh 32-bit and a fresh 64-bit prefix, the demo package (the demo
folder with its real game, packed with the demo's link options) is
installed with the Windows executable, Yes to everything, and nothing is
run by hand. Then:
  - a desktop entry exists for each of the three start-menu shortcuts
    (~/.local/share/applications/wine/Programs/Veltrane/) and for each of
    the two desktop shortcuts (in the XDG desktop folder of the test's home:
    the home itself, since it had no Desktop folder when wineboot ran), each
    with an icon Wine extracted;
  - each entry's Exec, run as a desktop runs it (unescaped, split, started
    in its Path), starts the demo game: its window titled "Veltrane" comes
    up, showing the game's folder and the shortcut's arguments (read from
    Wine's relay trace of CreateWindowExA), and closes on a key.
Then the same again with the host build installing into that real prefix,
which starts the menu builder through the loader of the prefix's
architecture. Then the host build once more, in a prefix of its own started
the moment `wineboot -i` returns, before the wine server it leaves running
has written the registry files, with a package whose third shortcut is
named café.lnk: every entry must appear all the same, café's too. The
readme entries are checked for their icon only. Every wait is bounded.
Exits 77 (skipped) when Wine is missing, unless CI is set.
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from scenarios import FINISHED  # noqa: E402
from wine_driver import (PRESS_AGAIN_AFTER, XDOTOOL_SECONDS, Session, fresh_prefixes,  # noqa: E402
                         missing_tools, report, prefix_processes, run_answering, unescape,
                         wait_for_builders)

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo")
MENU = os.path.join(".local", "share", "applications", "wine", "Programs", "Veltrane")
GAME_FOLDER = "C:\\Program Files\\Veltrane"
# Shortcut, where Wine puts its entry, and the arguments the game must get
# (None: a readme, whose entry is checked for its icon only).
ENTRIES = [("kelvo320", MENU, ""), ("readme", MENU, None), ("windowed", MENU, "-windowed"),
           ("kelvo320", "", ""), ("readme", "", None)]
# The demo's shortcuts with the third named outside ASCII.
CAFE_LINKS = ["--link", "kelvo320.lnk=veltrane.exe", "--link", "readme.lnk=readme.txt",
              "--icon", "veltrane.exe", "--link", "café.lnk=veltrane.exe",
              "--arguments", "-windowed"]
CAFE_ENTRIES = [("kelvo320", MENU, ""), ("readme", MENU, None), ("café", MENU, "-windowed"),
                ("kelvo320", "", ""), ("readme", "", None)]
WINDOW = re.compile(r'Call user32\.CreateWindowExA\([0-9a-f]+,[0-9a-f]+ "STATIC",'
                    r'[0-9a-f]+ "(.*)",[0-9a-f]+,')


def forget_entries(home):
    """Removes what the menu builder made in the home, for the next install."""
    shutil.rmtree(os.path.join(home, ".local"), ignore_errors=True)
    for name in os.listdir(home):
        if name.endswith(".desktop"):
            os.remove(os.path.join(home, name))


def demo_start(drive_c, args, options=None):
    """A drive with nothing of an earlier install, and the demo package (with
    the demo's link options, or options) in the start folder; returns that
    folder."""
    harness.reset_drive(drive_c)
    start = os.path.join(drive_c, harness.START)
    os.makedirs(start)
    if options is None:
        with open(os.path.join(DEMO, "links.args"), encoding="utf-8") as f:
            options = f.read().splitlines()
    harness.run_bounded([args.mkpackage, "--tree", os.path.join(DEMO, "tree"), *options,
                         os.path.join(start, "kelvo.dat")], "mkpackage making the demo's package",
                        300, check=True)
    return start


def outliving(env):
    """The menu builders (and the start.exe that runs one) of the prefix
    still running a second after the installer has ended (what it ends is
    given that long to go): none may be."""
    deadline = time.monotonic() + 1
    while True:
        left = [command for _, command in prefix_processes(env["WINEPREFIX"])
                if "winemenubuilder" in command.lower() or "start.exe" in command.lower()]
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.05)


def install_with_host(session, drive_c, args):
    start = demo_start(drive_c, args)
    result = harness.run_bounded([args.setup], "the host install", 120, cwd=start,
                                 input=b"y\ny\ny\n", capture_output=True, env=session.env)
    if not result.stdout.rstrip().endswith(FINISHED.encode()):
        return ["host install: %r" % result.stdout[-300:]]
    left = outliving(session.env)
    return ["still running after the host install: %s" % left] if left else []


def host_after_wineboot(session, args):
    """The host build started the moment `wineboot -i` returns, in a prefix
    and home of their own on the session's X server, Yes to everything;
    then the entries of CAFE_ENTRIES. wineboot's output goes to /dev/null,
    not to a pipe: the wine server it leaves running would hold a pipe open
    until it has written the registry files, and waiting for its end would
    wait for them."""
    fresh = Session(os.path.join(session.scratch, "after-wineboot"), session.arch,
                    (session.xvfb, session.display))
    prefix, home = os.path.join(fresh.scratch, "prefix"), os.path.join(fresh.scratch, "home")
    os.makedirs(home)
    fresh.env = dict(session.env, WINEPREFIX=prefix, HOME=home)
    try:
        harness.run_bounded(["wineboot", "-i"], "wineboot -i making a fresh %s prefix"
                            % session.arch, 300, env=fresh.env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        registry_written = os.path.exists(os.path.join(prefix, "system.reg"))
        start = demo_start(os.path.join(prefix, "drive_c"), args, CAFE_LINKS)
        result = harness.run_bounded([args.setup], "the host install straight after wineboot -i",
                                     120, cwd=start, input=b"y\ny\ny\n", capture_output=True,
                                     env=fresh.env)
        if not result.stdout.rstrip().endswith(FINISHED.encode()):
            return ["host install: %r" % result.stdout[-300:]]
        wait_for_builders(fresh.env)
        if registry_written:
            # Then this run shows less than it should: the fault it looks
            # for is the install before the registry files exist.
            print("note: %s: the registry files were written before the install began"
                  % session.arch)
        return entry_failures(fresh, home, args, CAFE_ENTRIES)
    finally:
        fresh.stop()


def install_demo(session, drive_c, args):
    start = demo_start(drive_c, args)
    problem, calls, _ = run_answering(session, args.exe, start, ["y", "y", "y"])
    if problem or not calls or calls[-1][1] != FINISHED:
        return ["install: %s, last box %r" % (problem, calls[-1:])]
    left = outliving(session.env)
    return ["still running after the install: %s" % left] if left else []


def desktop_fields(path):
    with open(path, encoding="utf-8") as f:
        return dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)


def exec_command(value):
    """An entry's Exec as a desktop runs it: the string unescaped (\\\\ and
    \\s), then split as a command line."""
    value = re.sub(r"\\(.)", lambda m: {"s": " ", "\\": "\\"}.get(m.group(1), "\\" + m.group(1)),
                   value)
    return shlex.split(value)


# How long the game's window is given to close once its key is pressed.
GAME_CLOSE_SECONDS = 30


def visible_game_windows(env):
    """The ids of the visible windows titled as the game's; None when xdotool
    does not answer within its bound."""
    try:
        return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Veltrane$"],
                              env=env, capture_output=True, text=True,
                              timeout=XDOTOOL_SECONDS).stdout.split()
    except subprocess.TimeoutExpired:
        return None


def run_entry(session, fields, arguments):
    """Runs the entry's Exec from its Path; the game's window must come up
    showing its folder and arguments, and close on a key."""
    trace = session.new_trace()
    env = dict(session.env, WINEDEBUG="+relay")
    expected = "Working folder: %s\r\nArguments: %s" % (GAME_FOLDER, arguments)
    with open(trace, "wb") as log:
        process = subprocess.Popen(exec_command(fields["Exec"]), cwd=fields.get("Path"),
                                   env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=log)
        deadline = time.monotonic() + 60
        shown, window = None, []
        while time.monotonic() < deadline and not window:
            with open(trace, "r", encoding="latin-1") as f:
                texts = WINDOW.findall(f.read())
            shown = texts[0] if texts else None
            if shown is not None:
                window = visible_game_windows(env) or []
            time.sleep(0.1)
        # The key, and again while the window stays (one typed before the
        # window took input is lost), until it closes. `wine LINK` itself
        # returns at once: the window's end is the game's.
        closed = not window
        deadline = time.monotonic() + GAME_CLOSE_SECONDS
        while not closed and time.monotonic() < deadline:
            try:
                subprocess.run(["xdotool", "windowfocus", "--sync", window[-1], "key", "space"],
                               env=env, stderr=subprocess.DEVNULL, timeout=XDOTOOL_SECONDS)
            except subprocess.TimeoutExpired:
                pass
            pressed = time.monotonic()
            while not closed and time.monotonic() - pressed < PRESS_AGAIN_AFTER:
                time.sleep(0.1)
                found = visible_game_windows(env)
                closed = found is not None and window[-1] not in found
        try:
            process.wait(GAME_CLOSE_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    wait_for_builders(session.env)
    failures = []
    if not closed:
        failures.append("the game's window still open %d s after its key" % GAME_CLOSE_SECONDS)
    if shown is None:
        failures.append("no game window within 60 s of running %r" % fields["Exec"])
    elif unescape(shown) != expected:
        failures.append("the game shows %r, expected %r" % (unescape(shown), expected))
    elif not window:
        failures.append("the game's window titled Veltrane never became visible")
    return failures


def entry_failures(session, home, args, entries=ENTRIES):
    failures = []
    icons = os.path.join(home, ".local", "share", "icons")
    for link, folder, arguments in entries:
        where = "menu" if folder else "desktop"
        entry = os.path.join(home, folder, link + ".desktop")
        if not os.path.exists(entry):
            found = [os.path.relpath(os.path.join(r, n), home) for r, _, names in os.walk(home)
                     for n in names if n.endswith(".desktop")]
            failures.append("%s %s: no entry %s (entries: %s)" % (where, link, entry, found))
            continue
        fields = desktop_fields(entry)
        icon = fields.get("Icon", "")
        if not any(name == icon + ".png" for _, _, names in os.walk(icons) for name in names):
            failures.append("%s %s: icon %r was not extracted" % (where, link, icon))
        if arguments is not None:
            failures += ["%s %s: %s" % (where, link, line)
                         for line in run_entry(session, fields, arguments)]
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--setup", required=True, help="the host installer")
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--arch", default="win32,win64")
    args = parser.parse_args()
    for name in ("exe", "setup", "mkpackage"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    missing = missing_tools(args.exe)
    if missing:
        return harness.unavailable(missing)
    failed = 0
    with tempfile.TemporaryDirectory(prefix="veltrane-desktop-") as scratch:
        with fresh_prefixes(scratch, args.arch) as prefixes:
            for session, drive_c in prefixes:
                home = session.env["HOME"]
                for build, install in [("exe", install_demo), ("host", install_with_host)]:
                    forget_entries(home)
                    failures = install(session, drive_c, args)
                    if not failures:
                        failures = entry_failures(session, home, args)
                    failed += report("%s: menu and desktop entries after an install by the %s"
                                     % (session.arch, build), failures)
                failed += report("%s: the host build's entries, café's among them, in a prefix "
                                 "straight after wineboot -i" % session.arch,
                                 host_after_wineboot(session, args))
    print("%d of %d installs failed" % (failed, 3 * len(args.arch.split(","))))
    return 1 if failed else 0


if __name__ == "__main__":
    harness.run_suite(main)
