#!/bin/bash
# Signs the installer with the publisher's Authenticode certificate, using
# Debian's osslsigncode: a SHA-256 signature whose description is
# "Veltrane installer". The key's password is read from a file or from
# standard input, never taken on the command line, and nothing secret is
# printed. A timestamp server is optional; --time fixes the signing time, so
# that the same inputs give the same signed bytes.
#
# Before signing, the key is opened with the password given and the
# certificate checked: unexpired, and for code signing. A problem is told
# in one line ("sign-installer: the password in pass.txt does not open
# publisher.p12"), with the tool's own output after it. --check does only
# that, for a caller that wants to know before it builds anything.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/sign-installer.sh KEY-OPTIONS [OPTIONS] UNSIGNED.exe SIGNED.exe
       scripts/sign-installer.sh --check KEY-OPTIONS [OPTIONS]
  --pkcs12 FILE            the certificate, its chain and the key in one PKCS#12 file
  --cert FILE --key FILE   or a PEM certificate (with its chain) and a PEM private key
  --password-file FILE     the key's password, from FILE, or "-" for standard input
                           (none: the key has no password)
  --timestamp URL          countersign with this RFC 3161 timestamp server
  --time SECONDS           sign at this Unix time instead of now
  --check                  only open the key and check the certificate
  --help                   this text
Options may come before or after the two file names.
USAGE
}

me=sign-installer
source "$(dirname "$0")/release-common.sh"

pkcs12= cert= key= password_file= check_only=false extra=() names=()
while [[ $# -gt 0 ]]; do
    case $1 in
        --help|-h) usage; exit 0 ;;
        --check) check_only=true; shift ;;
        --pkcs12|--cert|--key|--password-file|--timestamp|--time)
            [[ $# -ge 2 ]] || bad_usage "$1 needs a value"
            case $1 in
                --pkcs12) pkcs12=$2 ;;
                --cert) cert=$2 ;;
                --key) key=$2 ;;
                --password-file) password_file=$2 ;;
                --timestamp) extra+=(-ts "$2") ;;
                --time) extra+=(-time "$2") ;;
            esac
            shift 2 ;;
        --) shift; names+=("$@"); break ;;
        -?*) bad_usage "unknown option $1" ;;
        *) names+=("$1"); shift ;;
    esac
done
if $check_only; then
    [[ ${#names[@]} -eq 0 ]] || bad_usage "--check takes no file names"
else
    [[ ${#names[@]} -eq 2 ]] || bad_usage "give UNSIGNED.exe and SIGNED.exe (got ${#names[@]} names)"
fi
[[ -n $pkcs12 || ( -n $cert && -n $key ) ]] || bad_usage "give --pkcs12 FILE, or --cert FILE and --key FILE"
[[ -z $pkcs12 || ( -z $cert && -z $key ) ]] || bad_usage "give --pkcs12, or --cert and --key, not both"

scratch=$(mktemp -d)
partial=
finish() {
    [[ -z $partial ]] || rm -f -- "$partial"
    rm -rf -- "$scratch"
}
trap finish EXIT
trap_signals

# The password, read once (standard input can be read only once), into a
# file only this user can read; "none" when no password was given.
password=$scratch/password
if [[ -z $password_file ]]; then
    password=
elif [[ $password_file == - ]]; then
    (umask 077 && cat >"$password")
else
    [[ -f $password_file && -r $password_file ]] || fail "$password_file: no such password file"
    (umask 077 && cat -- "$password_file" >"$password")
fi
passin=(-passin "pass:")
[[ -z $password ]] || passin=(-passin "file:$password")
# What to say when the key does not open.
no_open() {
    if [[ -z $password ]]; then
        fail "$1 needs a password: give it with --password-file" "$2"
    elif [[ $password_file == - ]]; then
        fail "the password on standard input does not open $1" "$2"
    fi
    fail "the password in $password_file does not open $1" "$2"
}

# The key opens with the password, and the certificate is for code signing
# and unexpired. The signer's certificate is the one that goes with the key.
for file in "$pkcs12" "$cert" "$key"; do
    [[ -z $file || ( -f $file && -r $file ) ]] || fail "$file: no such file"
done
certificate=$scratch/certificate.pem
if [[ -n $pkcs12 ]]; then
    if ! said=$(openssl pkcs12 -in "$pkcs12" -noout "${passin[@]}" 2>&1); then
        no_open "$pkcs12" "$said"
    fi
    openssl pkcs12 -in "$pkcs12" -nokeys -clcerts "${passin[@]}" -out "$certificate" 2>/dev/null
    key_file=$pkcs12
else
    if ! said=$(openssl pkey -in "$key" -noout "${passin[@]}" 2>&1); then
        no_open "$key" "$said"
    fi
    if ! said=$(openssl x509 -in "$cert" -out "$certificate" 2>&1); then
        fail "$cert holds no PEM certificate" "$said"
    fi
    key_file=$key
fi
if ! openssl x509 -in "$certificate" -noout -checkend 0 >/dev/null 2>&1; then
    fail "the certificate in ${cert:-$pkcs12} has expired ($(openssl x509 -in "$certificate" -noout -enddate))"
fi
# No extended key usage at all allows every use; one that lists uses must
# list code signing.
usages=$(openssl x509 -in "$certificate" -noout -ext extendedKeyUsage 2>/dev/null | tail -n +2)
if [[ -n $usages && $usages != *"Code Signing"* ]]; then
    fail "the certificate in ${cert:-$pkcs12} is not for code signing (it is for:$usages)"
fi
$check_only && exit 0

unsigned=${names[0]} signed=${names[1]}
[[ -f $unsigned ]] || fail "$unsigned: no such file"
key_options=(-pkcs12 "$pkcs12")
[[ -n $pkcs12 ]] || key_options=(-certs "$cert" -key "$key")
[[ -z $password ]] || key_options+=(-readpass "$password")

# Written beside the target and renamed when whole: a failed or interrupted
# signing leaves no half-signed file under the release's name.
partial="$signed.partial"
rm -f -- "$partial"
if ! step osslsigncode sign "${key_options[@]}" -h sha256 -n "Veltrane installer" \
        "${extra[@]}" -in "$unsigned" -out "$partial" >"$scratch/said" 2>&1; then
    fail "osslsigncode could not sign $unsigned with $key_file" "$(cat "$scratch/said")"
fi
mv -f -- "$partial" "$signed"
partial=
echo "signed $signed"
