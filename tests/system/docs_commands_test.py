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
desktop_entries_test.py, host_test.py).

With --headless, the block of docs/linux.md that starts the game with no
desktop (an Xvfb of its own, then `gio launch` of the game's menu entry)
runs instead, as a player would run it after installing the demo: her own
user (when the test is root) and home, where `wineboot -i` has made a fresh
~/.wine and the host build has installed the demo into it, Yes to all. A
free display number, picked at random above those the other suites
take, stands for the block's own: neighbours running this suite at once would
all start on the block's number. Then:
  - the block ends with status 0, within a generous bound;
  - the X server on that display is the block's own, not another's;
  - the block's output shows the game's window: an id `xdotool search`
    printed is, in the `xwininfo -root -tree` list it printed, a window
    titled "Veltrane" of the class veltrane.exe;
  - Wine's message trace (WINEDEBUG=+message, which changes nothing of
    what runs) shows that a key, a click or a close reached the window
    titled "Veltrane" before it was destroyed, and that its one-minute
    timer never did: the block closed the game, the game did not close
    itself;
  - afterwards nothing of Wine is left running, and the block's X server
    has ended.
Exits 77 (skipped) when a tool is missing, unless CI is set."""

import argparse
import glob
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import release_test  # noqa: E402
from harness import is_alive  # noqa: E402
from scenarios import FINISHED  # noqa: E402
from wine_driver import report  # noqa: E402
from wine_leftovers import leftovers  # noqa: E402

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
# starts the Windows program under Wine needs a display; the Wine tests do
# what it shows, and --headless runs the one that brings its own
# (headless_recipes).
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


def documented_commands(build):
    """Runs every runnable block of the README and the manual; the exit
    status."""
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


# The docs' block that starts the game with no desktop: an X server of its
# own, on the display number it names, then the game's menu entry.
OWN_X_SERVER = re.compile(r"^Xvfb :(\d+)\b", re.M)
LINUX_MANUAL = os.path.join(SOURCE, "docs", "linux.md")
MENU_ENTRY = os.path.join(".local", "share", "applications", "wine", "Programs", "Veltrane",
                          "kelvo320.desktop")
DEMO = os.path.join(SOURCE, "demo")
# What the recipe and the test need, beside the host build; and setpriv,
# when the test is root, to run them as the player.
HEADLESS_TOOLS = ("wine", "wineboot", "wineserver", "Xvfb", "xdotool", "xwininfo", "xdpyinfo",
                  "gio")
# The display numbers picked from: above the low ones that Xvfb -displayfd
# hands out to the Wine suites and the 99 upwards of xvfb-run -a.
DISPLAYS = range(1000, 30000)
# Generous bounds on a busy machine: a fresh prefix, the install, the recipe
# (the game's window takes seconds to come up, and Wine's services end
# about 2 s after it), and what is left after it.
WINEBOOT_SECONDS = 600
INSTALL_SECONDS = 300
RECIPE_SECONDS = 600
LEFT_SECONDS = 60
# In the recipe's output: the ids `xdotool search` prints, one a line, and
# the windows of the `xwininfo -root -tree` list titled "Veltrane", with the
# instance and class names of their WM_CLASS.
WINDOW_ID = re.compile(r"^\d+$", re.M)
LISTED = re.compile(r'^\s*(0x[0-9a-f]+) "Veltrane": \("([^"]*)" "([^"]*)"\)', re.M)
# In Wine's message trace: a message to or from a window titled "Veltrane",
# dispatched from its queue or sent.
MESSAGE = re.compile(r'trace:message:spy_enter_message\s+\((0x[0-9a-f]+)\)\s+L"Veltrane"\s+'
                     r'\[[0-9a-f]+\]\s+(\w+)\s+(dispatched|sent)')
# What closes the demo game: a key or a click (its window procedure), or a
# close from the window system (DefWindowProc); and its own timer.
CLOSING = ("WM_KEYDOWN", "WM_LBUTTONDOWN", "WM_CLOSE")
OWN_TIMER = "WM_TIMER"


def headless_recipes():
    """The blocks of the Linux manual that start the game's menu entry on an
    X server of their own."""
    return [block for block in code_blocks(LINUX_MANUAL)
            if OWN_X_SERVER.search(block) and "gio launch" in block]


def display_taken(number):
    """Whether an X server holds the display: its lock file, its socket, or
    its abstract socket."""
    if os.path.lexists("/tmp/.X%d-lock" % number) or \
            os.path.lexists("/tmp/.X11-unix/X%d" % number):
        return True
    with open("/proc/net/unix", encoding="utf-8", errors="replace") as f:
        return ("@/tmp/.X11-unix/X%d\n" % number) in f.read()


def free_display():
    numbers = random.sample(DISPLAYS, 50)
    for number in numbers:
        if not display_taken(number):
            return number
    raise RuntimeError("no free display among %s" % numbers)


def lock_holder(number):
    """The process id in the display's lock file, or None while there is
    none."""
    try:
        with open("/tmp/.X%d-lock" % number, encoding="ascii") as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def session_of(pid):
    try:
        return os.getsid(pid)
    except OSError:
        return None


def window_failures(stdout):
    """What is wrong with the game's window as the block's own output shows
    it: the ids xdotool printed, and the xwininfo list."""
    ids = {int(found) for found in WINDOW_ID.findall(stdout)}
    listed = [(int(window, 16), instance, klass) for window, instance, klass in
              LISTED.findall(stdout)]
    if not ids:
        return ["xdotool printed no window id: %r" % stdout[-500:]]
    if not listed:
        return ["the xwininfo list shows no window titled Veltrane: %r" % stdout[-500:]]
    game = [window for window, instance, _ in listed
            if window in ids and instance == "veltrane.exe"]
    if not game:
        return ["no window of veltrane.exe titled Veltrane has an id xdotool printed "
                "(ids %s; listed %s)" % (sorted(ids), listed)]
    return []


def closing_failures(trace):
    """What is wrong with the game's end as Wine's message trace shows it:
    its window, titled "Veltrane", must be destroyed, after a key, a click or
    a close reached it, and before its own timer fired."""
    with open(trace, "r", encoding="latin-1") as f:
        messages = [(window, name, how) for window, name, how in MESSAGE.findall(f.read())]
    if not messages:
        return ["Wine's message trace has no window titled Veltrane"]
    destroyed = [i for i, (_, name, _) in enumerate(messages) if name == "WM_DESTROY"]
    if not destroyed:
        return ["the game's window was never destroyed: the game did not close"]
    before = messages[:destroyed[0]]
    failures = []
    if any(name == OWN_TIMER for _, name, how in before if how == "dispatched"):
        failures.append("the game's own one-minute timer closed its window, not the block")
    if not any(name in CLOSING for _, name, _ in before):
        failures.append("no key, click or close reached the game's window before it was "
                        "destroyed (its messages: %s)" % sorted({name for _, name, _ in before}))
    return failures


def wait_until(condition, seconds):
    """Polls condition until it holds or seconds pass; its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.1)


def tail(path, lines=12):
    """The end of a log, without Wine's trace lines."""
    with open(path, "r", encoding="latin-1") as f:
        said = [line.rstrip() for line in f if ":trace:" not in line and line.strip()]
    return "\n    ".join(said[-lines:]) or "(nothing)"


class PlayerRun:
    """Commands run as the player, each bounded: her user when the test is
    root, her home and her temporary folder."""

    def __init__(self, home):
        self.home = home

    def run(self, command, seconds, cwd=None, **options):
        return subprocess.run(release_test.as_player(self.home, command), cwd=cwd or self.home,
                              timeout=seconds, **options)


def install_demo(player, args):
    """A fresh ~/.wine of the player's, made by wineboot, and the demo
    installed into it by the host build, Yes to all, with no display; the
    failures, if any."""
    try:
        return install_steps(player, args)
    except subprocess.TimeoutExpired as timeout:
        return ["%s did not end within %d s" % (timeout.cmd[-1], timeout.timeout)]


def install_steps(player, args):
    status = player.run(["wineboot", "-i"], WINEBOOT_SECONDS, stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    if status != 0:
        return ["wineboot -i: status %d" % status]
    player.run(["wineserver", "-w"], WINEBOOT_SECONDS)
    start = os.path.join(player.home, "setup")
    os.makedirs(start)
    with open(os.path.join(DEMO, "links.args"), encoding="utf-8") as f:
        options = f.read().splitlines()
    subprocess.run([args.mkpackage, "--tree", os.path.join(DEMO, "tree"), *options,
                    os.path.join(start, "kelvo.dat")], check=True, stdout=subprocess.DEVNULL)
    release_test.give_to_player(start)
    result = player.run([args.setup], INSTALL_SECONDS, cwd=start, input=b"y\ny\ny\n",
                        capture_output=True)
    if not result.stdout.rstrip().endswith(FINISHED.encode()):
        return ["the host install: status %d, %r" % (result.returncode, result.stdout[-300:])]
    # Its menu builders, and the wine server they ran with, gone.
    player.run(["wineserver", "-w"], INSTALL_SECONDS)
    if not os.path.exists(os.path.join(player.home, MENU_ENTRY)):
        return ["no menu entry ~/%s after the install" % MENU_ENTRY]
    return []


def run_recipe(player, block, scratch):
    """Runs the block as the player on a free display; its failures."""
    number = free_display()
    own = int(OWN_X_SERVER.search(block).group(1))
    command = re.sub(r":%d\b" % own, ":%d" % number, block)
    out, trace = os.path.join(scratch, "recipe.out"), os.path.join(scratch, "recipe.err")
    with open(out, "wb") as stdout, open(trace, "wb") as stderr:
        # In a session of its own, ended whole afterwards: the block starts
        # its X server in the background.
        process = subprocess.Popen(
            release_test.as_player(player.home, ["bash", "-e", "-c", command],
                                   WINEDEBUG="+message"),
            cwd=player.home, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
            start_new_session=True)
    failures, server = [], None
    try:
        deadline = time.monotonic() + RECIPE_SECONDS
        while process.poll() is None:
            if server is None:
                server = lock_holder(number)
                if server is not None and session_of(server) not in (process.pid, None):
                    return ["display :%d was taken by another X server (pid %d) as the block "
                            "started its own; a run picks another" % (number, server)]
            if time.monotonic() > deadline:
                return ["the block did not end within %d s on display :%d; it said:\n    %s"
                        % (RECIPE_SECONDS, number, tail(trace))]
            time.sleep(0.05)
        if process.returncode != 0:
            return ["the block ended with status %d on display :%d; it said:\n    %s"
                    % (process.returncode, number, tail(trace))]
        with open(out, encoding="utf-8", errors="replace") as f:
            failures += window_failures(f.read())
        failures += closing_failures(trace)
        if server is not None and wait_until(lambda: not is_alive(server), LEFT_SECONDS) is False:
            failures.append("the block's X server (pid %d, display :%d) still runs after it"
                            % (server, number))
        return failures
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()


def headless(args):
    """Runs the manual's headless recipe after the demo's install; the exit
    status."""
    tools = HEADLESS_TOOLS + (("setpriv",) if os.geteuid() == 0 else ())
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        return harness.unavailable("missing " + " ".join(missing))
    recipes = headless_recipes()
    if not recipes:
        print("FAIL docs/linux.md has no block that starts the game's menu entry with gio "
              "launch on an Xvfb of its own")
        return 1
    failed = 0
    with tempfile.TemporaryDirectory(prefix="veltrane-docs-headless-") as scratch:
        os.chmod(scratch, 0o755)
        home = os.path.join(scratch, "home")
        os.makedirs(os.path.join(home, "tmp"))
        release_test.give_to_player(home)
        player = PlayerRun(home)
        try:
            failures = install_demo(player, args)
            failed += report("the demo installed by the host build into a fresh ~/.wine, "
                             "with no display", failures)
            for block in recipes if not failures else []:
                failures = run_recipe(player, block, scratch)
                if not wait_until(lambda: not leftovers([scratch + "/"]), LEFT_SECONDS):
                    failures.append("left running after the block: %s" % [
                        "%d %s" % (pid, command)
                        for pid, command, _ in leftovers([scratch + "/"])])
                failed += report("docs/linux.md: %s ... the game's window seen and closed"
                                 % block.split("\n")[0], failures)
        finally:
            try:
                player.run(["wineserver", "-k"], 60, stderr=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                pass
            for pid, _, _ in leftovers([scratch + "/"]):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            wait_until(lambda: not leftovers([scratch + "/"]), LEFT_SECONDS)
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the host build's folder")
    parser.add_argument("--headless", action="store_true",
                        help="run the Linux manual's recipe for starting the game with no "
                             "desktop, after installing the demo")
    parser.add_argument("--setup", help="the host installer (with --headless)")
    parser.add_argument("--mkpackage", help="mkpackage (with --headless)")
    args = parser.parse_args()
    if not args.headless:
        return documented_commands(os.path.abspath(args.build))
    args.setup = os.path.abspath(args.setup or os.path.join(args.build, "veltrane-setup"))
    args.mkpackage = os.path.abspath(args.mkpackage or os.path.join(args.build, "mkpackage"))
    return headless(args)


if __name__ == "__main__":
    sys.exit(main())
