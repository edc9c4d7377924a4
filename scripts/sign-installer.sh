#!/bin/bash
# Signs the installer with the publisher's Authenticode certificate, using
# Debian's osslsigncode: a SHA-256 signature whose description is
# "Veltrane installer". The key's password is read from a file or from
# standard input, never taken on the command line, and nothing secret is
# printed. A timestamp server is optional; --time fixes the signing time, so
# that the same inputs give the same signed bytes.
set -euo pipefail

usage() {
    cat >&2 <<'USAGE'
usage: scripts/sign-installer.sh KEY-OPTIONS [OPTIONS] UNSIGNED.exe SIGNED.exe
  --pkcs12 FILE            the certificate, its chain and the key in one PKCS#12 file
  --cert FILE --key FILE   or a PEM certificate (with its chain) and a PEM private key
  --password-file FILE     the key's password, from FILE, or "-" for standard input
                           (none: the key has no password)
  --timestamp URL          countersign with this RFC 3161 timestamp server
  --time SECONDS           sign at this Unix time instead of now
USAGE
    exit 2
}

key=() password=() extra=()
while [[ $# -gt 2 ]]; do
    case $1 in
        --pkcs12) key+=(-pkcs12 "$2"); shift 2 ;;
        --cert) key+=(-certs "$2"); shift 2 ;;
        --key) key+=(-key "$2"); shift 2 ;;
        --password-file) [[ $2 == - ]] && password=(-readpass /dev/stdin) || password=(-readpass "$2")
                         shift 2 ;;
        --timestamp) extra+=(-ts "$2"); shift 2 ;;
        --time) extra+=(-time "$2"); shift 2 ;;
        *) usage ;;
    esac
done
[[ $# -eq 2 && ${#key[@]} -gt 0 ]] || usage
unsigned=$1 signed=$2

# Written beside the target and renamed when whole: a failed signing leaves
# no half-signed file under the release's name.
partial="$signed.partial"
trap 'rm -f "$partial"' EXIT
rm -f "$partial"
osslsigncode sign "${key[@]}" "${password[@]}" -h sha256 -n "Veltrane installer" \
    "${extra[@]}" -in "$unsigned" -out "$partial" >/dev/null
mv -f "$partial" "$signed"
echo "signed $signed"
