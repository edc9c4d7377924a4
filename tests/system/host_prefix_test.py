#!/usr/bin/env python3
"""The host build and the Wine prefix it is given: which prefixes it takes,
and the menu builder it starts for each shortcut in a real one.

A real prefix is told by the menu builder wineboot puts in
drive_c/windows/system32 at once, before its registry files exist. Here the
prefixes are laid out by hand with that file, and the Wine loader is a
stand-in early on PATH that records its arguments, so nothing of Wine runs:
  - PATH with an empty entry, "." and a relative entry first, and programs
    named wine in the folder the installer starts in and the shortcut
    folders it moves into: only the loader on PATH's
    absolute entry runs, once for each shortcut, and it gets the builder's
    full path and the shortcut's path in UTF-8 (the third shortcut is
    café.lnk), in the prefix's system32, with the prefix, HOME, the XDG,
    display and locale variables and PATH, and nothing else of the
    installer's environment;
  - a relative WINEPREFIX: the builders are given it made absolute;
  - root with another user's HOME, XDG_DATA_HOME or XDG_CONFIG_HOME: no
    builder runs; with her TMPDIR, the builders run without it;
  - builders that never end, each with a child: the install ends, and
    nothing of theirs is running after it; builders that end at once: the
    install takes under a quarter of that time;
  - a FIFO where the registry file system.reg would be: the install ends
    with "Finished" within its bound;
  - a prefix owned by another user (as root only): one box names it and
    says why, and nothing changes, neither in it nor where its links point;
  - a drive_c that is a regular file, or a link to nothing: the no-prefix
    box, and nothing is made;
  - WINEPREFIX a chain of 40 links to the prefix: it installs; of 41: the
    no-prefix box, and nothing is made;
  - a relative WINEPREFIX: the install ends with "Finished", and the
    shortcuts are in that prefix;
  - hostile layouts (as root only), where another user (uid 4242) owns
    what a folder or file of the install leads to: drive_c, Program Files,
    the install folder, the start-menu folder or the desktop folder a link
    into her tree, a file of the install her link. Nothing outside the
    prefix changes; a refused step is one box that names it, and the same
    layouts owned by root install as they always have;
  - the way to the prefix (as root only): root's prefix in her home, or
    reached by her link, refused before the first question; root's link
    and ~/.wine a link installing; a link re-pointed while the first
    question waits, after which no menu builder starts;
  - as a player (uid 4242, not root), her own link through root's link in a
    shared sticky folder installs; a third user's link there is refused;
  - a package of 300 folders, more than are kept open at once, then its
    shortcuts: all installed.
"""

import argparse
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from scenarios import (FINISHED, FULL_DRIVE, WINE_DRIVE, WINE_PROGRAMS,  # noqa: E402
                       WINE_PROGRAMS_PATH)

DEMO_TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo", "tree")
LINKS = ["--link", "kelvo320.lnk=veltrane.exe", "--link", "readme.lnk=readme.txt",
         "--icon", "veltrane.exe", "--link", "café.lnk=veltrane.exe"]
# What the stand-in loader is given, one run a line, for Yes to everything:
# the three start-menu shortcuts, then the two desktop ones.
DESKTOP_PATH = "C:\\users\\Public\\Desktop"
BUILDER = "C:\\windows\\system32\\winemenubuilder.exe"
BUILDER_RUNS = ["%s %s\\Veltrane\\%s" % (BUILDER, WINE_PROGRAMS_PATH, name)
                for name in ("kelvo320.lnk", "readme.lnk", "café.lnk")] + \
               ["%s %s\\%s" % (BUILDER, DESKTOP_PATH, name)
                for name in ("kelvo320.lnk", "readme.lnk")]
# The variables the builder may be given; anything else of the installer's
# environment must stay with it.
BUILDER_VARIABLES = {"WINEPREFIX", "HOME", "PATH", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                     "LANG", "LANGUAGE", "TMPDIR", "WINESERVER", "WINELOADER", "WINEDEBUG"}
# How long one run may take: builders that never end are waited for 30 s
# an offer, and there are two offers; on a machine running two test
# commands such a run took over 120 s.
SECONDS = 300


def make_package(mkpackage, out):
    subprocess.run([mkpackage, "--tree", DEMO_TREE, *LINKS, out], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write_script(path, body):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


def real_prefix(scratch, package, registry="file"):
    """A prefix as wineboot makes it, with its menu builder, the package in
    c:\\setup, and system.reg a file, a FIFO or absent; returns (prefix,
    start folder)."""
    prefix = os.path.join(scratch, "prefix")
    harness.remove(prefix)
    drive_c = os.path.join(prefix, "drive_c")
    for folder in WINE_DRIVE + ["windows/system32"]:
        os.makedirs(os.path.join(drive_c, folder), exist_ok=True)
    with open(os.path.join(drive_c, "windows/system32/winemenubuilder.exe"), "wb") as f:
        f.write(b"MZ")
    registry_path = os.path.join(prefix, "system.reg")
    if registry == "file":
        with open(registry_path, "w") as f:
            f.write("WINE REGISTRY Version 2\n#arch=win32\n")
    elif registry == "fifo":
        os.mkfifo(registry_path)
    start = os.path.join(drive_c, harness.START)
    os.makedirs(start)
    shutil.copy(package, os.path.join(start, "kelvo.dat"))
    return prefix, start


def run(setup, cwd, env, answers=b"y\ny\ny\n"):
    """(boxes, problems) of one run, a run that outlives SECONDS a problem."""
    try:
        result = subprocess.run([setup], cwd=cwd, env=env, input=answers, capture_output=True,
                                timeout=SECONDS)
    except subprocess.TimeoutExpired:
        return [], ["still running after %d s" % SECONDS]
    boxes, problems = harness.parse_transcript(result.stdout.decode("utf-8", "backslashreplace"))
    if result.returncode != 0:
        problems.append("exit status %d" % result.returncode)
    return boxes, problems


def finished(boxes, problems):
    if boxes and boxes[-1] == ("show", FINISHED):
        return problems
    return problems + ["last box %r, not %r" % (boxes[-1:] or None, FINISHED)]


def snapshot(folder):
    """Every path under folder, links not followed: what stands there."""
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            state[os.path.relpath(path, folder)] = harness.node(path)
    return state


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="backslashreplace") as f:
        return f.read().splitlines()


def loader_checks(args, scratch, package):
    """PATH's empty entry and a wine in the start-menu folder; the UTF-8
    path, the system folder to start in and the variables passed on; a FIFO
    system.reg; a HOME that is another user's; builders that never end."""
    failures = []
    loader_log = os.path.join(scratch, "loader.log")
    planted_log = os.path.join(scratch, "planted.log")
    fake_bin = os.path.join(scratch, "bin")
    # One line a run: its arguments; then its working folder; then the
    # names of the variables it was given.
    write_script(os.path.join(fake_bin, "wine"),
                 'printf "%%s\\n" "$*" >> "%s"\n'
                 'pwd >> "%s.folders"\n'
                 'printf "%%s\\n" "$WINEPREFIX" >> "%s.prefixes"\n'
                 'env | sed "s/=.*//" >> "%s.variables"\n' % ((loader_log,) * 4))
    # An empty entry, ".", and a relative one, each naming the working
    # folder or one below it: the folder the installer starts in, then the
    # shortcut folders it moves into.
    env = dict(os.environ,
               PATH=":.:bin:%s:%s" % (fake_bin, os.environ.get("PATH", "/usr/bin:/bin")),
               VELTRANE_TEST_SECRET="not for the builder")

    prefix, start = real_prefix(scratch, package)
    for folder in (start, os.path.join(prefix, "drive_c", WINE_PROGRAMS, "Veltrane"),
                   os.path.join(prefix, "drive_c", "users", "Public", "Desktop")):
        for planted in ("wine", "bin/wine"):
            write_script(os.path.join(folder, planted), 'echo "$PWD" >> "%s"\n' % planted_log)
    env["WINEPREFIX"] = prefix
    failures += ["PATH with empty, '.' and relative entries: " + p
                 for p in finished(*run(args.setup, start, env))]
    if os.path.exists(planted_log):
        with open(planted_log) as f:
            failures.append("a wine planted in the working folder ran, in %s" % f.read().split())
    runs = read_lines(loader_log)
    # The builders of one offer are started one after another and run at
    # once, so their lines may come in any order.
    if sorted(runs) != sorted(BUILDER_RUNS):
        failures.append("the loader on PATH ran with:\n    %s\n  expected:\n    %s" % (
            "\n    ".join(runs), "\n    ".join(BUILDER_RUNS)))
    system32 = os.path.join(prefix, "drive_c", "windows", "system32")
    folders = set(read_lines(loader_log + ".folders"))
    if folders != {system32}:
        failures.append("the builders started in %s, not %s" % (sorted(folders), system32))
    variables = set(read_lines(loader_log + ".variables")) - {"PWD", "SHLVL", "_", "OLDPWD"}
    foreign = {name for name in variables if name not in BUILDER_VARIABLES
               and not name.startswith(("XDG_", "LC_"))}
    if foreign or "WINEPREFIX" not in variables or "HOME" not in variables:
        failures.append("the builders were given %s" % sorted(variables))

    prefix, start = real_prefix(scratch, package, registry="fifo")
    env["WINEPREFIX"] = prefix
    failures += ["FIFO system.reg: " + p for p in finished(*run(args.setup, start, env))]

    # A relative WINEPREFIX: the builder, started elsewhere, gets it whole.
    harness.remove(loader_log + ".prefixes")
    prefix, start = real_prefix(scratch, package)
    failures += ["a relative WINEPREFIX: " + p for p in finished(*run(
        args.setup, start, dict(env, WINEPREFIX=os.path.relpath(prefix, start))))]
    given = set(read_lines(loader_log + ".prefixes"))
    if len(given) != 1 or not all(os.path.isabs(p) and os.path.realpath(p) ==
                                  os.path.realpath(prefix) for p in given):
        failures.append("a relative WINEPREFIX: the builders were given %s, not %s" % (
            sorted(given), prefix))

    if os.geteuid() == 0:
        # Root with her HOME, as sudo -E leaves it: the builder would write
        # into her home, so none runs.
        harness.remove(loader_log)
        home = os.path.join(scratch, "her-home")
        os.makedirs(home, exist_ok=True)
        os.chown(home, OTHER_UID, OTHER_UID)
        # Root's own home, with one XDG folder hers: the builder would write
        # its entries or menus there.
        own_home = os.path.join(scratch, "root-home")
        os.makedirs(own_home, exist_ok=True)
        for label, variables in [("HOME", {"HOME": home}),
                                 ("XDG_DATA_HOME", {"HOME": own_home, "XDG_DATA_HOME": home}),
                                 ("XDG_CONFIG_HOME", {"HOME": own_home,
                                                      "XDG_CONFIG_HOME": home})]:
            harness.remove(loader_log)
            prefix, start = real_prefix(scratch, package)
            failures += ["another user's %s: %s" % (label, p) for p in finished(*run(
                args.setup, start, dict(env, WINEPREFIX=prefix, **variables)))]
            if read_lines(loader_log):
                failures.append("another user's %s: a builder ran" % label)
        # Her TMPDIR: the builders run, but are not handed it, and a line
        # says why.
        harness.remove(loader_log + ".variables")
        prefix, start = real_prefix(scratch, package)
        try:
            result = subprocess.run([args.setup], cwd=start, input=b"y\ny\ny\n",
                                    capture_output=True, timeout=SECONDS,
                                    env=dict(env, WINEPREFIX=prefix, HOME=own_home, TMPDIR=home))
            problems = finished(*harness.parse_transcript(result.stdout.decode("utf-8",
                                                                               "replace")))
            given = read_lines(loader_log + ".variables")
            if not given or "TMPDIR" in given:
                problems.append("the builders were given %s" % sorted(set(given)))
            if b"TMPDIR names '%s'" % os.fsencode(home) not in result.stderr:
                problems.append("no line says why TMPDIR was left out: %r" % result.stderr[-300:])
        except subprocess.TimeoutExpired:
            problems = ["still running after %d s" % SECONDS]
        failures += ["another user's TMPDIR: " + p for p in problems]
    else:
        print("skipped: another user's HOME (needs root)")

    # Builders that never end, each with a child of its own: both are gone
    # when the installer has ended, within the bound of each offer.
    pids = os.path.join(scratch, "hanging.pids")
    harness.remove(pids)
    hanging_bin = os.path.join(scratch, "hanging-bin")
    write_script(os.path.join(hanging_bin, "wine"),
                 'sleep 300 & echo $$ $! >> "%s"\nwait\n' % pids)
    prefix, start = real_prefix(scratch, package)
    began = time.monotonic()
    problems = finished(*run(args.setup, start, dict(env, WINEPREFIX=prefix, PATH="%s:%s" % (
        hanging_bin, os.environ.get("PATH", "/usr/bin:/bin")))))
    took = time.monotonic() - began
    # Sent SIGKILL as the installer ends, a process is gone once the
    # scheduler has run it: on two busy cores that may take a moment.
    deadline = time.monotonic() + 2
    while True:
        alive = [pid for line in read_lines(pids) for pid in line.split()
                 if harness.is_alive(int(pid))]
        if not alive or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    if len(read_lines(pids)) != len(BUILDER_RUNS):
        problems.append("%d builders started, not %d" % (len(read_lines(pids)), len(BUILDER_RUNS)))
    if alive:
        problems.append("still running after the installer: %s" % alive)
    failures += ["builders that never end: " + p for p in problems]
    # Builders that end at once: the install does not wait out the bound of
    # each offer, as it must for those that never end. Timed in this run,
    # against that one.
    quick_bin = os.path.join(scratch, "quick-bin")
    write_script(os.path.join(quick_bin, "wine"), "exit 0\n")
    prefix, start = real_prefix(scratch, package)
    began = time.monotonic()
    problems = finished(*run(args.setup, start, dict(env, WINEPREFIX=prefix, PATH="%s:%s" % (
        quick_bin, os.environ.get("PATH", "/usr/bin:/bin")))))
    quick = time.monotonic() - began
    if quick > took / 4:
        problems.append("the install took %.1f s, over a quarter of the %.1f s it takes when "
                        "the builders never end" % (quick, took))
    failures += ["builders that end at once: " + p for p in problems]
    print("builders that never end: the install took %.1f s; that end at once, %.1f s"
          % (took, quick))
    return failures


def refusal_checks(args, scratch, package):
    """A prefix that is not the user's; a drive_c that is no folder."""
    failures = []
    if os.geteuid() == 0:
        prefix, start = real_prefix(scratch, package, registry=None)
        outside = os.path.join(scratch, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "root-only"), "w") as f:
            f.write("root's own\n")
        os.chmod(os.path.join(outside, "root-only"), 0o600)
        installed = os.path.join(prefix, "drive_c", "Program Files", "Veltrane")
        os.makedirs(os.path.join(installed, "docs"))
        os.symlink(os.path.join(outside, "root-only"), os.path.join(installed, "veltrane.exe"))
        os.symlink(os.path.join(outside, "made-by-root"), os.path.join(installed, "readme.txt"))
        os.chown(prefix, 4242, 4242)
        before = snapshot(scratch)
        boxes, problems = run(args.setup, start, dict(os.environ, WINEPREFIX=prefix))
        expected = [("show", "the Wine prefix '%s' is not owned by you: run the installer as "
                             "its owner, or name another prefix in WINEPREFIX" % prefix)]
        if boxes != expected or problems:
            failures.append("another user's prefix: %s %s" % (boxes, problems))
        if snapshot(scratch) != before:
            failures.append("another user's prefix: something changed")
        os.chown(prefix, 0, 0)
    else:
        print("skipped: another user's prefix (needs root)")

    for kind in ("regular file", "link to nothing"):
        prefix = os.path.join(scratch, "no-drive")
        harness.remove(prefix)
        os.makedirs(prefix)
        drive_c = os.path.join(prefix, "drive_c")
        if kind == "regular file":
            with open(drive_c, "w") as f:
                f.write("not a drive\n")
        else:
            os.symlink(os.path.join(scratch, "nowhere"), drive_c)
        before = snapshot(scratch)
        boxes, problems = run(args.setup, scratch, dict(os.environ, WINEPREFIX=prefix))
        expected = [("show", "no Wine prefix in '%s' (it has no drive_c): make one with "
                             "'wineboot -i', or name another in WINEPREFIX" % prefix)]
        if boxes != expected or problems:
            failures.append("drive_c a %s: %s %s" % (kind, boxes, problems))
        if snapshot(scratch) != before:
            failures.append("drive_c a %s: something was made" % kind)
    failures += link_chain_checks(args, scratch, package)
    return failures


def link_chain_checks(args, scratch, package):
    """WINEPREFIX the last of a chain of links to the prefix, each to the one
    before: 40 links are followed and it installs; 41 are too many, and the
    no-prefix box names it with nothing made. The loader on PATH is a
    stand-in that does nothing."""
    fake_bin = os.path.join(scratch, "chain-bin")
    write_script(os.path.join(fake_bin, "wine"), "exit 0\n")
    env = dict(os.environ, PATH="%s:%s" % (fake_bin, os.environ["PATH"]))
    failures = []
    for count, installs in [(40, True), (41, False)]:
        prefix, start = real_prefix(scratch, package)
        chain = os.path.join(scratch, "chain")
        harness.remove(chain)
        os.makedirs(chain)
        named = prefix
        for number in range(count):
            link = os.path.join(chain, "link%d" % number)
            os.symlink(named, link)
            named = link
        label = "prefix through %d links" % count
        before = snapshot(scratch)
        boxes, problems = run(args.setup, start, dict(env, WINEPREFIX=named))
        if installs:
            problems = finished(boxes, problems)
            if not os.path.isfile(os.path.join(prefix, INSTALLED_INI)):
                problems.append("not installed in the prefix")
            failures += ["%s: %s" % (label, p) for p in problems]
            continue
        expected = [("show", "no Wine prefix in '%s' (it has no drive_c): make one with "
                             "'wineboot -i', or name another in WINEPREFIX" % named)]
        if boxes != expected or problems:
            failures.append("%s: %s %s" % (label, boxes, problems))
        if snapshot(scratch) != before:
            failures.append("%s: something was made" % label)
    return failures


def relative_prefix_checks(args, scratch, package):
    """WINEPREFIX=pfx, relative to the folder the installer starts in."""
    folder = os.path.join(scratch, "relative")
    drive_c = os.path.join(folder, "pfx", "drive_c")
    for name in FULL_DRIVE:
        os.makedirs(os.path.join(drive_c, name))
    shutil.copy(package, os.path.join(folder, "kelvo.dat"))
    failures = finished(*run(args.setup, folder, dict(os.environ, WINEPREFIX="pfx")))
    for link in ("windows/start menu/programs/Veltrane/café.lnk", "windows/desktop/kelvo320.lnk",
                 "Program Files/Veltrane/veltrane.exe"):
        if not os.path.isfile(os.path.join(drive_c, link)):
            failures.append("no %s in the relative prefix" % link)
    return ["relative WINEPREFIX: " + f for f in failures]


OTHER_UID = 4242
INSTALLED_INI = "drive_c/Program Files/Veltrane/veltrane.ini"
INSTALLED_README = "drive_c/Program Files/Veltrane/readme.txt"
# The hostile layouts: the folder of the prefix that is a link into the
# other user's tree (None: none), and the links of hers planted in it where
# the install writes, each to a file outside that must not change or
# appear: root-config, root's own, or made-by-root, which does not exist.
HOSTILE = [
    ("drive_c", "drive_c", {INSTALLED_INI: "made-by-root", INSTALLED_README: "root-config"}),
    ("Program Files", "drive_c/Program Files", {INSTALLED_INI: "made-by-root"}),
    ("the install folder", "drive_c/Program Files/Veltrane", {INSTALLED_INI: "made-by-root"}),
    ("the start-menu folder", "drive_c/" + WINE_PROGRAMS,
     {"drive_c/%s/Veltrane/kelvo320.lnk" % WINE_PROGRAMS: "made-by-root"}),
    ("the desktop folder", "drive_c/users/Public/Desktop",
     {"drive_c/users/Public/Desktop/kelvo320.lnk": "made-by-root"}),
    ("a file of the install", None, {INSTALLED_INI: "made-by-root"}),
]


def refusal(path):
    return ("show", "'%s' belongs to another user (uid %d): the installer enters no folder and "
                    "follows no link of another user's; run it as that user, or name another "
                    "prefix in WINEPREFIX" % (path, OTHER_UID))


def give_away(path):
    """Hands path, and all under it, links themselves included, to the other
    user."""
    os.lchown(path, OTHER_UID, OTHER_UID)
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            os.lchown(os.path.join(root, name), OTHER_UID, OTHER_UID)


def victim_folder(scratch):
    """root's files outside every prefix: root-config, mode 600."""
    victim = os.path.join(scratch, "victim")
    harness.remove(victim)
    os.makedirs(victim)
    with open(os.path.join(victim, "root-config"), "w") as f:
        f.write("root's own\n")
    os.chmod(os.path.join(victim, "root-config"), 0o600)
    return victim


def plant_links(prefix, victim, links):
    for relative, target in links.items():
        path = os.path.join(prefix, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(os.path.join(victim, target), path)


def hostile_layout(scratch, package, moved, links, hostile):
    """A root-owned prefix whose folder `moved` is a link into a tree
    outside it, holding the planted links; owned by the other user when
    hostile, else by root. Returns (prefix, start folder, outside tree)."""
    prefix, start = real_prefix(scratch, package)
    victim = victim_folder(scratch)
    other = os.path.join(scratch, "other")
    harness.remove(other)
    os.makedirs(other)
    os.makedirs(os.path.join(prefix, "drive_c", "Program Files"), exist_ok=True)
    if moved is not None:
        os.makedirs(os.path.join(prefix, moved), exist_ok=True)
        shutil.move(os.path.join(prefix, moved), os.path.join(other, "moved"))
        os.symlink(os.path.join(other, "moved"), os.path.join(prefix, moved))
    plant_links(prefix, victim, links)
    if hostile:
        give_away(other)
        for relative in links:
            if moved is None:
                os.lchown(os.path.join(prefix, relative), OTHER_UID, OTHER_UID)
    return prefix, start, other


def read_until(stream, text, seconds):
    """What the process writes until text appears, or seconds pass."""
    seen = b""
    while text not in seen:
        ready, _, _ = select.select([stream], [], [], seconds)
        chunk = os.read(stream.fileno(), 4096) if ready else b""
        if not chunk:
            break
        seen += chunk
    return seen


def way_checks(args, scratch, package):
    """The way to the prefix, walked from / by the rule: root's prefix in her
    home, or reached by her link in a shared sticky folder (as /tmp is), is
    refused before the first question, naming her folder or link, and
    nothing changes; reached by root's own link there, or as ~/.wine a
    link, it installs. A link re-pointed to another prefix while the first
    question waits: the install goes on in the prefix opened, and no menu
    builder is handed the path that now leads elsewhere."""
    if os.geteuid() != 0:
        print("skipped: the way to the prefix (needs root and a second uid)")
        return []
    failures = []
    loader_log = os.path.join(scratch, "way-loader.log")
    fake_bin = os.path.join(scratch, "way-bin")
    write_script(os.path.join(fake_bin, "wine"), 'printf "%%s\\n" "$*" >> "%s"\n' % loader_log)
    env = dict(os.environ, PATH="%s:%s" % (fake_bin, os.environ["PATH"]))
    os.chmod(scratch, 0o755)
    shared = os.path.join(scratch, "shared")
    harness.remove(shared)
    os.makedirs(shared)
    os.chmod(shared, 0o1777)

    home = os.path.join(scratch, "her-home-with-prefix")
    harness.remove(home)
    os.makedirs(home)
    prefix, start = real_prefix(scratch, package)
    shutil.move(prefix, os.path.join(home, ".wine"))
    os.chown(home, OTHER_UID, OTHER_UID)
    prefix = os.path.join(home, ".wine")
    start = os.path.join(prefix, "drive_c", harness.START)
    her_link = os.path.join(shared, "her-prefix")
    os.symlink(prefix, her_link)
    os.lchown(her_link, OTHER_UID, OTHER_UID)
    not_yours = ("show", "the Wine prefix '%s' is not owned by you: run the installer as its "
                         "owner, or name another prefix in WINEPREFIX" % her_link)
    for label, named, box in [("her folder on the way", prefix, refusal(home)),
                              ("her link as the prefix", her_link, not_yours)]:
        before = snapshot(scratch)
        boxes, problems = run(args.setup, start, dict(env, WINEPREFIX=named))
        if boxes != [box] or problems:
            failures.append("%s: %s %s" % (label, boxes, problems))
        if snapshot(scratch) != before:
            failures.append("%s: something changed" % label)
    os.chown(home, 0, 0)

    prefix, start = real_prefix(scratch, package)
    root_link = os.path.join(shared, "root-prefix")
    harness.remove(root_link)
    os.symlink(prefix, root_link)
    link_home = os.path.join(scratch, "home-with-link")
    harness.remove(link_home)
    os.makedirs(link_home)
    os.symlink(prefix, os.path.join(link_home, ".wine"))
    her_way = os.path.join(shared, "her-way")
    os.symlink(scratch, her_way)
    os.lchown(her_way, OTHER_UID, OTHER_UID)
    before = snapshot(scratch)
    boxes, problems = run(args.setup, start, dict(env, WINEPREFIX=os.path.join(her_way, "prefix")))
    if boxes != [refusal(her_way)] or problems:
        failures.append("her link on the way: %s %s" % (boxes, problems))
    if snapshot(scratch) != before:
        failures.append("her link on the way: something changed")
    for label, variables in [("root's link in a shared folder", {"WINEPREFIX": root_link}),
                             ("~/.wine a link", {"HOME": link_home})]:
        run_env = {k: v for k, v in env.items() if k != "WINEPREFIX"}
        run_env.update(variables)
        harness.remove(os.path.join(prefix, "drive_c", "Program Files", "Veltrane"))
        problems = finished(*run(args.setup, start, run_env))
        if not os.path.isfile(os.path.join(prefix, INSTALLED_INI)):
            problems.append("not installed in the prefix")
        failures += ["%s: %s" % (label, p) for p in problems]

    # Re-pointed while the first question waits.
    other_prefix = os.path.join(scratch, "other-prefix")
    harness.remove(other_prefix)
    shutil.copytree(os.path.join(scratch, "prefix"), other_prefix, symlinks=True)
    harness.remove(os.path.join(other_prefix, "drive_c", "Program Files", "Veltrane"))
    harness.remove(os.path.join(prefix, "drive_c", "Program Files", "Veltrane"))
    harness.remove(loader_log)
    process = subprocess.Popen([args.setup], cwd=start, env=dict(env, WINEPREFIX=root_link),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    seen = read_until(process.stdout, b"[y/N] ", SECONDS)
    os.remove(root_link)
    os.symlink(other_prefix, root_link)
    try:
        out, err = process.communicate(b"y\ny\ny\n", timeout=SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        return failures + ["re-pointed: still running after %d s" % SECONDS]
    problems = finished(*harness.parse_transcript((seen + out).decode("utf-8", "replace")))
    if not os.path.isfile(os.path.join(prefix, INSTALLED_INI)) or \
            os.path.exists(os.path.join(other_prefix, INSTALLED_INI)):
        problems.append("not installed in the prefix opened, or installed in the other")
    if read_lines(loader_log):
        problems.append("a menu builder was handed the re-pointed prefix: %s"
                        % read_lines(loader_log))
    if b"no longer leads to the folder the installer opened" not in err:
        problems.append("no line on standard error says why no builder ran: %r" % err[-300:])
    failures += ["re-pointed while waiting: " + p for p in problems]
    return failures


THIRD_UID = 4343  # a third user, neither the player nor root


def as_player(command):
    return ["setpriv", "--reuid", str(OTHER_UID), "--regid", str(OTHER_UID), "--clear-groups",
            "--", *command]


def player_checks(args, scratch, package):
    """As a player runs it: uid 4242, not root, with her own ~/.wine. Her
    "Program Files" is her link through root's link in a shared sticky
    folder (as /tmp is) to a folder of hers: root's link on her way is
    followed, and the install ends there. The same with the shared link a
    third user's: refused, naming it, and nothing written."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        print("skipped: as a player (needs root to become one)")
        return []
    failures = []
    os.chmod(scratch, 0o755)
    player = os.path.join(scratch, "player")
    harness.remove(player)
    home = os.path.join(player, "home")
    os.makedirs(home)
    setup = os.path.join(player, "veltrane-setup")
    shutil.copy(args.setup, setup)
    prefix, start = real_prefix(scratch, package)
    shutil.move(prefix, os.path.join(home, ".wine"))
    prefix = os.path.join(home, ".wine")
    start = os.path.join(prefix, "drive_c", harness.START)
    programs = os.path.join(prefix, "drive_c", "Program Files")
    harness.remove(programs)
    real = os.path.join(player, "programs")
    os.makedirs(real)
    shared = os.path.join(scratch, "player-shared")
    harness.remove(shared)
    os.makedirs(shared)
    os.chmod(shared, 0o1777)
    shared_link = os.path.join(shared, "programs")
    os.symlink(real, shared_link)
    os.symlink(shared_link, programs)
    for root, dirs, files in os.walk(player):
        for name in [root] + [os.path.join(root, n) for n in dirs + files]:
            os.lchown(name, OTHER_UID, OTHER_UID)
    # A loader that does nothing: no Wine of the machine's runs here.
    quiet_bin = os.path.join(player, "bin")
    write_script(os.path.join(quiet_bin, "wine"), "exit 0\n")
    env = {"HOME": home, "PATH": quiet_bin + ":/usr/bin:/bin", "LANG": "C.UTF-8"}
    for label, owner in [("root's link on her way", 0), ("a third user's link on her way",
                                                          THIRD_UID)]:
        os.lchown(shared_link, owner, owner)
        harness.remove(os.path.join(real, "Veltrane"))
        before = snapshot(real)
        try:
            result = subprocess.run(as_player([setup]), cwd=start, env=env,
                                    input=b"y\ny\ny\n", capture_output=True, timeout=SECONDS)
        except subprocess.TimeoutExpired:
            failures.append("%s: still running after %d s" % (label, SECONDS))
            continue
        boxes, problems = harness.parse_transcript(result.stdout.decode("utf-8", "replace"))
        if owner == 0:
            problems = finished(boxes, problems)
            if not os.path.isfile(os.path.join(real, "Veltrane", "veltrane.ini")):
                problems.append("nothing installed in her folder behind the links")
        else:
            expected = [("show", "'%s' belongs to another user (uid %d): the installer enters "
                                 "no folder and follows no link of another user's; run it as "
                                 "that user, or name another prefix in WINEPREFIX"
                         % (programs, THIRD_UID))]
            if boxes != expected or problems:
                problems.append("boxes %s" % boxes)
            if snapshot(real) != before:
                problems.append("something was written behind the refused link")
        failures += ["%s: %s" % (label, p) for p in problems]
    return failures


def many_folders_checks(args, scratch, package):
    """A package of 300 folders, more than the installer keeps open at once,
    with its shortcuts after them: every folder is made, and the shortcuts
    are placed."""
    tree = os.path.join(scratch, "many-folders")
    harness.remove(tree)
    shutil.copytree(DEMO_TREE, tree)
    for number in range(300):
        os.makedirs(os.path.join(tree, "d%d" % number))
        with open(os.path.join(tree, "d%d" % number, "f"), "w") as f:
            f.write("%d\n" % number)
    many = os.path.join(scratch, "many.dat")
    subprocess.run([args.mkpackage, "--tree", tree, *LINKS, many], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    prefix, start = real_prefix(scratch, many)
    quiet_bin = os.path.join(scratch, "many-folders-bin")
    write_script(os.path.join(quiet_bin, "wine"), "exit 0\n")
    problems = finished(*run(args.setup, start, dict(os.environ, WINEPREFIX=prefix,
                                                     PATH=quiet_bin + ":/usr/bin:/bin")))
    installed = os.path.join(prefix, "drive_c", "Program Files", "Veltrane")
    missing = [n for n in range(300) if not os.path.isfile(os.path.join(installed, "d%d" % n, "f"))]
    if missing:
        problems.append("%d folders not installed, the first d%d" % (len(missing), missing[0]))
    for link in (WINE_PROGRAMS + "/Veltrane/kelvo320.lnk", "users/Public/Desktop/readme.lnk"):
        if not os.path.isfile(os.path.join(prefix, "drive_c", link)):
            problems.append("no %s after the 300 folders" % link)
    return ["300 folders: " + p for p in problems]


def hostile_checks(args, scratch, package):
    """Each hostile layout, then the same owned by root; the swap."""
    if os.geteuid() != 0:
        print("skipped: hostile layouts (need root and a second uid)")
        return []
    failures = []
    env = dict(os.environ, PATH="%s:%s" % (os.path.join(scratch, "bin"), os.environ["PATH"]))
    write_script(os.path.join(scratch, "bin", "wine"), "exit 0\n")
    for label, moved, links in HOSTILE:
        prefix, start, other = hostile_layout(scratch, package, moved, links, hostile=True)
        victim = os.path.join(scratch, "victim")
        before = (snapshot(other), snapshot(victim))
        boxes, problems = run(args.setup, start, dict(env, WINEPREFIX=prefix))
        if moved is not None:
            expected = [refusal(os.path.join(prefix, moved))]
        else:
            expected = [("ask", "Do you want to install Veltrane ?"),
                        ("show", "failed to save file 'c:\\Program Files\\Veltrane\\veltrane.ini'")]
        if boxes != expected or problems:
            failures.append("%s, the other user's: %s %s" % (label, boxes, problems))
        if (snapshot(other), snapshot(victim)) != before:
            failures.append("%s, the other user's: written outside the prefix" % label)
        # The same layout, all root's own: installed through the links.
        prefix, start, other = hostile_layout(scratch, package, moved, links, hostile=False)
        problems = finished(*run(args.setup, start, dict(env, WINEPREFIX=prefix)))
        if not os.path.isfile(os.path.join(scratch, "victim", "made-by-root")):
            problems.append("nothing written through root's own link")
        failures += ["%s, root's own: %s" % (label, p) for p in problems]
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--setup", required=True)
    parser.add_argument("--mkpackage", required=True)
    # The builders' checks wait out the installer's bound on builders that
    # never end, twice: a suite of their own, beside the prefix's.
    parser.add_argument("--part", choices=("builders", "prefixes"),
                        help="only the menu builder's checks, or only the prefix's")
    args = parser.parse_args()
    args.setup = os.path.abspath(args.setup)
    failed = run = 0
    with tempfile.TemporaryDirectory(prefix="veltrane-host-prefix-") as scratch:
        package = os.path.join(scratch, "kelvo.dat")
        make_package(args.mkpackage, package)
        for part, label, check in [
                ("builders", "the menu builder's loader and its arguments", loader_checks),
                ("prefixes", "prefixes refused", refusal_checks),
                ("prefixes", "a relative prefix", relative_prefix_checks),
                ("prefixes", "hostile layouts of another user's", hostile_checks),
                ("prefixes", "the way to the prefix", way_checks),
                ("prefixes", "as a player, not root", player_checks),
                ("prefixes", "more folders than are kept open", many_folders_checks)]:
            if args.part not in (None, part):
                continue
            failures = check(args, scratch, package)
            failed += 1 if failures else 0
            run += 1
            print("%s %s%s" % ("FAIL" if failures else "ok  ", label,
                               "".join("\n  " + line for line in failures)), flush=True)
    print("%d of %d host prefix checks failed" % (failed, run))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
