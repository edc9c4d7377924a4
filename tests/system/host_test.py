#!/usr/bin/env python3
"""Runs every scenario against the real host binary in a scratch drive.

The binary is started in c:\\setup of a scratch Wine-style prefix, answers
come on standard input (not a terminal), and each scenario checks the exit
status, the transcript line by line, standard error (empty, but for the
notes on the candidates when no package loads), the tree under the target
folders, and that nothing outside them changed.
"""

import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from scenarios import CANDIDATES, FULL_DRIVE, SCENARIOS, SMALL, WATCHED, Package  # noqa: E402

OTHER_UID = 4242  # who runs a scenario with an unreadable file when the runner is root


def everything_else(prefix):
    """Every path in the prefix outside the watched folders, with file bytes
    (a FIFO as such, never opened; a file the runner may not read as
    unreadable)."""
    watched = [os.path.join(prefix, "drive_c", w) for w in WATCHED]
    state = {}
    for folder, dirs, files in os.walk(prefix):
        dirs[:] = [d for d in dirs if os.path.join(folder, d) not in watched]
        for name in dirs:
            state[os.path.relpath(os.path.join(folder, name), prefix)] = "<dir>"
        for name in files:
            path = os.path.join(folder, name)
            try:
                state[os.path.relpath(path, prefix)] = harness.node(path)
            except PermissionError:
                state[os.path.relpath(path, prefix)] = "<unreadable>"
    return state


def expected_notes(scenario, start, program):
    """What the host build must write on standard error: nothing, or when no
    package loads a note for each candidate, naming it as the installer does
    and the host path it leads to from the start folder, with its reason."""
    if scenario.passed_over is None:
        return b""
    here = os.path.realpath(start)
    return "".join("%s: %s '%s': %s\n" % (
        program, candidate, os.path.normpath(os.path.join(here, candidate.replace("\\", "/"))),
        reason) for candidate, reason in zip(CANDIDATES, scenario.passed_over)).encode()


def as_other_user(prefix, command):
    """The command run as OTHER_UID, the prefix made hers: root reads a file
    whatever its mode says, another user does not."""
    for folder, dirs, files in os.walk(prefix):
        for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
            os.lchown(name, OTHER_UID, OTHER_UID)
    return ["setpriv", "--reuid", str(OTHER_UID), "--regid", str(OTHER_UID), "--clear-groups",
            "--", *command]


def run_scenario(scenario, args):
    prefix = os.path.join(args.scratch, "prefix")
    shutil.rmtree(prefix, ignore_errors=True)
    drive_c = os.path.join(prefix, "drive_c")
    os.makedirs(drive_c)
    start = harness.prepare(scenario, drive_c, args.mkpackage)
    binary = args.setup
    if scenario.beside_binary is not None:
        # The candidates are relative to the start folder, never to the
        # folder the executable lies in.
        bin_dir = os.path.join(drive_c, "bin")
        os.makedirs(bin_dir)
        binary = shutil.copy(args.setup, bin_dir)
        harness.build_package(args.mkpackage, scenario.beside_binary,
                              os.path.join(bin_dir, "kelvo.dat"))
    mounted = None
    if scenario.small_disk:
        if os.geteuid() != 0:
            return "skipped (needs root for a tmpfs)"
        mounted = os.path.join(drive_c, scenario.small_disk)
        if not harness.mount_small_disk(mounted):
            return "skipped (tmpfs mount refused)"
    command = [binary, "--ignored", "arguments"]
    for relative in scenario.unreadable:
        os.chmod(os.path.join(drive_c, relative), 0)
    if scenario.unreadable and os.geteuid() == 0:
        if not shutil.which("setpriv"):
            return "skipped (root reads every file: needs setpriv to run as another user)"
        command = as_other_user(prefix, command)
    before = everything_else(prefix)
    expected_tree = harness.watched_tree(drive_c)
    try:
        env = dict(os.environ, WINEPREFIX=prefix)
        answers = "".join(a + "\n" for a in scenario.answers)
        result = subprocess.run(command, cwd=start, env=env,
                                input=answers.encode(), capture_output=True, timeout=60)
    finally:
        if mounted:
            subprocess.run(["umount", mounted], check=True)
    failures = []
    if result.returncode != 0:
        failures.append("exit status %d" % result.returncode)
    notes = expected_notes(scenario, start, os.path.basename(binary))
    if result.stderr != notes:
        failures.append("stderr:\n    expected %r\n    got      %r" % (notes, result.stderr[:1000]))
    boxes, problems = harness.parse_transcript(result.stdout.decode("utf-8", "backslashreplace"))
    failures += problems
    if boxes != scenario.boxes:
        failures.append("boxes:\n    expected %s\n    got      %s" % (scenario.boxes, boxes))
    if scenario.tree is not None:
        expected_tree.update(scenario.tree)
        difference = harness.describe_tree_difference(expected_tree, harness.watched_tree(drive_c))
        if difference:
            failures.append("tree differs:\n" + difference)
    after = everything_else(prefix)
    if after != before:
        changed = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
        failures.append("written outside the target folders: %s" % changed)
    return failures


def run_plain(args, prepare_start, **popen):
    """Runs the host binary in a fresh scratch drive whose start folder
    prepare_start(start) fills; returns (process, drive_c)."""
    prefix = os.path.join(args.scratch, "prefix")
    shutil.rmtree(prefix, ignore_errors=True)
    drive_c = os.path.join(prefix, "drive_c")
    for folder in FULL_DRIVE:
        os.makedirs(os.path.join(drive_c, folder))
    start = os.path.join(drive_c, harness.START)
    os.makedirs(start)
    prepare_start(start)
    process = subprocess.Popen([args.setup], cwd=start, env=dict(os.environ, WINEPREFIX=prefix),
                               stdin=subprocess.PIPE, **popen)
    return process, drive_c


def host_only_checks(args):
    """What only a Linux host can meet: a FIFO for a package, an output that
    closes early, a NUL byte in an answer, and no Wine prefix at all.
    Returns failure lines."""
    failures = []

    def small_in_backup(start, fifo):
        if fifo:
            os.mkfifo(os.path.join(start, "kelvo.dat"))
        harness.build_package(args.mkpackage, Package(SMALL),
                              os.path.join(start, "backup", "kelvo.dat"))

    # A FIFO named kelvo.dat is passed over, not waited on.
    process, drive_c = run_plain(args, lambda s: small_in_backup(s, True),
                                 stdout=subprocess.PIPE)
    try:
        out, _ = process.communicate(b"y\nn\nn\n", timeout=20)
        if b"Finished" not in out or not os.path.exists(
                os.path.join(drive_c, "Program Files/Veltrane/small.txt")):
            failures.append("FIFO kelvo.dat: backup not installed: %r" % out)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        failures.append("FIFO kelvo.dat: the run hung")

    # The reader of the output goes away after the first line: the run goes on
    # to the end and still exits with status 0.
    process, drive_c = run_plain(args, lambda s: small_in_backup(s, False),
                                 stdout=subprocess.PIPE)
    process.stdin.write(b"y\ny\ny\n")
    process.stdin.close()
    process.stdout.readline()
    process.stdout.close()
    status = process.wait(20)
    if status != 0 or not os.path.exists(os.path.join(drive_c, "windows/desktop/kelvo320.lnk")):
        failures.append("closed output: exit status %d, desktop shortcuts %s" % (
            status, os.path.exists(os.path.join(drive_c, "windows/desktop"))))

    # "n\0" is one answer: the desktop offer still gets its "y".
    process, drive_c = run_plain(args, lambda s: small_in_backup(s, False),
                                 stdout=subprocess.PIPE)
    process.communicate(b"y\nn\0\ny\n", timeout=20)
    if (os.path.exists(os.path.join(drive_c, "windows/start menu/programs/Veltrane"))
            or not os.path.exists(os.path.join(drive_c, "windows/desktop/kelvo320.lnk"))):
        failures.append("NUL in an answer: the answers were not taken one line each")

    # No prefix where WINEPREFIX (or ~/.wine) points: the first box names the
    # Linux folder and the cure, nothing is asked, and nothing is made.
    for variables in [{"WINEPREFIX": os.path.join(args.scratch, "no-prefix")},
                      {"WINEPREFIX": "", "HOME": os.path.join(args.scratch, "no-home")}]:
        folder = variables["WINEPREFIX"] or os.path.join(variables.get("HOME", ""), ".wine")
        result = subprocess.run([args.setup], cwd=args.scratch, input=b"y\ny\ny\n",
                                capture_output=True, timeout=20,
                                env=dict(os.environ, **variables))
        expected = ("Veltrane installer: no Wine prefix in '%s' (it has no drive_c): make one "
                    "with 'wineboot -i', or name another in WINEPREFIX\n" % folder).encode()
        if result.returncode != 0 or result.stdout != expected or os.path.lexists(folder):
            failures.append("no prefix at %s: status %d, %r, folder made: %s" % (
                folder, result.returncode, result.stdout, os.path.lexists(folder)))

    # A start folder whose name holds control characters (as an archive's
    # folder may): the notes of the candidates passed over show them
    # escaped, as every other line shows a name, so that none can rewrite
    # the terminal (an OSC that retitles it or writes its clipboard, a
    # carriage return and an erase that hide the path). Only '\n' ends a
    # line, and no byte is a C0 control, DEL or a C1 control in UTF-8.
    prefix = os.path.join(args.scratch, "prefix")
    shutil.rmtree(prefix, ignore_errors=True)
    drive_c = os.path.join(prefix, "drive_c")
    for folder in FULL_DRIVE:
        os.makedirs(os.path.join(drive_c, folder))
    for name in ("dl\x1b]0;retitled\x07\x1b[2K\rshown", "dl\u009b2Kc1"):
        start = os.path.join(drive_c, name)
        os.makedirs(start)
        result = subprocess.run([args.setup], cwd=start, input=b"y\ny\ny\n", capture_output=True,
                                timeout=20, env=dict(os.environ, WINEPREFIX=prefix))
        controls = [b for b in result.stderr if (b < 0x20 and b != 0x0A) or b == 0x7F]
        c1 = any(result.stderr[i] == 0xC2 and 0x80 <= result.stderr[i + 1] <= 0x9F
                 for i in range(len(result.stderr) - 1))
        if controls or c1 or result.stderr.count(b"\n") != 3:
            failures.append("start folder %r: the candidates' notes hold control characters: %r"
                            % (name, result.stderr[:400]))
        shutil.rmtree(start)
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--setup", required=True)
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--scratch", required=True)
    args = parser.parse_args()
    failed = 0
    scenarios = [s for s in SCENARIOS if "host" in s.builds]
    for scenario in scenarios:
        outcome = run_scenario(scenario, args)
        if isinstance(outcome, str):
            print("SKIP %s: %s" % (scenario.name, outcome))
        elif outcome:
            failed += 1
            print("FAIL %s\n  %s" % (scenario.name, "\n  ".join(outcome)))
        else:
            print("ok   %s" % scenario.name)
    extra = host_only_checks(args)
    for line in extra:
        print("FAIL host only: %s" % line)
    if not extra:
        print("ok   host only: FIFO package, closed output, NUL in an answer, no prefix, "
              "a start folder with control characters")
    failed += 1 if extra else 0
    print("%d of %d host scenarios failed" % (failed, len(scenarios) + 1))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
