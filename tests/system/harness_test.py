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
does not exist fails (status 1) rather than skipping (77). Once the session
has ended, no process of its prefix is left running. Exits 77
(skipped) when a tool is missing, unless CI is set.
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


def when_first_box(trace, act):
    """Calls act() in a thread once the trace shows the first box."""
    def watch():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                if wine_driver.read_trace(trace)[0]:
                    act()
                    return
            except (OSError, HarnessError):
                pass
            time.sleep(0.05)
    thread = threading.Thread(target=watch, daemon=True)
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
        if breaker is not None:
            when_first_box(trace, lambda: breaker(session))
        try:
            problem = wine_driver.drive_boxes(process, trace, ["y", "y", "y"], session,
                                              time.monotonic() + 90)
        except HarnessError as error:
            problem = "HarnessError: %s" % error
        finally:
            if process.poll() is None:
                process.kill()
            process.wait()
    return problem or ""


def kill_wine_server(session):
    """Every wine server of the prefix: one lingering from an earlier run
    may still be there beside the one the program uses."""
    while True:
        server = wine_driver.wine_server_of(session.env["WINEPREFIX"])
        if server is None:
            return
        os.kill(server, signal.SIGKILL)
        wine_driver.wait_gone(server)


def kill_x_server(session):
    os.kill(session.xvfb.pid, signal.SIGKILL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--mkpackage", required=True)
    args = parser.parse_args()
    failed = 0
    # Under CI a missing program fails the Wine suites; this needs no Wine.
    missing = subprocess.run([sys.executable, os.path.join(HERE, "wine_test.py"), "--exe",
                              "/nonexistent/veltrane-setup.exe", "--mkpackage", args.mkpackage],
                             env=dict(os.environ, CI="1"), capture_output=True, text=True)
    failed += report("CI=1 with a missing program fails, not skips", [] if (
        missing.returncode == 1 and "FAIL" in missing.stdout) else [
            "status %d: %r" % (missing.returncode, missing.stdout[-300:])])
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
            subprocess.run([args.mkpackage, "--tree", os.path.join(demo, "tree"), *links,
                            package], check=True, capture_output=True)
            # The X server last: the session ends with it.
            for label, breaker, env, expected in [
                    ("the wine server killed", kill_wine_server, None,
                     "HarnessError: the session's wine server (pid"),
                    ("a display that does not exist", None,
                     dict(session.env, DISPLAY=":31999"), "harness failure, not the program's"),
                    ("the X server killed", kill_x_server, None,
                     "HarnessError: the X server of display %s has died" % session.display)]:
                # No server left from the last run: the program starts its own.
                subprocess.run(["wineserver", "-k"], env=session.env, stderr=subprocess.DEVNULL)
                subprocess.run(["wineserver", "-w"], env=session.env, stderr=subprocess.DEVNULL)
                harness.reset_drive(drive_c)
                os.makedirs(start)
                shutil.copy(package, start)
                said = run_breaking(session, os.path.abspath(args.exe), start, breaker, env)
                subprocess.run(["wineserver", "-k"], env=session.env, stderr=subprocess.DEVNULL)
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
    sys.exit(main())
