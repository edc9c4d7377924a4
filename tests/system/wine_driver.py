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
import select
import shutil
import signal
import subprocess
import time

import harness
from harness import HarnessError, WaitExpired, is_alive, run_bounded
from scenarios import CAPTION

# CreateWindowExA for the demo game, whose window shows its folder and
# arguments.
# ExitProcess tells a program that ended as programs do from one whose
# client Wine ended when its server went away.
RELAY = ("user32.MessageBoxA;kernel32.CreateDirectoryA;kernel32.SetCurrentDirectoryA;"
         "user32.CreateWindowExA;kernel32.ExitProcess")
EXITED = "Call KERNEL32.ExitProcess("
# The thread a relay line comes from ("0024:Call ..."), after any timestamp.
BOX_THREAD = re.compile(r"(?:^|:)([0-9a-f]{4}):Call ")
FLAGS = {"ask": 0x24, "show": 0x0}  # MB_YESNO | MB_ICONQUESTION, MB_OK
BUTTON = {"y": 6, "n": 7, None: 1}  # IDYES, IDNO, IDOK
# The trace cuts a string after about 300 bytes and marks the cut with
# "..." after its closing quote; such a box's text is read from its window
# (box_text).
CALL = re.compile(r'Call user32\.MessageBoxA\(([0-9a-f]{8}),[0-9a-f]{8} "(.*)"(\.\.\.)?,'
                  r'[0-9a-f]{8} "(.*)",([0-9a-f]{8})\)')
CUT = "\u2026 (cut by the trace)"
RET = re.compile(r"Ret  user32\.MessageBoxA\(\) retval=([0-9a-f]{8})")
# What a Wine process says when its wine server is gone.
SERVER_LOST = "wine client error:"


def unescape(text):
    return re.sub(r"\\(x[0-9a-fA-F]{2}|.)",
                  lambda m: chr(int(m.group(1)[1:], 16)) if m.group(1)[0] == "x"
                  else {"n": "\n", "t": "\t", "r": "\r"}.get(m.group(1), m.group(1)), text)


def read_trace(path):
    """The boxes shown so far: (owner, text, caption, flags), a text the
    trace cut ending in CUT, and the return values of those that have
    closed. Raises HarnessError when the trace says the program lost its
    wine server."""
    calls, rets = [], []
    with open(path, "r", encoding="latin-1") as f:
        for line in f:
            if line.startswith(SERVER_LOST):
                raise HarnessError("the wine server went away: %s" % line.strip())
            call = CALL.search(line)
            if call:
                calls.append((int(call.group(1), 16),
                              harness.from_1252(unescape(call.group(2))) +
                              (CUT if call.group(3) else ""),
                              harness.from_1252(unescape(call.group(4))),
                              int(call.group(5), 16)))
                continue
            ret = RET.search(line)
            if ret:
                rets.append(int(ret.group(1), 16))
    return calls, rets


def stop_x_server(xvfb):
    xvfb.terminate()
    try:
        xvfb.wait(10)
    except subprocess.TimeoutExpired:
        xvfb.kill()
        xvfb.wait()


# How long an X server is given to say its display number.
X_SERVER_SECONDS = 60


def start_x_server(scratch):
    """A private X server, its output in scratch/xvfb.log; returns (process,
    display). Xvfb -displayfd takes the first free display and writes its
    number, then a newline, in two writes; the pipe is read to the newline
    before it is closed, since a server whose second write finds the pipe
    closed exits at once ("Cannot write display number"). On two busy cores
    that happened to one session in three, whose boxes then all returned -1
    ("no driver could be loaded"), or whose display the next server took.
    A server that has said nothing within X_SERVER_SECONDS is a
    HarnessError."""
    read_end, write_end = os.pipe()
    log = os.path.join(scratch, "xvfb.log")
    with open(log, "ab") as out:
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24",
             "-nolisten", "tcp"], pass_fds=[write_end], stdout=out, stderr=out)
    xvfb.log = log
    os.close(write_end)
    announced = b""
    deadline = time.monotonic() + X_SERVER_SECONDS
    while not announced.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([read_end], [], [], left)[0]:
            os.close(read_end)
            stop_x_server(xvfb)
            raise HarnessError("the X server did not say its display number within %d s "
                               "(it said %r)" % (X_SERVER_SECONDS, announced.decode()))
        part = os.read(read_end, 64)
        if not part:
            break
        announced += part
    os.close(read_end)
    display = ":" + announced.decode().strip()
    if display == ":":
        try:
            xvfb.wait(X_SERVER_SECONDS)
        except subprocess.TimeoutExpired:
            stop_x_server(xvfb)
            raise HarnessError("the X server closed its display pipe without a number and "
                               "was still running %d s on" % X_SERVER_SECONDS) from None
        check_x_server(xvfb, "(none)")
    return xvfb, display


def check_x_server(xvfb, display):
    """Raises HarnessError, with the end of its log, when the X server has
    died."""
    if xvfb is not None and xvfb.poll() is not None:
        with open(xvfb.log, "r", errors="replace") as f:
            said = [line.strip() for line in f if line.strip()][-5:]
        raise HarnessError("the X server of display %s has died (status %s), saying: %s; "
                           "the session stops here" % (display, xvfb.returncode,
                                                       " / ".join(said)))


# How long the cross compiler is given for one of the test programs.
COMPILE_SECONDS = 120
# How long wineboot -i, or a copy of the shared prefix, is given.
PREFIX_SECONDS = 300
# How long a wine server is given to end (wineserver -w, -k), and wine reg.
SERVER_SECONDS = 60


def build_window_probe(scratch):
    """The window probe (win32/window_probe.c), built once per scratch
    folder with the cross compiler."""
    out = os.path.join(scratch, "window-probe.exe")
    if not os.path.exists(out):
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "win32",
                              "window_probe.c")
        run_bounded(["i686-w64-mingw32-gcc", "-O2", "-mwindows", "-s", "-o", out, source],
                    "the cross compiler building the window probe", COMPILE_SECONDS, check=True)
    return out


def build_box_reader(scratch):
    """The box reader (win32/box_text.c), built once per scratch folder."""
    out = os.path.join(scratch, "box-text.exe")
    if not os.path.exists(out):
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "win32",
                              "box_text.c")
        run_bounded(["i686-w64-mingw32-gcc", "-O2", "-s", "-o", out, source],
                    "the cross compiler building the box reader", COMPILE_SECONDS, check=True)
    return out


# How long the box reader is given to read a box's text.
BOX_TEXT_SECONDS = 30


def box_text(session, caption):
    """The whole text of the open box titled caption, read from its window by
    the box reader; None when it could not be read, and a line saying so,
    which the box's check then shows, when the reader did not end within
    BOX_TEXT_SECONDS."""
    reader = build_box_reader(os.path.dirname(session.scratch))
    out = os.path.join(session.scratch, "box-text.txt")
    harness.remove(out)
    try:
        subprocess.run(["wine", reader, caption, "Z:" + out.replace("/", "\\")],
                       env=dict(session.env, WINEDEBUG="-all"), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=BOX_TEXT_SECONDS)
    except subprocess.TimeoutExpired:
        return "(the box reader did not end within %d s)" % BOX_TEXT_SECONDS
    if not os.path.exists(out):
        return None
    with open(out, encoding="utf-8") as f:
        return f.read()


class Session:
    """A fresh prefix of one architecture ("win32", or "win64", where the
    32-bit program runs under WoW64) on an X server, started once and
    stopped whatever happens. Sessions may share one X server."""

    # How long a fresh prefix is given to show its first window.
    READY_SECONDS = 60

    def __init__(self, scratch, arch, x_server=None):
        self.scratch = os.path.join(scratch, arch)
        self.arch = arch
        # (process, display) of the X server; one of the session's own when
        # not given, stopped with the session.
        self.own_x_server = x_server is None
        self.xvfb, self.display = x_server if x_server else (None, None)
        self.env = None

    def start(self):
        os.makedirs(self.scratch, exist_ok=True)
        if self.xvfb is None:
            self.xvfb, self.display = start_x_server(self.scratch)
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
        if not self.copy_template(prefix, home):
            self.make_prefix()
        self.wait_until_windows_open()
        return os.path.join(prefix, "drive_c")

    def make_prefix(self):
        """A fresh prefix, as wineboot makes it, with the relay trace's
        settings, its server gone when it returns."""
        run_bounded(["wineboot", "-i"], "wineboot -i making the %s prefix" % self.arch,
                    PREFIX_SECONDS, env=self.env, check=True,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for key, name, value in [
                ("HKCU\\Software\\Wine\\Debug", "RelayInclude", RELAY),
                # No window manager here: unmanaged windows close without the
                # wait for a withdrawn state.
                ("HKCU\\Software\\Wine\\X11 Driver", "Managed", "N")]:
            run_bounded(["wine", "reg", "add", key, "/v", name, "/t", "REG_SZ", "/d", value,
                         "/f"], "wine reg add %s %s" % (key, name), SERVER_SECONDS,
                        env=self.env, check=True, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
        run_bounded(["wineserver", "-w"], "the new %s prefix's wine server" % self.arch,
                    SERVER_SECONDS, env=self.env)

    def copy_template(self, prefix, home):
        """A copy of the run's prefix of this architecture, made once per run
        by make_wine_templates.py in the folder VELTRANE_WINE_TEMPLATES
        names: byte for byte what make_prefix makes, for a fraction of the
        time. The links wineboot made into the template's home (the user's
        shell folders) are pointed at this session's home. False when there
        is no template: the session makes its own prefix."""
        templates = os.environ.get("VELTRANE_WINE_TEMPLATES")
        template = os.path.join(templates or "", self.arch)
        if not templates or not os.path.exists(os.path.join(template, "ready")):
            return False
        run_bounded(["cp", "-a", os.path.join(template, "prefix"), prefix],
                    "the copy of the shared %s prefix" % self.arch, PREFIX_SECONDS, check=True)
        template_home = os.path.join(template, "home")
        for root, dirs, files in os.walk(os.path.join(prefix, "drive_c", "users")):
            for name in dirs + files:
                path = os.path.join(root, name)
                if not os.path.islink(path):
                    continue
                target = os.readlink(path)
                if target == template_home or target.startswith(template_home + "/"):
                    os.remove(path)
                    os.symlink(home + target[len(template_home):], path)
        return True

    def wait_until_windows_open(self):
        """Waits, within READY_SECONDS, until a program in the prefix can
        make a window (the window probe); raises HarnessError with what Wine
        said if it never can. A program's first window needs the prefix's
        desktop process, which a fresh prefix starts on demand."""
        probe = build_window_probe(os.path.dirname(self.scratch))
        log = os.path.join(self.scratch, "window-probe.log")
        deadline = time.monotonic() + self.READY_SECONDS
        while True:
            check_x_server(self.xvfb, self.display)
            with open(log, "wb") as out:
                try:
                    status = subprocess.run(["wine", probe],
                                            env=dict(self.env, WINEDEBUG="err+all"),
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=out, timeout=self.READY_SECONDS).returncode
                except subprocess.TimeoutExpired:
                    raise HarnessError("the window probe in the %s prefix did not end within "
                                       "%d s" % (self.arch, self.READY_SECONDS)) from None
            if status == 0:
                return
            if time.monotonic() > deadline:
                with open(log, "r", encoding="latin-1") as f:
                    said = [line.strip() for line in f if ":err:" in line][-6:]
                raise HarnessError("the %s prefix could not make a window within %d s: %s" % (
                    self.arch, self.READY_SECONDS, "; ".join(said) or "exit status %d" % status))
            time.sleep(0.5)

    def check(self):
        """Raises HarnessError when the session's X server has died."""
        check_x_server(self.xvfb, self.display)

    def new_trace(self):
        """A new file for one run's relay trace. Never the last run's file
        truncated: a Wine process of that run that is still about (the
        64-bit prefix keeps some) would go on writing at its old offset, over
        this run's lines."""
        self.traces = getattr(self, "traces", 0) + 1
        return os.path.join(self.scratch, "trace-%d.log" % self.traces)

    def stop(self):
        """Ends the session's wine server and, with it, every process of the
        prefix; then whatever of the prefix is still running (a server
        killed outright, as a test of a lost server does, takes none of
        Wine's services along: they are found by their environment and
        ended by their process ids); then the X server of its own."""
        expired = []
        if self.env is not None:
            # Gone before its prefix is removed and the X server stopped.
            for flag in ("-k", "-w"):
                try:
                    run_bounded(["wineserver", flag], "wineserver %s for the %s prefix" % (
                        flag, self.arch), SERVER_SECONDS, env=self.env,
                        stderr=subprocess.DEVNULL)
                except WaitExpired as error:
                    expired.append(str(error))
            try:
                end_processes_of(self.env["WINEPREFIX"])
            except WaitExpired as error:
                expired.append(str(error))
        if self.own_x_server and self.xvfb is not None:
            stop_x_server(self.xvfb)
        if expired:
            raise WaitExpired("; ".join(expired))


# Xdotool's calls are bounded: windowfocus --sync waits for ever on a window
# that never takes the focus.
XDOTOOL_SECONDS = 10
# How long a box may stay open after its key before the key is sent again.
PRESS_AGAIN_AFTER = 3.0


def box_window(env, caption=CAPTION):
    """The visible window titled as the program's boxes (the installer's
    unless caption is given), the latest if several; None if there is
    none."""
    try:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                                "^%s$" % caption], env=env, capture_output=True, text=True,
                               timeout=XDOTOOL_SECONDS).stdout.split()
    except subprocess.TimeoutExpired:
        return None
    return found[-1] if found else None


def press(env, window, key):
    """Presses key in window: the window gets the input focus, and the key
    goes through the X server's input path (XTEST) as a person's would, not
    as an event sent to a window."""
    try:
        subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", key], env=env,
                       stderr=subprocess.DEVNULL, timeout=XDOTOOL_SECONDS)
    except subprocess.TimeoutExpired:
        pass


# MessageBoxA's return value when the box could not be made at all: 0, or
# -1 from Wine's user32 with no display driver.
FAILED_BOX = (0, 0xFFFFFFFF)


def failed_boxes(trace, rets):
    """The harness's failure when a box could not be opened, with what Wine
    said; None when every box opened. That is the session's display
    failing, not the program."""
    failed = [i for i, ret in enumerate(rets) if ret in FAILED_BOX]
    if not failed:
        return None
    returned = rets[failed[0]] - (1 << 32) if rets[failed[0]] else 0
    with open(trace, "r", encoding="latin-1") as f:
        said = [line.strip()[:200] for line in f if ":err:" in line][-6:]
    return ("harness failure, not the program's: box %d could not be opened (MessageBoxA "
            "returned %d); Wine said:\n    %s" % (failed[0], returned,
                                                 "\n    ".join(said) or "nothing"))


def wine_server_of(prefix):
    """The process id of the wine server running for prefix, or None: a
    wineserver process whose environment names that prefix, as the one a
    program of the prefix started inherits it."""
    wanted = b"WINEPREFIX=" + os.fsencode(prefix)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/comm" % pid, "rb") as f:
                if not f.read().startswith(b"wineserver"):
                    continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if wanted in f.read().split(b"\0") and is_alive(int(pid)):
                    return int(pid)
        except OSError:
            continue
    return None


def prefix_processes(prefix):
    """(pid, command line) of each live process whose environment names
    prefix."""
    wanted = b"WINEPREFIX=" + os.fsencode(prefix)
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if wanted not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if is_alive(int(pid)):
            found.append((int(pid), command))
    return found


def wait_for_builders(env, seconds=60):
    """Waits, within seconds, until no menu builder of the session's prefix
    runs (nor a program planted under its name, nor the start.exe that runs
    one): what the installer started has ended, and what it wrote is there.
    The wine server and the prefix's own services may go on; waiting for
    them (wineserver -w) would cost seconds a run. WaitExpired, naming
    them, when some still run at the bound."""
    deadline = time.monotonic() + seconds
    while True:
        running = ["%d %s" % found for found in prefix_processes(env["WINEPREFIX"])
                   if "winemenubuilder" in found[1].lower() or "start.exe" in found[1].lower()]
        if not running:
            return
        if time.monotonic() > deadline:
            raise WaitExpired("the menu builders of %s were still running %d s on: %s" % (
                env["WINEPREFIX"], seconds, running))
        time.sleep(0.05)


def end_processes_of(prefix):
    """Sends SIGKILL to every live process of prefix (its environment names
    it) and waits until each is gone; returns their (pid, command line).
    WaitExpired, naming them, for those still there at wait_gone's bound."""
    found = prefix_processes(prefix)
    for pid, _ in found:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    staying = ["%d %s" % (pid, command) for pid, command in found if not wait_gone(pid)]
    if staying:
        raise WaitExpired("processes of %s still there %d s after SIGKILL: %s" % (
            prefix, GONE_SECONDS, staying))
    return found


# How long a process given SIGKILL may take to be gone.
GONE_SECONDS = 10


def wait_gone(pid, seconds=GONE_SECONDS):
    """Waits, within seconds, until the process is gone; whether it is."""
    deadline = time.monotonic() + seconds
    while is_alive(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    return not is_alive(pid)


# How long a program may go on with its wine server gone.
SERVER_LOST_SECONDS = 5


def following_server(server, prefix):
    """The wine server of the run: the one seen, or, when it has gone,
    another of the prefix that took its place (a lingering server of the
    last run, which the program found ending); None when there is none."""
    if server is None or is_alive(server):
        return server
    return wine_server_of(prefix)


def ended_normally(trace):
    """Whether the thread that showed the program's boxes called
    ExitProcess, as a program's end does, but not that of one whose Wine
    client ended on its own when the server went away (silently, with
    status 0). Other processes of the prefix write to the same trace, and
    end their own way. A program that showed no box is not judged."""
    thread = None
    with open(trace, "r", encoding="latin-1") as f:
        for line in f:
            found = BOX_THREAD.search(line)
            if found and thread is None and "MessageBoxA" in line:
                thread = found.group(1)
            elif found and thread is not None and found.group(1) == thread and EXITED in line:
                return True
    return thread is None


def check_wine_server(server, prefix, trace):
    """Raises HarnessError when the run's wine server is gone and the
    program did not end as programs do: the run would otherwise be blamed
    on the program. A program that ended may take its server with it."""
    if server is not None and following_server(server, prefix) is None and \
            not ended_normally(trace):
        raise HarnessError("the session's wine server (pid %d) went away while the program "
                           "ran (it never reached ExitProcess); the session stops here" % server)


def drive_boxes(process, trace, answers, session, deadline, caption=CAPTION):
    """Answers each box as it appears, until the program ends: the next answer
    for a question, Enter for a message; the boxes are the windows titled
    caption. Raises HarnessError when the session's X server dies
    meanwhile.

    A key is sent again only when its box is still open PRESS_AGAIN_AFTER
    seconds later (a key typed while the box was not yet taking input is
    lost) and the trace, read again after the window was found, still shows
    that box open: the next box's window cannot exist before the trace says
    this one closed, so the key cannot answer it."""
    env = session.env
    # The texts of the boxes the trace cut, read from their windows, by box.
    session.box_texts = {}
    pressed_for, last_press = -1, 0.0
    server = None
    lost_since = None  # when the run's server was last seen gone, with none in its place
    while process.poll() is None:
        if time.monotonic() > deadline:
            process.kill()
            return "timed out waiting for the program"
        session.check()
        calls, rets = read_trace(trace)
        # The server is looked for until it is found; from then on it must
        # stay as long as the program runs.
        if server is None:
            server = wine_server_of(env["WINEPREFIX"])
        following = following_server(server, env["WINEPREFIX"])
        if server is not None and following is None:
            # A client whose server has gone ends at once, or is stuck: it
            # can do nothing more.
            lost_since = lost_since or time.monotonic()
            if time.monotonic() - lost_since > SERVER_LOST_SECONDS:
                process.kill()
                raise HarnessError("the session's wine server (pid %d) went away while the "
                                   "program ran; the session stops here" % server)
        else:
            lost_since = None
            server = following or server
        box = len(rets)  # the box that is open, if any
        again = pressed_for == box and time.monotonic() - last_press > PRESS_AGAIN_AFTER
        if len(calls) > box and (pressed_for != box or again):
            key = "Return"
            if calls[box][3] == FLAGS["ask"]:
                asked = sum(1 for call in calls[:box] if call[3] == FLAGS["ask"])
                key = answers[asked] if asked < len(answers) else "n"
            window = box_window(env, caption)
            if window is not None and len(read_trace(trace)[1]) == box:
                if calls[box][1].endswith(CUT) and box not in session.box_texts:
                    session.box_texts[box] = box_text(session, caption)
                press(env, window, key)
                if os.environ.get("WINE_TEST_TRACE"):
                    print("  %.2f box %d key %s%s" % (time.monotonic(), box, key,
                                                      " again" if again else ""))
                pressed_for, last_press = box, time.monotonic()
        time.sleep(0.05)
    session.check()
    check_wine_server(server, env["WINEPREFIX"], trace)
    return failed_boxes(trace, read_trace(trace)[1])


@contextlib.contextmanager
def fresh_prefixes(scratch, archs):
    """Yields, one after another, (session, drive_c) for a fresh prefix of
    each architecture in archs ("win32,win64"), all on one private X server;
    each prefix is stopped before the next starts, and the X server at the
    end, whatever happens."""
    x_server = start_x_server(scratch)

    def each():
        for arch in archs.split(","):
            session = Session(scratch, arch, x_server)
            try:
                yield session, session.start()
            finally:
                session.stop()
    try:
        yield each()
    finally:
        stop_x_server(x_server[0])


def run_answering(session, exe, cwd, answers, debug="+relay", overrides=None, seconds=120,
                  caption=CAPTION, command=None):
    """Runs exe under Wine in cwd with the relay trace (debug: the
    WINEDEBUG channels, +relay among them), answering its boxes
    (drive_boxes, the windows titled caption) within a bound, with
    WINEDLLOVERRIDES set to overrides when given; command, when given, is
    run instead of `wine exe` (a desktop entry's Exec). Returns (problem or
    None, calls, trace path). The bound leaves room for the menu builder
    the program starts for each shortcut it places, on a busy machine."""
    env = dict(session.env, WINEDEBUG=debug)
    if overrides:
        env["WINEDLLOVERRIDES"] = overrides
    trace = session.new_trace()
    with open(trace, "wb") as log:
        process = subprocess.Popen(command or ["wine", exe], cwd=cwd, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=log)
        problem = drive_boxes(process, trace, answers, session, time.monotonic() + seconds,
                              caption)
        process.wait()
    calls, _ = read_trace(trace)
    calls = [(owner, session.box_texts.get(box) or text, shown_caption, flags)
             for box, (owner, text, shown_caption, flags) in enumerate(calls)]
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
    missing = [tool for tool in ("wine", "wineboot", "wineserver", "Xvfb", "xdotool",
                                 "i686-w64-mingw32-gcc")
               if shutil.which(tool) is None]
    return "missing " + " ".join(missing) if missing else None
