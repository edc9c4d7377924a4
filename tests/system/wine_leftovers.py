#!/usr/bin/env python3
"""Run last, once every Wine suite has ended: no process of a prefix the
suites made is left running. Each suite's sessions make their prefixes,
homes and server folders in a scratch folder of their own under the
temporary folder ("veltrane-..."), and the shared prefixes in the folder
given; a process whose environment names one of those as its WINEPREFIX or
TMPDIR, and whose program is Wine's own (its loader or its server, which
every Windows program of a prefix runs under: services.exe, explorer.exe,
winedevice.exe, plugplay.exe, svchost.exe, rpcss.exe), is the test
command's own. Each found is named, and ended, and the check fails: the
test command runs on the developer's own machine, where they would pile up
run after run. Suites that run no Wine may still be running beside this
one, under the same folders; their processes are not Wine's, and are left
alone."""

import argparse
import os
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import is_alive  # noqa: E402


def is_wine(pid):
    """Whether the process runs one of Wine's programs: its loader (wine,
    wine64, their preloaders) or its server (wineserver, wineserver64)."""
    try:
        return os.path.basename(os.readlink("/proc/%s/exe" % pid)).startswith("wine")
    except OSError:
        return False


def leftovers(roots):
    """(pid, command line, folder named) of each live process of Wine's whose
    WINEPREFIX or TMPDIR lies under one of roots."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if not is_wine(pid):
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                variables = f.read().split(b"\0")
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except OSError:
            continue
        for variable in variables:
            name, _, value = variable.partition(b"=")
            if name not in (b"WINEPREFIX", b"TMPDIR"):
                continue
            folder = os.fsdecode(value)
            if any(folder.startswith(root) for root in roots) and is_alive(int(pid)):
                found.append((int(pid), command, folder))
                break
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--templates", required=True, help="the shared prefixes' folder")
    args = parser.parse_args()
    roots = [os.path.join(tempfile.gettempdir(), "veltrane-"),
             os.path.abspath(args.templates) + "/"]
    found = leftovers(roots)
    for pid, _, _ in found:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 10
    while any(is_alive(pid) for pid, _, _ in found) and time.monotonic() < deadline:
        time.sleep(0.05)
    for pid, command, folder in found:
        print("FAIL left running after the Wine suites: %d %s (of %s); ended now"
              % (pid, command, folder))
    print("%d Wine processes of the suites left running" % len(found))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
