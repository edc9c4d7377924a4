#!/bin/bash
# Makes a release folder from the game's folder and its shortcut options:
# the package kelvo.dat (mkpackage --tree), the Windows installer bound to
# that package (it installs no other) and, given the publisher's key,
# signed, and SHA256SUMS for both files. Builds under build/release unless
# VELTRANE_BUILD names another folder.
set -euo pipefail

usage() {
    cat >&2 <<'USAGE'
usage: scripts/make-release.sh [--mkpackage PATH] GAME LINKS OUT [SIGNING OPTIONS]
  GAME    the game's folder, packed as it is
  LINKS   a file of mkpackage's shortcut options, one word a line (as demo's links.args)
  OUT     the release folder to make; it must not exist yet
  --mkpackage PATH   an mkpackage already built (else it is built here)
  SIGNING OPTIONS    those of scripts/sign-installer.sh (--pkcs12 or --cert and --key,
                     --password-file, --timestamp, --time); without them the
                     installer is left unsigned
USAGE
    exit 2
}

source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkpackage=
if [[ ${1:-} == --mkpackage ]]; then mkpackage=$(realpath "$2"); shift 2; fi
[[ $# -ge 3 ]] || usage
game=$1 links=$2 out=$3
shift 3
[[ -d $game ]] || { echo "make-release: $game: not a folder" >&2; exit 1; }
[[ -f $links ]] || { echo "make-release: $links: no such file" >&2; exit 1; }
[[ ! -e $out ]] || { echo "make-release: $out: already exists" >&2; exit 1; }
build=$(realpath -m "${VELTRANE_BUILD:-$source_dir/build/release}")
jobs=$(nproc)

if [[ -z $mkpackage ]]; then
    cmake --preset host -S "$source_dir" -B "$build/host" -DVELTRANE_TESTS=OFF >/dev/null
    cmake --build "$build/host" --target mkpackage -j "$jobs" >/dev/null
    mkpackage=$build/host/mkpackage
fi

mkdir -p "$out"
out=$(realpath "$out")
# A release folder is whole or absent: a failed step removes what was made.
trap 'status=$?; [[ $status -eq 0 ]] || rm -rf "$out"' EXIT
mapfile -t options < "$links"
"$mkpackage" --tree "$game" "${options[@]}" "$out/kelvo.dat"

# The installer bound to the package just written.
(cd "$source_dir" && cmake --preset win32 -B "$build/win32" \
    -DVELTRANE_RELEASE_PACKAGE="$out/kelvo.dat" >/dev/null)
cmake --build "$build/win32" --target veltrane-setup -j "$jobs" >/dev/null
if [[ $# -gt 0 ]]; then
    bash "$source_dir/scripts/sign-installer.sh" "$@" "$build/win32/veltrane-setup.exe" \
        "$out/veltrane-setup.exe"
else
    cp "$build/win32/veltrane-setup.exe" "$out/veltrane-setup.exe"
    echo "make-release: the installer is not signed (no key given)"
fi
(cd "$out" && sha256sum kelvo.dat veltrane-setup.exe > SHA256SUMS)
echo "release in $out:"
(cd "$out" && cat SHA256SUMS)
