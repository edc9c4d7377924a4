# What the shell release scripts share (make-release.sh, sign-installer.sh;
# verify-release is Python), sourced by each after it has named itself in
# `me` and defined `usage`: how they speak, and how they run a long step.

# A wrong command line: what is wrong, then the usage, status 2.
bad_usage() {
    echo "$me: $*" >&2
    usage >&2
    exit 2
}

# One line in the publisher's terms, then what the tool said, indented;
# status 1.
fail() {
    echo "$me: $1" >&2
    [[ -z ${2:-} ]] || sed 's/^/    /' <<<"$2" >&2
    exit 1
}

# A signal ends the step under way and the run, with the signal's status;
# the script's EXIT trap then removes what was made.
child=
on_signal() {
    [[ -z $child ]] || kill -TERM -- "-$child" 2>/dev/null || true
    exit "$1"
}
trap_signals() {
    trap 'on_signal 129' HUP
    trap 'on_signal 130' INT
    trap 'on_signal 143' TERM
}

# Runs a command in a process group of its own and waits for it in a way a
# signal interrupts: a build, or osslsigncode waiting on a timestamp server
# that never answers, would otherwise hold the signal until it ends. The
# command is sent TERM should this script die without running its traps
# (SIGKILL), so that it is never left running on its own. Its standard
# input is the caller's (without <&0, a command run in the background gets
# /dev/null).
step() {
    local status=0
    setsid setpriv --pdeathsig TERM -- "$@" <&0 &
    child=$!
    wait "$child" || status=$?
    child=
    return $status
}
