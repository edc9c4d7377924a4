#!/usr/bin/env python3
"""The Wine harness names its own failures, not the program's: in one
session of its own (its own X server and prefix), the installer is run
while the harness is made to fail, one way at a time:
  - the session's wine server killed, by its process id, once the first box
    is open: a HarnessError naming the wine server;
  - a display that does not exist: the box cannot open, and the run's
    problem says "harness failure, not the program's";
  - the session's X server killed, by its process id, once the first box is
    open: a HarnessError naming the X server;
and, with no Wine at all, wine_test.py under CI (CI=1) given a program that
does not exist fails (status 1) rather than skipping (77); a wait that runs
out of its bound ends a suite with one FAIL line naming it and status 1,
not a traceback; and an X server that never says its display number is a
HarnessError within the bound, the server ended. Once the session has
ended, no process of its prefix is left running. Exits 77 (skipped) when a
tool is missing, unless CI is set.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import wine_driver  # noqa: E402
from wine_driver import HarnessError, Session, missing_tools, report  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


# How long the first box is waited for before the harness is broken.
FIRST_BOX_SECONDS = 60


def when_first_box(trace, act):
    """Calls act() in a thread once the trace shows the first box, within
    FIRST_BOX_SECONDS; the thread's acted tells whether it did."""
    def watch():
        deadline = time.monotonic() + FIRST_BOX_SECONDS
        while time.monotonic() < deadline:
            try:
                if wine_driver.read_trace(trace)[0]:
                    thread.acted = True
                    act()
                    return
            except (OSError, HarnessError):
                pass
            time.sleep(0.05)
    thread = threading.Thread(target=watch, daemon=True)
    thread.acted = False
    thread.start()
    return thread


def run_breaking(session, exe, start, breaker, env=None):
    """Runs the installer, answering yes, with breaker(session) called once
    its first box is up; returns what the harness said: the HarnessError's
    text, or the run's problem."""
    trace = session.new_trace()
    with open(trace, "wb") as log:
        process = subprocess.Popen(["wine", exe], cwd=start,
                                   env=dict(env or session.env, WINEDEBUG="+relay"),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=log)
        watcher = None
        if breaker is not None:
            watcher = when_first_box(trace, lambda: breaker(session))
        try:
            problem = wine_driver.drive_boxes(process, trace, ["y", "y", "y"], session,
                                              time.monotonic() + 90)
        except HarnessError as error:
            problem = "HarnessError: %s" % error
        finally:
            if process.poll() is None:
                process.kill()
            process.wait()
    if watcher is not None and not watcher.acted:
        problem = (problem or "") + " (no first box within %d s: nothing was broken)" % (
            FIRST_BOX_SECONDS)
    return problem or ""


def kill_wine_server(session):
    """Every wine server of the prefix: one lingering from an earlier run
    may still be there beside the one the program uses."""
    while True:
        server = wine_driver.wine_server_of(session.env["WINEPREFIX"])
        if server is None:
            return
        os.kill(server, signal.SIGKILL)
        if not wine_driver.wait_gone(server):
            print("FAIL the wine server %d still there %d s after SIGKILL" % (
                server, wine_driver.GONE_SECONDS), flush=True)
            return


def kill_x_server(session):
    os.kill(session.xvfb.pid, signal.SIGKILL)


# A suite whose one wait runs out: a sleep given a second.
EXPIRING_SUITE = """
import sys
sys.path.insert(0, sys.argv[1])
import harness
harness.run_suite(lambda: harness.run_bounded(["sleep", "60"], "the sleep of sixty seconds", 1)
                  and 0)
"""


def expiring_wait():
    """A suite whose wait runs out says so on one FAIL line, status 1."""
    result = harness.run_bounded([sys.executable, "-c", EXPIRING_SUITE, HERE],
                                 "the suite whose wait runs out", 60, capture_output=True,
                                 text=True)
    wanted = "FAIL the suite stopped: the sleep of sixty seconds did not end within 1 s\n"
    if result.returncode == 1 and result.stdout == wanted and not result.stderr:
        return []
    return ["status %d, stdout %r, stderr %r" % (result.returncode, result.stdout,
                                                 result.stderr[-300:])]


def silent_x_server(scratch):
    """An "Xvfb" early on PATH that never says its display number: the
    harness names it within its bound, and ends it."""
    folder = os.path.join(scratch, "silent-xvfb")
    os.makedirs(folder)
    pid_file = os.path.join(folder, "pid")
    with open(os.path.join(folder, "Xvfb"), "w") as f:
        f.write("#!/bin/sh\necho $$ > '%s'\nexec sleep 600\n" % pid_file)
    os.chmod(os.path.join(folder, "Xvfb"), 0o755)
    path, bound = os.environ["PATH"], wine_driver.X_SERVER_SECONDS
    os.environ["PATH"] = folder + os.pathsep + path
    wine_driver.X_SERVER_SECONDS = 2
    try:
        wine_driver.start_x_server(folder)
        said = None
    except HarnessError as error:
        said = str(error)
    finally:
        os.environ["PATH"], wine_driver.X_SERVER_SECONDS = path, bound
    failures = [] if said and "did not say its display number within 2 s" in said else [
        "the harness said %r" % said]
    # No file: it was ended before it wrote one.
    with open(pid_file) if os.path.exists(pid_file) else open(os.devnull) as f:
        pid = int(f.read() or 0)
    if pid and harness.is_alive(pid):
        os.kill(pid, signal.SIGKILL)
        failures.append("the silent X server (pid %d) was left running" % pid)
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--mkpackage", required=True)
    args = parser.parse_args()
    failed = 0
    # Under CI a missing program fails the Wine suites; this needs no Wine.
    missing = harness.run_bounded([sys.executable, os.path.join(HERE, "wine_test.py"), "--exe",
                                   "/nonexistent/veltrane-setup.exe", "--mkpackage",
                                   args.mkpackage], "wine_test.py with a missing program", 120,
                                  env=dict(os.environ, CI="1"), capture_output=True, text=True)
    failed += report("CI=1 with a missing program fails, not skips", [] if (
        missing.returncode == 1 and "FAIL" in missing.stdout) else [
            "status %d: %r" % (missing.returncode, missing.stdout[-300:])])
    failed += report("a wait that runs out is one FAIL line naming it", expiring_wait())
    with tempfile.TemporaryDirectory(prefix="veltrane-harness-") as scratch:
        failed += report("an X server that never says its display is named and ended",
                         silent_x_server(scratch))
    absent = missing_tools(args.exe)
    if absent:
        return harness.unavailable(absent) or (1 if failed else 0)
    with tempfile.TemporaryDirectory(prefix="veltrane-harness-") as scratch:
        session = Session(scratch, "win32")
        try:
            drive_c = session.start()
            start = os.path.join(drive_c, harness.START)
            package = os.path.join(scratch, "kelvo.dat")
            demo = os.path.join(HERE, "..", "..", "demo")
            with open(os.path.join(demo, "links.args")) as f:
                links = f.read().split()
            harness.run_bounded([args.mkpackage, "--tree", os.path.join(demo, "tree"), *links,
                                 package], "mkpackage making the demo's package", 300,
                                check=True, capture_output=True)
            # The X server last: the session ends with it.
            for label, breaker, env, expected in [
                    ("the wine server killed", kill_wine_server, None,
                     "HarnessError: the session's wine server (pid"),
                    ("a display that does not exist", None,
                     dict(session.env, DISPLAY=":31999"), "harness failure, not the program's"),
                    ("the X server killed", kill_x_server, None,
                     "HarnessError: the X server of display %s has died" % session.display)]:
                # No server left from the last run: the program starts its own.
                for flag in ("-k", "-w"):
                    harness.run_bounded(["wineserver", flag], "wineserver %s before %s" % (
                        flag, label), wine_driver.SERVER_SECONDS, env=session.env,
                        stderr=subprocess.DEVNULL)
                harness.reset_drive(drive_c)
                os.makedirs(start)
                shutil.copy(package, start)
                said = run_breaking(session, os.path.abspath(args.exe), start, breaker, env)
                harness.run_bounded(["wineserver", "-k"], "wineserver -k after " + label,
                                    wine_driver.SERVER_SECONDS, env=session.env,
                                    stderr=subprocess.DEVNULL)
                failed += report("%s: the harness names it" % label, [] if expected in said
                                 else ["expected %r, the harness said %r" % (expected, said)])
        finally:
            session.stop()
        # The killed wine server took none of Wine's services along: the
        # session's end ends them.
        left = wine_driver.prefix_processes(session.env["WINEPREFIX"])
        failed += report("nothing of the prefix is left running", [
            "%d %s" % found for found in left])
    print("%d harness checks failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    harness.run_suite(main)
