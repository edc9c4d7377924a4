#!/bin/bash
# Checks a release folder, trusting nothing in it until it is checked, and
# says what it checked, a line each:
#   files      every file SHA256SUMS lists matches, and it lists every file;
#   package    kelvo.dat is the package BUILDINFO names;
#   source     the commit BUILDINFO names is on a branch or tag of the source;
#   installer  rebuilt from that commit, in a clone of its own, bound to
#              kelvo.dat, it is the release's installer with its signature
#              removed;
#   signature  osslsigncode verifies it (against --ca when given; otherwise
#              the chain is not checked, and it says so), with its signer,
#              the certificate's SHA-256 fingerprint (compared with --signer
#              when given) and the timestamp's time;
#   extra data the certificate table holds the signature and its padding to
#              8 bytes, and nothing follows it.
# Then one verdict line. Exits 0 when every check passed, 1 when one did not.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/verify-release.sh [OPTIONS] RELEASE
  RELEASE              a folder made by scripts/make-release.sh
  --ca FILE            the certificate authority (PEM) the signature must chain to;
                       without it the chain is not checked
  --signer FINGERPRINT the signer's certificate, by its SHA-256 fingerprint as
                       openssl x509 -noout -fingerprint -sha256 prints it
                       (colons and letter case optional)
  --source GIT-CHECKOUT  the repository to take the commit from (default: the
                       one this script is in)
  --help               this text
Options may come before or after the folder.
USAGE
}

me=verify-release
source "$(dirname "$0")/release-common.sh"

source_dir=$(cd "$(dirname "$0")/.." && pwd)
ca= signer= names=()
while [[ $# -gt 0 ]]; do
    case $1 in
        --help|-h) usage; exit 0 ;;
        --source|--ca|--signer)
            [[ $# -ge 2 ]] || bad_usage "$1 needs a value"
            case $1 in
                --source) source_dir=$2 ;;
                --ca) ca=$(realpath -- "$2") ;;
                --signer) signer=$2 ;;
            esac
            shift 2 ;;
        --) shift; names+=("$@"); break ;;
        -?*) bad_usage "unknown option $1" ;;
        *) names+=("$1"); shift ;;
    esac
done
[[ ${#names[@]} -eq 1 ]] || bad_usage "give one RELEASE folder (got ${#names[@]} names)"
release=$(realpath -- "${names[0]}")
[[ -z $ca || -f $ca ]] || fail "$ca: no such file"
if [[ -n $signer ]]; then
    given_signer=$signer
    signer=$(tr -d ':' <<<"$signer" | tr 'a-f' 'A-F')
    [[ $signer =~ ^[0-9A-F]{64}$ ]] ||
        fail "--signer $given_signer: not a SHA-256 fingerprint (64 hexadecimal digits, colons optional)"
fi
for name in kelvo.dat veltrane-setup.exe BUILDINFO; do
    [[ -f $release/$name ]] || fail "$release has no $name: not a release folder"
done
exe=$release/veltrane-setup.exe

# BUILDINFO is the release's own word: no field of it is shown, or used,
# while it holds a control character, which a terminal would obey.
line_number=0
while IFS= read -r line || [[ -n $line ]]; do
    line_number=$((line_number + 1))
    if [[ $line =~ [[:cntrl:]] ]]; then
        name=${line%%:*}
        [[ ! $name =~ [[:cntrl:]] ]] || name="on line $line_number"
        fail "BUILDINFO's field ${name@Q} holds a control character: the release cannot be trusted"
    fi
done <"$release/BUILDINFO"
field() { sed -n "s/^$1: //p" "$release/BUILDINFO" | head -n 1; }
commit=$(field source-commit)
[[ $commit =~ ^[0-9a-f]{40}$ ]] || fail "$release/BUILDINFO names no source commit"

scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
# CMake takes ';' for a list separator in any path it is given.
[[ $scratch != *";"* ]] || fail "the temporary folder $scratch holds ';', which CMake splits paths at: set TMPDIR to a folder without one"
failed_checks=()
passed() { echo "ok      $1: $2"; }
failed() { echo "FAILED  $1: $2"; failed_checks+=("$1"); }

# files: SHA256SUMS, every name in it plain, every file in the folder in it.
if [[ ! -f $release/SHA256SUMS ]]; then
    failed files "the release has no SHA256SUMS"
else
    listed=$(sed -n 's/^[0-9a-f]\{64\} [ *]\(.*\)$/\1/p' "$release/SHA256SUMS")
    problems=()
    while IFS= read -r name; do
        [[ -z $name ]] && continue
        [[ $name != */* && $name != .* ]] || problems+=("SHA256SUMS names $name, which is not a file of the release folder")
    done <<<"$listed"
    while IFS= read -r -d '' path; do
        name=${path#"$release"/}
        [[ $name == SHA256SUMS ]] || grep -qxF -- "$name" <<<"$listed" ||
            problems+=("$name is not listed in SHA256SUMS")
    done < <(find "$release" -mindepth 1 -print0 | sort -z)
    if [[ ${#problems[@]} -eq 0 ]]; then
        if said=$(cd "$release" && sha256sum --quiet --strict -c SHA256SUMS 2>&1); then
            passed files "the $(grep -c . <<<"$listed") files SHA256SUMS lists match it, and it lists every file"
        else
            problems+=("$(grep -v '^sha256sum: WARNING' <<<"$said" | sed 's/: FAILED.*/ does not match SHA256SUMS/' | paste -sd ';' | sed 's/;/; /g')")
        fi
    fi
    [[ ${#problems[@]} -eq 0 ]] || failed files "$(printf '%s; ' "${problems[@]}" | sed 's/; $//')"
fi

# package: the digest BUILDINFO records.
package_sha=$(sha256sum -- "$release/kelvo.dat" | cut -d' ' -f1)
recorded_package=$(field kelvo.dat-sha256)
package_ok=false
if [[ $package_sha == "$recorded_package" ]]; then
    package_ok=true
    passed package "kelvo.dat is the package BUILDINFO names (SHA-256 $package_sha)"
else
    failed package "kelvo.dat is not the package BUILDINFO names: its SHA-256 is $package_sha, BUILDINFO's ${recorded_package:-(none)}"
fi

# source: a clone that brings only what branches and tags reach
# (--no-local), so that a commit no branch or tag holds is not found.
source_ok=false
if ! said=$(git clone -q --no-local --no-checkout -- "$source_dir" "$scratch/source" 2>&1); then
    failed source "$source_dir cannot be cloned: $(tail -n 1 <<<"$said")"
else
    holders=$( (git -C "$scratch/source" branch -r --contains "$commit" 2>/dev/null |
                    sed 's/^ *origin\//branch /' | grep -v -- '->' || true
                git -C "$scratch/source" tag --contains "$commit" 2>/dev/null | sed 's/^/tag /' || true) |
               paste -sd ',' | sed 's/,/, /g')
    if [[ -z $holders ]]; then
        failed source "commit $commit is on no branch or tag of $source_dir: it is not built"
    elif ! said=$(git -C "$scratch/source" checkout -q --detach "$commit" 2>&1); then
        failed source "commit $commit cannot be checked out: $(tail -n 1 <<<"$said")"
    else
        source_ok=true
        passed source "commit $commit, on $holders"
    fi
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

# The release's installer as it was before signing. An unsigned one has
# no signature to remove.
# Whether it is signed is told by its certificate table, which a signed
# file has and an unsigned one lacks.
released=$scratch/released.exe
header=$(od -An -tu4 -j 60 -N 4 -- "$exe" | tr -d ' ')
table_size=$(od -An -tu4 -j $((header + 24 + 96 + 4 * 8 + 4)) -N 4 -- "$exe" | tr -d ' ')
signed=false
[[ ${table_size:-0} -eq 0 ]] || signed=true
removed=true
if ! osslsigncode remove-signature -in "$exe" -out "$released" >/dev/null 2>&1; then
    removed=false
    cp -- "$exe" "$released"
fi

# installer: rebuilt from the commit, bound to a copy of kelvo.dat in the
# scratch folder (the release's own path may hold what CMake splits at).
if ! $source_ok; then
    failed installer "not rebuilt: the source commit was not taken"
elif ! $package_ok; then
    failed installer "not rebuilt: kelvo.dat is not the package it was built for (see package)"
else
    cp -- "$release/kelvo.dat" "$scratch/kelvo.dat"
    if ! said=$(cmake --preset win32 -S "$scratch/source" -B "$scratch/build" \
                    -DVELTRANE_RELEASE_PACKAGE="$scratch/kelvo.dat" 2>&1 &&
                cmake --build "$scratch/build" --target veltrane-setup -j "$(nproc)" 2>&1); then
        failed installer "the installer of commit $commit does not build here"
        sed 's/^/    /' <<<"$(tail -n 40 <<<"$said")"
    elif cmp -s -- "$scratch/build/veltrane-setup.exe" "$released"; then
        passed installer "veltrane-setup.exe$($removed && $signed && echo ", its signature removed,") is what commit $commit builds, bound to kelvo.dat"
    else
        rebuilt=$scratch/build/veltrane-setup.exe
        # Which parts of the file differ: each section that holds a
        # differing byte and the headers. The PE checksum, over the whole
        # file, changes with any of them, so it is told apart.
        sizes=("$(stat -c %s -- "$rebuilt")" "$(stat -c %s -- "$released")")
        sections=()
        while read -r index name size _ _ start _; do
            [[ $index =~ ^[0-9]+$ ]] && sections+=("$name $((16#$start)) $((16#$size))")
        done < <(i686-w64-mingw32-objdump -h -- "$rebuilt")
        header=$(od -An -tu4 -j 60 -N 4 -- "$rebuilt" | tr -d ' ')
        checksum=$((header + 24 + 64))
        part_of() {
            local offset=$1 section name start size
            for section in "${sections[@]}"; do
                read -r name start size <<<"$section"
                if (( offset >= start && offset < start + size )); then echo "$name"; return; fi
            done
            echo "the headers"
        }
        parts=() count=0 checksum_differs=false
        while read -r position _; do
            offset=$((position - 1))
            if (( offset >= checksum && offset < checksum + 4 )); then
                checksum_differs=true
                continue
            fi
            count=$((count + 1))
            part=$(part_of "$offset")
            [[ " ${parts[*]} " == *" $part "* ]] || parts+=("$part")
        done < <( (cmp -l -- "$rebuilt" "$released" 2>/dev/null || true) | head -n 4096)
        where=$(IFS=,; echo "${parts[*]}" | sed 's/,/, /g')
        if (( count == 1 )); then said="1 byte differs"; else said="$count bytes differ"; fi
        said+="${where:+, in $where}"
        ! $checksum_differs || said+="; the PE checksum, which covers the whole file, differs with them"
        [[ ${sizes[0]} == "${sizes[1]}" ]] || said+="; the sizes differ (${sizes[0]} bytes rebuilt, ${sizes[1]} released)"
        failed installer "veltrane-setup.exe$($removed && $signed && echo ", its signature removed,") is not what commit $commit builds: $said"
        for note in "${toolchain_notes[@]}"; do echo "    note: $note"; done
    fi
fi

# signature and extra data.
if ! $signed; then
    if [[ -n $ca || -n $signer ]]; then
        failed signature "the installer is not signed"
    else
        passed signature "none: the installer is not signed"
    fi
else
    osslsigncode extract-signature -pem -in "$exe" -out "$scratch/signature.pem" >/dev/null 2>&1 || true
    openssl pkcs7 -in "$scratch/signature.pem" -print_certs -out "$scratch/certs.pem" 2>/dev/null ||
        : >"$scratch/certs.pem"
    # Against the CA given; without one, against the certificates the
    # signature carries, which checks the signature but not whom it chains to.
    chain=${ca:-$scratch/certs.pem}
    verified=$(osslsigncode verify -in "$exe" -CAfile "$chain" -TSA-CAfile "$chain" 2>&1 || true)
    $removed || verified+=$'\n'"the signature cannot be removed: osslsigncode cannot read it"
    serial=$(sed -n '/^Signer.s certificate:/,/^$/s/^[[:space:]]*Serial : //p' <<<"$verified" | head -n 1)
    subject=$(sed -n '/^Signer.s certificate:/,/^$/s/^[[:space:]]*Subject: //p' <<<"$verified" | head -n 1)
    fingerprint=
    # The signer's certificate among those the signature carries, by serial.
    awk -v dir="$scratch" '/BEGIN CERTIFICATE/{n++} n{print > (dir "/cert-" n ".pem")}' "$scratch/certs.pem"
    for file in "$scratch"/cert-*.pem; do
        [[ -f $file ]] || continue
        this=$(openssl x509 -in "$file" -noout -serial 2>/dev/null | cut -d= -f2 | tr 'a-f' 'A-F')
        if [[ -n $serial && $this == "$(tr -d ':' <<<"$serial" | tr 'a-f' 'A-F')" ]]; then
            fingerprint=$(openssl x509 -in "$file" -noout -fingerprint -sha256 | cut -d= -f2)
        fi
    done
    stamp=$(sed -n 's/^[[:space:]]*Timestamp time: //p' <<<"$verified" | head -n 1)
    who="signed by ${subject:-(no subject)}, certificate SHA-256 ${fingerprint:-(not found)}"
    who+=", ${stamp:+timestamped $stamp}${stamp:-not timestamped}"
    if ! grep -q '^Signature verification: ok' <<<"$verified" ||
       [[ $(tail -n 1 <<<"$verified") != Succeeded ]]; then
        failed signature "osslsigncode does not verify it${ca:+ against $ca} ($who)"
        grep -iE 'failed|error|mismatch|cannot' <<<"$verified" | head -n 5 | sed 's/^/    /'
    elif [[ -n $stamp ]] && ! grep -q 'Timestamp Server Signature verification: ok' <<<"$verified"; then
        failed signature "its timestamp does not verify${ca:+ against $ca} ($who)"
    elif [[ -n $signer && $(tr -d ':' <<<"$fingerprint") != "$signer" ]]; then
        failed signature "$who, not the signer given ($signer)"
    elif [[ -z $ca ]]; then
        passed signature "$who; the chain was not checked (give --ca FILE)"
    else
        passed signature "$who, chained to $ca"
    fi
    if said=$(python3 - "$exe" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
header = struct.unpack_from("<I", data, 0x3C)[0]
magic = struct.unpack_from("<H", data, header + 24)[0]
directories = header + 24 + (112 if magic == 0x20B else 96)
offset, size = struct.unpack_from("<II", data, directories + 4 * 8)
length = struct.unpack_from("<I", data, offset)[0]
blob = data[offset + 8:offset + length]
# The DER length of the signature, a SEQUENCE.
if blob[1] & 0x80:
    count = blob[1] & 0x7F
    der = 2 + count + int.from_bytes(blob[2:2 + count], "big")
else:
    der = 2 + blob[1]
problems = []
if offset + size != len(data):
    problems.append("%d bytes follow the certificate table" % (len(data) - offset - size))
if length > size:
    problems.append("its entry claims %d bytes of a %d-byte table" % (length, size))
# After the signature, only its padding to 8 bytes, zeros.
tail = data[offset + 8 + der:offset + size]
if len(tail) >= 8:
    problems.append("the certificate table holds %d bytes past the signature and its "
                    "padding" % len(tail))
elif tail.strip(b"\0"):
    problems.append("the signature's padding is not zeros")
print("; ".join(problems))
sys.exit(1 if problems else 0)
PY
    ); then
        passed "extra data" "none: the certificate table holds the signature and its padding only"
    else
        failed "extra data" "${said:-the certificate table cannot be read}"
    fi
fi

for note in "${toolchain_notes[@]}"; do echo "note: $note"; done
if [[ ${#failed_checks[@]} -eq 0 ]]; then
    echo "verified: $release is the release of commit $commit, every check passed"
    exit 0
fi
echo "NOT VERIFIED: $release failed $(IFS=,; echo "${failed_checks[*]}" | sed 's/,/, /g')" >&2
exit 1
