"""Driving the Windows executable under Wine without a person: a private X
server, a fresh prefix of either architecture, the key a person would press
in each box, and Wine's relay trace of MessageBoxA, which tells what was
shown and when the next box is up. Shared by the Wine scenarios and the
differential test.
WINE_TEST_TRACE=1 in the environment prints each key press with its time.
"""

import contextlib
import os
import re
import shutil
import subprocess
import time

import harness
from scenarios import CAPTION

# CreateWindowExA for the demo game, whose window shows its folder and
# arguments.
RELAY = ("user32.MessageBoxA;kernel32.CreateDirectoryA;kernel32.SetCurrentDirectoryA;"
         "user32.CreateWindowExA")
FLAGS = {"ask": 0x24, "show": 0x0}  # MB_YESNO | MB_ICONQUESTION, MB_OK
BUTTON = {"y": 6, "n": 7, None: 1}  # IDYES, IDNO, IDOK
CALL = re.compile(r'Call user32\.MessageBoxA\(([0-9a-f]{8}),[0-9a-f]{8} "(.*)",'
                  r'[0-9a-f]{8} "(.*)",([0-9a-f]{8})\)')
RET = re.compile(r"Ret  user32\.MessageBoxA\(\) retval=([0-9a-f]{8})")


def unescape(text):
    return re.sub(r"\\(x[0-9a-fA-F]{2}|.)",
                  lambda m: chr(int(m.group(1)[1:], 16)) if m.group(1)[0] == "x"
                  else {"n": "\n", "t": "\t", "r": "\r"}.get(m.group(1), m.group(1)), text)


def read_trace(path):
    """The boxes shown so far: (owner, text, caption, flags), and the return
    values of those that have closed."""
    calls, rets = [], []
    with open(path, "r", encoding="latin-1") as f:
        for line in f:
            call = CALL.search(line)
            if call:
                calls.append((int(call.group(1), 16), harness.from_1252(unescape(call.group(2))),
                              harness.from_1252(unescape(call.group(3))),
                              int(call.group(4), 16)))
                continue
            ret = RET.search(line)
            if ret:
                rets.append(int(ret.group(1), 16))
    return calls, rets


def start_x_server():
    """A private X server; returns (process, display)."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24",
         "-nolisten", "tcp"], pass_fds=[write_end], stderr=subprocess.DEVNULL)
    os.close(write_end)
    display = os.read(read_end, 64).decode().strip()
    os.close(read_end)
    return xvfb, ":" + display


class Session:
    """A fresh prefix of one architecture ("win32", or "win64", where the
    32-bit program runs under WoW64) on an X server, started once and
    stopped whatever happens. Sessions may share one X server."""

    def __init__(self, scratch, arch, display=None):
        self.scratch = os.path.join(scratch, arch)
        self.arch = arch
        self.display = display
        self.xvfb = None
        self.env = None

    def start(self):
        os.makedirs(self.scratch, exist_ok=True)
        if self.display is None:
            self.xvfb, self.display = start_x_server()
        prefix = os.path.join(self.scratch, "prefix")
        # A UTF-8 locale: under LANG=C Wine cannot make a name with a letter
        # outside ASCII at all.
        # A home of its own: the prefix links the user's folders to it, and
        # Wine's menu builder writes its entries there.
        home = os.path.join(self.scratch, "home")
        os.makedirs(home, exist_ok=True)
        # A temporary folder of its own: Wine keeps its server's socket
        # folder under TMPDIR, named by the prefix's device and inode number,
        # so no session's programs can meet another session's server, even
        # one whose prefix was removed and whose inode number came round again.
        tmp = os.path.join(self.scratch, "tmp")
        os.makedirs(tmp, exist_ok=True)
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEARCH=self.arch, HOME=home, TMPDIR=tmp,
                        LANG="C.UTF-8", LC_ALL="C.UTF-8",
                        DISPLAY=self.display, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=d")
        self.env.pop("WINESERVER", None)
        subprocess.run(["wineboot", "-i"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for key, name, value in [
                ("HKCU\\Software\\Wine\\Debug", "RelayInclude", RELAY),
                # No window manager here: unmanaged windows close without the
                # wait for a withdrawn state.
                ("HKCU\\Software\\Wine\\X11 Driver", "Managed", "N")]:
            subprocess.run(["wine", "reg", "add", key, "/v", name, "/t", "REG_SZ", "/d", value,
                            "/f"], env=self.env, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env)
        return os.path.join(prefix, "drive_c")

    def new_trace(self):
        """A new file for one run's relay trace. Never the last run's file
        truncated: a Wine process of that run that is still about (the
        64-bit prefix keeps some) would go on writing at its old offset, over
        this run's lines."""
        self.traces = getattr(self, "traces", 0) + 1
        return os.path.join(self.scratch, "trace-%d.log" % self.traces)

    def stop(self):
        if self.env is not None:
            subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)
            # Gone before its prefix is removed and the X server stopped.
            try:
                subprocess.run(["wineserver", "-w"], env=self.env, stderr=subprocess.DEVNULL,
                               timeout=60)
            except subprocess.TimeoutExpired:
                pass
        if self.xvfb is not None:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()


def press(env, key):
    """Presses key in the installer's box once its window is up: the window
    gets the input focus, and the key goes through the X server's input
    path (XTEST) as a person's would, not as an event sent to a window."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % CAPTION],
                           env=env, capture_output=True, text=True).stdout.split()
    for window in found[-1:]:
        subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", key], env=env,
                       stderr=subprocess.DEVNULL)
    return bool(found)


def drive_boxes(process, trace, answers, env, deadline):
    """Answers each box as it appears, until the program ends: the next answer
    for a question, Enter for a message. A box still open a while after its
    key was sent gets the key again. That is rare now that the key is typed
    into the focused box, and the wait is long, because a key typed twice
    would answer the next box."""
    pressed_for, last_press = -1, 0.0
    while process.poll() is None:
        if time.monotonic() > deadline:
            process.kill()
            return "timed out waiting for the program"
        calls, rets = read_trace(trace)
        box = len(rets)  # the box that is open, if any
        if len(calls) > box and (pressed_for != box or time.monotonic() - last_press > 1.5):
            key = "Return"
            if calls[box][3] == FLAGS["ask"]:
                asked = sum(1 for call in calls[:box] if call[3] == FLAGS["ask"])
                key = answers[asked] if asked < len(answers) else "n"
            if press(env, key):
                if os.environ.get("WINE_TEST_TRACE"):
                    print("  %.2f box %d key %s" % (time.monotonic(), box, key))
                pressed_for, last_press = box, time.monotonic()
        time.sleep(0.05)
    return None


@contextlib.contextmanager
def fresh_prefixes(scratch, archs):
    """Yields, one after another, (session, drive_c) for a fresh prefix of
    each architecture in archs ("win32,win64"), all on one private X server;
    each prefix is stopped before the next starts, and the X server at the
    end, whatever happens."""
    xvfb, display = start_x_server()

    def each():
        for arch in archs.split(","):
            session = Session(scratch, arch, display)
            try:
                yield session, session.start()
            finally:
                session.stop()
    try:
        yield each()
    finally:
        xvfb.terminate()
        try:
            xvfb.wait(10)
        except subprocess.TimeoutExpired:
            xvfb.kill()


def run_answering(session, exe, cwd, answers, debug="+relay", overrides=None, seconds=120):
    """Runs exe under Wine in cwd with the relay trace (debug: the
    WINEDEBUG channels, +relay among them), answering its boxes
    (drive_boxes) within a bound, with WINEDLLOVERRIDES set to overrides
    when given; returns (problem or None, calls, trace path). The bound
    leaves room for the menu builder the program starts for each shortcut
    it places, on a busy machine."""
    env = dict(session.env, WINEDEBUG=debug)
    if overrides:
        env["WINEDLLOVERRIDES"] = overrides
    trace = session.new_trace()
    with open(trace, "wb") as log:
        process = subprocess.Popen(["wine", exe], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=log)
        problem = drive_boxes(process, trace, answers, session.env, time.monotonic() + seconds)
        process.wait()
    calls, _ = read_trace(trace)
    if problem:
        problem += "; boxes so far: %s" % [call[1] for call in calls]
    return problem, calls, trace


def report(label, failures):
    """Prints a run's outcome, ok or FAIL with each failure; 1 if it failed."""
    print("%s %s%s" % ("FAIL" if failures else "ok  ", label,
                       "".join("\n  " + line for line in failures)), flush=True)
    return 1 if failures else 0


def missing_tools(exe):
    """What is missing to run the executable under Wine, or None."""
    if not os.path.exists(exe):
        return "no " + exe
    missing = [tool for tool in ("wine", "wineboot", "wineserver", "Xvfb", "xdotool")
               if shutil.which(tool) is None]
    return "missing " + " ".join(missing) if missing else None
