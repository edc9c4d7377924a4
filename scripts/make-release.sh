#!/bin/bash
# Makes a release folder from the game's folder and its shortcut options:
# the package kelvo.dat (mkpackage --tree), the Windows installer bound to
# that package (it installs no other) and, given the publisher's key,
# signed; BUILDINFO, which says what built it, so that anyone with the
# source can rebuild and check it (scripts/verify-release.sh); and
# SHA256SUMS for the three.
#
# Each run builds in a folder of its own under build/release (or under
# VELTRANE_BUILD), so runs at once share nothing. The folder is whole or
# absent: a run that fails, or is interrupted (INT, TERM, HUP), removes what
# it made, the parent folders it created included. The signing key is
# checked before anything is packed or built.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/make-release.sh [OPTIONS] GAME LINKS OUT
  GAME    the game's folder, packed as it is
  LINKS   a file of mkpackage's shortcut options, one option or one value a line
          (as demo/links.args); CRLF line ends are read as LF
  OUT     the release folder to make; it must not exist yet
  --mkpackage PATH   an mkpackage already built (else it is built here)
  signing options, those of scripts/sign-installer.sh: a key in a token
          (--pkcs11-module, --key pkcs11:..., --cert, --pin-file) or in a file
          (--pkcs12, or --cert and --key; --password-file), and --timestamp
          (more than once: tried in turn) and --time; without them the
          installer is left unsigned
  --help             this text
Options may come before or after the three names. The source must be a git
checkout with no uncommitted changes: BUILDINFO names its commit.
USAGE
}

me=make-release
source "$(dirname "$0")/release-common.sh"

source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkpackage= signing=() names=() secret_from_input=false
while [[ $# -gt 0 ]]; do
    case $1 in
        --help|-h) usage; exit 0 ;;
        --mkpackage|--pkcs12|--cert|--key|--password-file|--pin-file|--pkcs11-module|--timestamp|--time)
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
[[ ${#names[@]} -eq 3 ]] || bad_usage "give GAME, LINKS and OUT (got ${#names[@]} names)"
game=${names[0]} links=${names[1]} out=${names[2]}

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

# The key first: a wrong PIN or password, or a certificate that is not for
# this key or not for code signing, is told before anything is made. A PIN
# or password on standard input is read once, into this shell's memory, and
# handed to the signer on its standard input through a pipe each time.
secret=
$secret_from_input && secret=$(cat)
signer() {
    if $secret_from_input; then
        "$@" < <(printf '%s\n' "$secret")
    else
        "$@" </dev/null
    fi
}
if [[ ${#signing[@]} -gt 0 ]]; then
    if ! said=$(signer "$source_dir/scripts/sign-installer.sh" --check "${signing[@]}" 2>&1); then
        echo "$me: ${said#sign-installer: }" >&2
        exit 1
    fi
fi

scratch_root=$(realpath -m -- "${VELTRANE_BUILD:-$source_dir/build/release}")
mkdir -p -- "$scratch_root"
build=$(mktemp -d -- "$scratch_root/$(basename -- "$out").XXXXXX")

# The folders this run makes: OUT and each missing parent, the highest
# last; removed again unless the run ends well.
made=()
folder=$(realpath -m -- "$out")
while [[ ! -e $folder ]]; do
    made+=("$folder")
    folder=$(dirname -- "$folder")
done
finished=false
finish() {
    rm -rf -- "$build"
    if ! $finished; then
        rm -rf -- "${made[0]}"
        # Parents only while empty: a run made at the same time may use one.
        for folder in "${made[@]:1}"; do rmdir -- "$folder" 2>/dev/null || break; done
    fi
}
trap finish EXIT
trap_signals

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

mkdir -p -- "$out"
out=$(realpath -- "$out")
# mkpackage's warnings (a hidden file packed, a shortcut with no icon) are
# shown as they come, and its refusals too.
if ! "$mkpackage" --tree "$game" "${options[@]}" "$out/kelvo.dat" >>"$log"; then
    fail "mkpackage could not pack $game with the options in $links (its reasons are above)"
fi

# The installer bound to the package just written, and checked to carry its
# digest before it is signed or copied.
step_or_fail "configuring the installer" cmake --preset win32 -S "$source_dir" -B "$build/win32" \
    -DVELTRANE_RELEASE_PACKAGE="$out/kelvo.dat"
step_or_fail "building the installer" cmake --build "$build/win32" --target veltrane-setup -j "$jobs"
installer=$build/win32/veltrane-setup.exe
package_sha=$(sha256sum -- "$out/kelvo.dat" | cut -d' ' -f1)
if ! python3 -c 'import sys; sys.exit(bytes.fromhex(sys.argv[1]) not in open(sys.argv[2], "rb").read())' \
        "$package_sha" "$installer"; then
    fail "the installer built is not bound to $out/kelvo.dat (SHA-256 $package_sha)"
fi
installer_sha=$(sha256sum -- "$installer" | cut -d' ' -f1)

if [[ ${#signing[@]} -gt 0 ]]; then
    signer step "$source_dir/scripts/sign-installer.sh" "${signing[@]}" -- "$installer" \
        "$out/veltrane-setup.exe" >>"$log" 2>&1 || fail "signing the installer failed" "$(tail -n 40 -- "$log")"
else
    cp -- "$installer" "$out/veltrane-setup.exe"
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
} >"$out/BUILDINFO"
(cd "$out" && sha256sum kelvo.dat veltrane-setup.exe BUILDINFO > SHA256SUMS)
finished=true
echo "release in $out:"
(cd "$out" && cat SHA256SUMS)
