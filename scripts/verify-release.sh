#!/bin/bash
# Checks a release folder against its source: rebuilds the installer from
# the commit its BUILDINFO names, in a clone of its own (the caller's tree is
# not touched), bound to the release's own kelvo.dat, and compares it with
# the release's installer with its signature removed. Says "reproduced", or
# which part differs, and names any toolchain package whose version is not
# the one BUILDINFO records. Exits 0 when reproduced, 1 when not.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/verify-release.sh [--source GIT-CHECKOUT] RELEASE
  RELEASE   a folder made by scripts/make-release.sh (kelvo.dat, veltrane-setup.exe, BUILDINFO)
  --source  the repository to take the commit from (default: the one this script is in)
  --help    this text
USAGE
}

me=verify-release
source "$(dirname "$0")/release-common.sh"

source_dir=$(cd "$(dirname "$0")/.." && pwd)
names=()
while [[ $# -gt 0 ]]; do
    case $1 in
        --help|-h) usage; exit 0 ;;
        --source) [[ $# -ge 2 ]] || bad_usage "--source needs a value"; source_dir=$2; shift 2 ;;
        --) shift; names+=("$@"); break ;;
        -?*) bad_usage "unknown option $1" ;;
        *) names+=("$1"); shift ;;
    esac
done
[[ ${#names[@]} -eq 1 ]] || bad_usage "give one RELEASE folder (got ${#names[@]} names)"
release=$(realpath -- "${names[0]}")
for name in kelvo.dat veltrane-setup.exe BUILDINFO; do
    [[ -f $release/$name ]] || fail "$release has no $name: not a release folder"
done

# A BUILDINFO field's value.
field() { sed -n "s/^$1: //p" "$release/BUILDINFO"; }
commit=$(field source-commit)
[[ $commit =~ ^[0-9a-f]{40}$ ]] || fail "$release/BUILDINFO names no source commit"

scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
if ! said=$(git clone -q --no-checkout -- "$source_dir" "$scratch/source" 2>&1 &&
            git -C "$scratch/source" checkout -q --detach "$commit" 2>&1); then
    fail "commit $commit is not in $source_dir" "$said"
fi

# The toolchain as BUILDINFO has it and as it is here: a difference is the
# first suspect when the bytes differ.
toolchain_notes=()
while IFS= read -r line; do
    package=${line#package }
    package=${package%%: *}
    recorded=${line#*: }
    here=$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null || echo "not installed")
    [[ $here == "$recorded" ]] || toolchain_notes+=("$package is $here here, $recorded in BUILDINFO")
done < <(grep '^package ' "$release/BUILDINFO")

if ! said=$(cmake --preset win32 -S "$scratch/source" -B "$scratch/build" \
                -DVELTRANE_RELEASE_PACKAGE="$release/kelvo.dat" 2>&1 &&
            cmake --build "$scratch/build" --target veltrane-setup -j "$(nproc)" 2>&1); then
    fail "the installer of commit $commit does not build here" "$(tail -n 40 <<<"$said")"
fi
rebuilt=$scratch/build/veltrane-setup.exe

# The release's installer as it was before signing. An unsigned one has
# no signature to remove.
released=$scratch/released.exe
if ! osslsigncode remove-signature -in "$release/veltrane-setup.exe" -out "$released" \
        >/dev/null 2>&1; then
    cp -- "$release/veltrane-setup.exe" "$released"
fi

for note in "${toolchain_notes[@]}"; do echo "$me: note: $note"; done
if cmp -s -- "$rebuilt" "$released"; then
    echo "reproduced: $release/veltrane-setup.exe is what commit $commit builds, bound to its kelvo.dat"
    exit 0
fi

# Which parts of the file differ: each section that holds a differing byte,
# the PE checksum (which signing computes over the rest) and the headers.
sizes=("$(stat -c %s -- "$rebuilt")" "$(stat -c %s -- "$released")")
sections=()
while read -r index name size _ _ start _; do
    [[ $index =~ ^[0-9]+$ ]] && sections+=("$name $((16#$start)) $((16#$size))")
done < <(i686-w64-mingw32-objdump -h -- "$rebuilt")
header=$(od -An -tu4 -j 60 -N 4 -- "$rebuilt" | tr -d ' ')
checksum=$((header + 24 + 64))
part_of() {
    local offset=$1 section name start size
    if (( offset >= checksum && offset < checksum + 4 )); then echo "the PE checksum"; return; fi
    for section in "${sections[@]}"; do
        read -r name start size <<<"$section"
        if (( offset >= start && offset < start + size )); then echo "$name"; return; fi
    done
    echo "the headers"
}
parts=()
count=0
while read -r position _; do
    count=$((count + 1))
    part=$(part_of $((position - 1)))
    [[ " ${parts[*]} " == *" $part "* ]] || parts+=("$part")
done < <( (cmp -l -- "$rebuilt" "$released" 2>/dev/null || true) | head -n 4096)
where=$(IFS=,; echo "${parts[*]}" | sed 's/,/, /g')
[[ ${sizes[0]} == "${sizes[1]}" ]] || where="${where:+$where; }the sizes (${sizes[0]} bytes rebuilt, ${sizes[1]} released)"
echo "$me: differs: $release/veltrane-setup.exe (its signature removed) is not what commit $commit builds: $count bytes differ, in $where" >&2
[[ ${#toolchain_notes[@]} -eq 0 ]] || echo "$me: the toolchain differs from BUILDINFO's (see the notes above)" >&2
exit 1
