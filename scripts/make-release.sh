#!/bin/bash
# Makes a release folder from the game's folder and its shortcut options:
# the package kelvo.dat (mkpackage --tree), the Windows installer bound to
# that package (it installs no other) and, given the publisher's key,
# signed; BUILDINFO, which says what built it, so that anyone with the
# source can rebuild and check it (scripts/verify-release.sh); and
# SHA256SUMS for the three.
#
# Each run builds in a folder of its own under build/release (or under
# VELTRANE_BUILD), so runs at once share nothing. The whole release is made
# in a private folder there and every digest is taken from its files. OUT
# is the publisher's alone: made at the start, mode 0700, failing if it
# exists, on a way of folders and links that are the publisher's or root's,
# none that another user may write unless it is sticky (as /tmp is); the
# release moves into it at the end and is then opened to readers. The
# folder is whole or absent: a run that fails, or is interrupted (INT,
# TERM, HUP), removes what it made, the parent folders it created included.
# The signing key and the timestamp servers are checked before anything is
# packed or built (sign-installer.sh --check).
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/make-release.sh [OPTIONS] GAME LINKS OUT
       scripts/make-release.sh --check SIGNING-OPTIONS
  GAME    the game's folder, packed as it is
  LINKS   a file of mkpackage's shortcut options, one option or one value a line
          (as demo/links.args); CRLF line ends are read as LF
  OUT     the release folder to make; it must not exist yet
  --mkpackage PATH   an mkpackage already built (else it is built here)
  signing options, those of scripts/sign-installer.sh: a key in a token
          (--pkcs11-module, --key pkcs11:..., --cert, --pin-file) or in a file
          (--pkcs12, or --cert and --key; --password-file), --timestamp
          (more than once: tried in turn), --timestamp-timeout (seconds each
          server has, 30) and --time; without them the installer is left
          unsigned
  --check            only check the signing options, as every run does first
                     (scripts/sign-installer.sh --check): the key, the PIN or
                     password, the certificate, and that a timestamp server answers
  --help             this text
Options may come before or after the three names. The source must be a git
checkout with no uncommitted changes: BUILDINFO names its commit.
Exit status: 0 made, 1 failed, 2 a wrong command line, 129/130/143 interrupted.
USAGE
}

me=make-release
source "$(dirname "$0")/release-common.sh"

source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkpackage= signing=() names=() secret_from_input=false check_only=false
while [[ $# -gt 0 ]]; do
    case $1 in
        --help|-h) usage; exit 0 ;;
        --check) check_only=true; shift ;;
        --mkpackage|--pkcs12|--cert|--key|--password-file|--pin-file|--pkcs11-module|--timestamp|--timestamp-timeout|--time)
            [[ $# -ge 2 ]] || bad_usage "$1 needs a value"
            if [[ $1 == --mkpackage ]]; then
                mkpackage=$(realpath -- "$2")
            else
                signing+=("$1" "$2")
                [[ ( $1 != --password-file && $1 != --pin-file ) || $2 != - ]] ||
                    secret_from_input=true
            fi
            shift 2 ;;
        --) shift; names+=("$@"); break ;;
        -?*) bad_usage "unknown option $1" ;;
        *) names+=("$1"); shift ;;
    esac
done
if $check_only; then
    [[ ${#names[@]} -eq 0 ]] || bad_usage "--check takes no GAME, LINKS or OUT"
    [[ ${#signing[@]} -gt 0 ]] || bad_usage "--check needs signing options"
else
    [[ ${#names[@]} -eq 3 ]] || bad_usage "give GAME, LINKS and OUT (got ${#names[@]} names)"
    game=${names[0]} links=${names[1]} out=${names[2]}
fi

# The key first: a wrong PIN or password, a certificate that is not for
# this key or not for code signing, or no timestamp server answering, is
# told before anything is made. A PIN or password on standard input is read
# once, into this shell's memory, and handed to the signer on its standard
# input through a pipe each time. sign-installer's own wrong-command-line
# status is this script's.
secret=
$secret_from_input && secret=$(cat)
signer() {
    if $secret_from_input; then
        "$@" < <(printf '%s\n' "$secret")
    else
        "$@" </dev/null
    fi
}
# The check runs as a step, with its output in a file of its own, so that
# it ends with this script, whatever ends it.
trap_signals
if [[ ${#signing[@]} -gt 0 ]]; then
    status=0
    check_said=$(mktemp)
    trap 'rm -f -- "$check_said"' EXIT
    signer step "$source_dir/scripts/sign-installer.sh" --check "${signing[@]}" >"$check_said" 2>&1 ||
        status=$?
    said=$(cat -- "$check_said")
    rm -f -- "$check_said"
    if [[ $status -eq 2 ]]; then
        said=$(head -n 1 <<<"$said")
        bad_usage "${said#sign-installer: }"
    elif [[ $status -ne 0 ]]; then
        echo "$me: ${said#sign-installer: }" >&2
        exit "$status"
    fi
    ! $check_only || { echo "$said"; exit 0; }
fi

# What can be checked before anything is made.
[[ -d $game ]] || fail "$game: not a folder"
[[ -f $links ]] || fail "$links: no such file"
[[ ! -e $out && ! -L $out ]] || fail "$out: already exists"
if ! commit=$(git -C "$source_dir" rev-parse --verify -q HEAD 2>/dev/null); then
    fail "$source_dir is not a git checkout: a release names the commit it was built from"
fi
if [[ -n $(git -C "$source_dir" status --porcelain --untracked-files=no) ]]; then
    fail "$source_dir has uncommitted changes: commit them first, so that BUILDINFO's commit is what built the release"
fi

# The shortcut options: CRLF read as LF; each line one option (--link) or
# one value (kelvo320.lnk=veltrane.exe), so that a line holding both is
# refused by its number rather than passed on as one word.
options=()
line_number=0
while IFS= read -r line || [[ -n $line ]]; do
    line_number=$((line_number + 1))
    line=${line%$'\r'}
    if [[ -z $line ]]; then
        fail "$links, line $line_number: an empty line (one option or one value a line)"
    elif [[ $line == --* && $line == *[[:space:]]* ]]; then
        fail "$links, line $line_number: '$line' is more than one option; put each option and each value on a line of its own"
    fi
    options+=("$line")
done <"$links"

# A version-control folder in the game's folder would publish its whole
# history in the package: it is refused unless LINKS leaves it out with
# --exclude (matched as mkpackage matches it: the path below GAME, or the
# name; a folder above it left out leaves it out too).
excludes=()
for i in "${!options[@]}"; do
    [[ ${options[$i]} != --exclude ]] || excludes+=("${options[i+1]:-}")
done
left_out() {
    local relative=$1 part= component pattern
    local IFS=/
    for component in $relative; do
        part=${part:+$part/}$component
        for pattern in "${excludes[@]}"; do
            # shellcheck disable=SC2053 # the pattern is a pattern
            [[ $part == $pattern || $component == $pattern ]] && return 0
        done
    done
    return 1
}
while IFS= read -r -d '' found; do
    relative=${found#"$game"/}
    left_out "$relative" || fail "$found is a version-control folder: its history would be published in the package; leave it out with the two lines '--exclude' and '${found##*/}' in $links"
done < <(find "$game" -mindepth 1 \( -name .git -o -name .svn -o -name .hg \) -prune -print0)

# The way to OUT, walked from / one name at a time, as the release would be
# reached: each folder and link on it the publisher's or root's, and no
# folder another user may write to unless it is sticky, so that nobody else
# can put a folder or a link of theirs in the release's place. Sets
# first_made to the first name on the way that does not exist yet (OUT, or
# the highest missing parent), which this run makes, "" when OUT exists,
# and out to OUT's path with the links on the way followed.
me_uid=$(id -u) me_gid=$(id -g)
walk_to_out() {
    local rest at=/ component next target hops=0 owner group mode
    rest=$(realpath -ms -- "$1")
    rest=${rest#/}
    while [[ -n $rest ]]; do
        component=${rest%%/*}
        if [[ $rest == */* ]]; then rest=${rest#*/}; else rest=; fi
        [[ -n $component && $component != . ]] || continue
        if [[ $component == .. ]]; then at=$(dirname -- "$at"); continue; fi
        next=${at%/}/$component
        if [[ ! -e $next && ! -L $next ]]; then
            [[ /$rest/ != */../* ]] || fail "$1: a link on the way leads to '..' past a folder that does not exist"
            first_made=$next
            out=$(realpath -ms -- "$next${rest:+/$rest}")
            return 0
        fi
        read -r owner group mode < <(stat -c '%u %g %a' -- "$next")
        [[ $owner == "$me_uid" || $owner == 0 ]] ||
            fail "$next, on the way to $out, belongs to another user (uid $owner): make the release in a folder of your own"
        if [[ -L $next ]]; then
            hops=$((hops + 1))
            (( hops <= 40 )) || fail "$next: too many links on the way to $out"
            target=$(readlink -- "$next")
            [[ $target != /* ]] || at=/
            rest=$target${rest:+/$rest}
            continue
        fi
        [[ -d $next ]] || fail "$next, on the way to $out, is not a folder"
        mode=$((8#$mode))
        if (( (mode & 8#1000) == 0 )) && { (( mode & 8#002 )) ||
                { (( mode & 8#020 )) && [[ $group != 0 && $group != "$me_gid" ]]; }; }; then
            fail "$next, on the way to $out, may be written by other users and is not sticky: make the release in a folder of your own"
        fi
        at=$next
    done
    first_made=
}
walk_to_out "$out"
[[ -n $first_made ]] || fail "$out: already exists"

# The folders this run makes: the missing parents, one at a time, each
# failing if another made it meanwhile, then OUT, private until the release
# is whole; removed again unless the run ends well.
made=()
finished=false
build=
finish() {
    [[ -z $build ]] || rm -rf -- "$build"
    if ! $finished; then
        local index
        for (( index = ${#made[@]} - 1; index >= 0; index-- )); do
            # OUT whole; parents only while empty: a run made at the same
            # time may use one.
            if [[ ${made[index]} == "$out" ]]; then
                rm -rf -- "$out"
            else
                rmdir -- "${made[index]}" 2>/dev/null || break
            fi
        done
    fi
}
trap finish EXIT
parents=()
folder=$out
while [[ $folder != "$(dirname -- "$first_made")" ]]; do
    parents=("$folder" "${parents[@]}")
    folder=$(dirname -- "$folder")
done
for folder in "${parents[@]}"; do
    mode=()
    [[ $folder != "$out" ]] || mode=(-m 700)
    mkdir "${mode[@]}" -- "$folder" 2>/dev/null ||
        fail "$folder could not be made (another may have made it meanwhile): the release is not made"
    made+=("$folder")
done

scratch_root=$(realpath -m -- "${VELTRANE_BUILD:-$source_dir/build/release}")
mkdir -p -- "$scratch_root"
build=$(mktemp -d -- "$scratch_root/$(basename -- "$out").XXXXXX")
release=$build/release
mkdir -m 700 -- "$release"

# Each step's output goes to the run's log, shown when it fails.
log=$build/log
step_or_fail() {
    local what=$1
    shift
    step "$@" >>"$log" 2>&1 </dev/null || fail "$what failed" "$(tail -n 40 -- "$log")"
}

jobs=$(nproc)
if [[ -z $mkpackage ]]; then
    step_or_fail "configuring mkpackage" cmake --preset host -S "$source_dir" -B "$build/host" \
        -DVELTRANE_TESTS=OFF
    step_or_fail "building mkpackage" cmake --build "$build/host" --target mkpackage -j "$jobs"
    mkpackage=$build/host/mkpackage
fi

# mkpackage's warnings (a hidden file packed, a shortcut with no icon) are
# shown as they come, and its refusals too.
if ! "$mkpackage" --tree "$game" "${options[@]}" "$release/kelvo.dat" >>"$log"; then
    fail "mkpackage could not pack $game with the options in $links (its reasons are above)"
fi

# The installer bound to the package just written, and checked to carry its
# digest before it is signed or copied.
step_or_fail "configuring the installer" cmake --preset win32 -S "$source_dir" -B "$build/win32" \
    -DVELTRANE_RELEASE_PACKAGE="$release/kelvo.dat"
step_or_fail "building the installer" cmake --build "$build/win32" --target veltrane-setup -j "$jobs"
installer=$build/win32/veltrane-setup.exe
package_sha=$(sha256sum -- "$release/kelvo.dat" | cut -d' ' -f1)
if ! python3 -c 'import sys; sys.exit(bytes.fromhex(sys.argv[1]) not in open(sys.argv[2], "rb").read())' \
        "$package_sha" "$installer"; then
    fail "the installer built is not bound to the package it was built for (SHA-256 $package_sha)"
fi
installer_sha=$(sha256sum -- "$installer" | cut -d' ' -f1)

# sign-installer speaks for itself: its first line says what failed, in the
# publisher's terms; the build's log is not shown.
if [[ ${#signing[@]} -gt 0 ]]; then
    if ! signer step "$source_dir/scripts/sign-installer.sh" "${signing[@]}" -- \
            "$installer" "$release/veltrane-setup.exe" >"$build/signing" 2>&1; then
        said=$(cat -- "$build/signing")
        echo "$me: ${said#sign-installer: }" >&2
        exit 1
    fi
else
    cp -- "$installer" "$release/veltrane-setup.exe"
    echo "$me: the installer is not signed (no key given)"
fi

# What built the release: enough to rebuild the same bytes and to tell why
# they differ when they do.
compiler=$(readlink -f -- "$(command -v i686-w64-mingw32-g++)")
{
    echo "project-version: $(sed -n 's/^project(veltrane VERSION \([^ ]*\) .*/\1/p' \
        "$source_dir/CMakeLists.txt")"
    echo "source-commit: $commit"
    for package in "$(dpkg -S -- "$compiler" | cut -d: -f1)" mingw-w64-i686-dev \
            binutils-mingw-w64-i686 cmake; do
        echo "package $package: $(dpkg-query -W -f='${Version}' "$package")"
    done
    echo "kelvo.dat-sha256: $package_sha"
    echo "unsigned-installer-sha256: $installer_sha"
} >"$release/BUILDINFO"
(cd "$release" && sha256sum kelvo.dat veltrane-setup.exe BUILDINFO > SHA256SUMS)

# Into OUT, which only this run can enter, then opened to readers as the
# umask allows.
for name in kelvo.dat veltrane-setup.exe BUILDINFO SHA256SUMS; do
    mv -- "$release/$name" "$out/$name"
done
chmod "$(printf '%o' $(( 8#777 & ~8#$(umask) )))" -- "$out"
finished=true
echo "release in $out:"
cat -- "$out/SHA256SUMS"
