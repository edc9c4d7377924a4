#!/bin/bash
# Signs the installer with the publisher's Authenticode certificate, using
# Debian's osslsigncode: a SHA-256 signature whose description is
# "Veltrane installer". The key is in a token or HSM, reached through its
# maker's PKCS#11 module (the only kind a public certificate is issued for
# today), or, for tests, in a file. --time fixes the signing time, so that
# the same inputs give the same signed bytes; --timestamp servers, tried in
# turn, countersign it, so that it still verifies once the certificate has
# expired. Each server has a bounded time to answer (--timestamp-timeout,
# 30 s), since a server that takes the connection and never answers would
# otherwise hold the signing for good: the file is signed first, then each
# server is asked in turn for its timestamp, until one gives it.
#
# The PIN or password is read once, from a file or standard input, never
# from the command line, and reaches each tool through a pipe: no copy of it
# is written anywhere. Nothing secret is printed.
#
# Before signing, everything signing needs is checked: the token answers and
# the PIN opens it (or the password opens the key file), the key is there,
# the certificate belongs to it, and the certificate is a publisher's
# code-signing one (the code-signing use, digital signatures allowed, not a
# CA's, unexpired). A problem is one line ("sign-installer: the PIN in
# pin.txt does not open the token of pkcs11:token=pub;object=signkey"), with
# the tool's own output indented after it. --check does only that, for a
# caller that wants to know before it builds anything.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/sign-installer.sh KEY-OPTIONS [OPTIONS] UNSIGNED.exe SIGNED.exe
       scripts/sign-installer.sh --check KEY-OPTIONS [OPTIONS]
A key in a token or HSM, through its PKCS#11 module:
  --pkcs11-module PATH     the token maker's PKCS#11 module (a .so file)
  --key URI                the private key, by its pkcs11: URI (RFC 7512)
  --cert FILE|URI          the certificate: a PEM file (with its chain), or a
                           pkcs11: URI of the certificate in the token
  --pin-file FILE          the token's PIN, from FILE, or "-" for standard input
A key in a file (for tests: public certificates are issued for tokens only):
  --pkcs12 FILE            the certificate, its chain and the key in one PKCS#12 file
  --cert FILE --key FILE   or a PEM certificate (with its chain) and a PEM private key
  --password-file FILE     the key's password, from FILE, or "-" for standard input
                           (none: the key has no password)
Either way:
  --timestamp URL          countersign with this RFC 3161 timestamp server; give it
                           more than once to name servers to try in turn
  --timestamp-timeout S    the seconds each timestamp server has to answer (30)
  --time SECONDS           sign at this Unix time instead of now
  --check                  only check the key, the PIN or password, the certificate,
                           and that a timestamp server answers a real request
  --help                   this text
Options may come before or after the two file names.
Exit status: 0 signed (or ready to sign), 1 failed, 2 a wrong command line.
USAGE
}

me=sign-installer
source "$(dirname "$0")/release-common.sh"

pkcs12= cert= key= module= secret_file= secret_option= check_only=false
timestamps=() extra=() names=() timestamp_timeout=30
while [[ $# -gt 0 ]]; do
    case $1 in
        --help|-h) usage; exit 0 ;;
        --check) check_only=true; shift ;;
        --pkcs12|--cert|--key|--password-file|--pin-file|--pkcs11-module|--timestamp|--time|--timestamp-timeout)
            [[ $# -ge 2 ]] || bad_usage "$1 needs a value"
            case $1 in
                --pkcs12) pkcs12=$2 ;;
                --cert) cert=$2 ;;
                --key) key=$2 ;;
                --pkcs11-module) module=$2 ;;
                --password-file|--pin-file)
                    [[ -z $secret_option || $secret_option == "$1" ]] ||
                        bad_usage "give --password-file for a key file, --pin-file for a token, not both"
                    secret_option=$1 secret_file=$2 ;;
                --timestamp) timestamps+=("$2") ;;
                --timestamp-timeout)
                    [[ $2 =~ ^[1-9][0-9]{0,3}$ ]] ||
                        bad_usage "--timestamp-timeout $2: give a whole number of seconds, 1 to 9999"
                    timestamp_timeout=$2 ;;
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
token=false
if [[ -n $module || $key == pkcs11:* ]]; then
    token=true
    [[ -n $module && $key == pkcs11:* ]] ||
        bad_usage "a key in a token needs --pkcs11-module PATH and --key 'pkcs11:...'"
    [[ -n $cert ]] || bad_usage "give the certificate with --cert FILE or --cert 'pkcs11:...'"
    [[ -z $pkcs12 ]] || bad_usage "give --pkcs12, or a key in a token, not both"
    [[ $secret_option != --password-file ]] || bad_usage "a token's PIN is given with --pin-file"
    [[ $key != *pin-value=* && $key != *pin-source=* ]] ||
        bad_usage "the PIN goes in --pin-file, not in the key's URI"
else
    [[ -n $pkcs12 || ( -n $cert && -n $key ) ]] ||
        bad_usage "give --pkcs11-module and --key 'pkcs11:...' with --cert, or --pkcs12 FILE, or --cert FILE and --key FILE"
    [[ -z $pkcs12 || ( -z $cert && -z $key ) ]] || bad_usage "give --pkcs12, or --cert and --key, not both"
    [[ $secret_option != --pin-file ]] || bad_usage "a key file's password is given with --password-file"
fi

scratch=$(mktemp -d)
partial=
finish() {
    [[ -z $partial ]] || rm -f -- "$partial" "$partial.stamped"
    rm -rf -- "$scratch"
}
trap finish EXIT
trap_signals

# The PIN or password, read once (standard input can be read only once),
# into this shell's memory; each tool gets it through a pipe, as
# /dev/fd/3, from `secret_pipe`.
secret=
if [[ $secret_file == - ]]; then
    secret=$(cat)
elif [[ -n $secret_file ]]; then
    [[ -f $secret_file && -r $secret_file ]] || fail "$secret_file: no such ${secret_option#--} file"
    secret=$(cat -- "$secret_file")
fi
secret_pipe() { printf '%s' "$secret"; }
# How the publisher gave it, for messages.
if [[ $secret_file == - ]]; then
    secret_named="on standard input"
else
    secret_named="in $secret_file"
fi

for file in "$pkcs12" "$module"; do
    [[ -z $file || ( -f $file && -r $file ) ]] || fail "$file: no such file"
done
[[ $cert == pkcs11:* || -z $cert || ( -f $cert && -r $cert ) ]] || fail "$cert: no such file"
[[ $token == true || -z $key || ( -f $key && -r $key ) ]] || fail "$key: no such file"

# The one line for a signing that got no timestamp, with each server's
# reason indented after it.
no_timestamp() {
    local urls=() line
    for line in "$@"; do urls+=("${line%%: *}"); done
    fail "no timestamp server answered in $timestamp_timeout s: $(IFS=,; echo "${urls[*]}" | sed 's/,/, /g'); the installer is not signed" \
        "$(printf '%s\n' "$@")"
}

# Asks one server for a timestamp of $scratch/probe.tsq, bounded in time;
# sets `reason` to why not when it gives none. curl runs as a step, so that
# it ends with this script.
ask_timestamp() {
    local status=0
    step curl --silent --show-error --fail --max-time "$timestamp_timeout" --proto =http,https \
        -H 'Content-Type: application/timestamp-query' --data-binary @"$scratch/probe.tsq" \
        -o "$scratch/probe.tsr" -- "$1" >"$scratch/curl.said" 2>&1 </dev/null || status=$?
    if [[ $status -eq 28 ]]; then
        reason="no answer in $timestamp_timeout s"
    elif [[ $status -ne 0 ]]; then
        reason=$(head -n 1 -- "$scratch/curl.said")
        reason=${reason#curl: }
        reason=${reason#(*) }
    elif ! openssl ts -reply -in "$scratch/probe.tsr" -text 2>/dev/null | grep -q '^Status: Granted'; then
        reason="its answer is not a timestamp granted"
        status=1
    fi
    return $status
}

# The key's public half, into $scratch/key-public.pem, which also shows that
# the key opens.
key_public=$scratch/key-public.pem
if $token; then
    [[ -n $secret_file ]] || fail "the token needs its PIN: give it with --pin-file"
    # The PIN reaches the engine through the URI's pin-source, before any
    # query part.
    path=${key%%\?*} query=${key:${#path}}
    if ! said=$(PKCS11_MODULE_PATH=$module OPENSSL_CONF=/dev/null openssl pkey -engine pkcs11 \
            -inform engine -in "$path;pin-source=/dev/fd/3$query" -pubout -out "$key_public" \
            3< <(secret_pipe) 2>&1); then
        said=$(grep -v '^Engine "pkcs11" set' <<<"$said" || true)
        case $said in
            *"Unable to load module"*) fail "the PKCS#11 module $module cannot be loaded" "$said" ;;
            *"No matching initialized token"*) fail "no token the module $module reaches matches $key" "$said" ;;
            *"Login failed"*) fail "the PIN $secret_named does not open the token of $key" "$said" ;;
            *) fail "no private key $key in the token" "$said" ;;
        esac
    fi
    key_file=$key
else
    passin=(-passin "pass:")
    [[ -z $secret_file ]] || passin=(-passin fd:3)
    no_open() {
        if [[ -z $secret_file ]]; then
            fail "$1 needs a password: give it with --password-file" "$2"
        fi
        fail "the password $secret_named does not open $1" "$2"
    }
    if [[ -n $pkcs12 ]]; then
        if ! said=$(openssl pkcs12 -in "$pkcs12" -noout "${passin[@]}" 3< <(secret_pipe) 2>&1); then
            no_open "$pkcs12" "$said"
        fi
        openssl pkcs12 -in "$pkcs12" -nocerts -nodes "${passin[@]}" 3< <(secret_pipe) 2>/dev/null |
            openssl pkey -pubout -out "$key_public"
        key_file=$pkcs12
    else
        if ! said=$(openssl pkey -in "$key" -pubout -out "$key_public" "${passin[@]}" \
                3< <(secret_pipe) 2>&1); then
            no_open "$key" "$said"
        fi
        key_file=$key
    fi
fi

# The certificate, into $scratch/certificate.pem: from the token by its
# URI's id, label and token label, from the PKCS#12 file, or from its file.
certificate=$scratch/certificate.pem
cert_named=${cert:-$pkcs12}
uri_field() {
    local field
    field=$(tr ';?' '\n\n' <<<"${1#pkcs11:}" | sed -n "s/^$2=//p" | head -n 1)
    printf '%b' "${field//%/\\x}"
}
if [[ $cert == pkcs11:* ]]; then
    selectors=(--type cert)
    [[ -z $(uri_field "$cert" token) ]] || selectors+=(--token-label "$(uri_field "$cert" token)")
    [[ -z $(uri_field "$cert" object) ]] || selectors+=(--label "$(uri_field "$cert" object)")
    id=$(uri_field "$cert" id | od -An -tx1 | tr -d ' \n')
    [[ -z $id ]] || selectors+=(--id "$id")
    if ! said=$(pkcs11-tool --module "$module" --read-object "${selectors[@]}" \
            --output-file "$scratch/certificate.der" 2>&1) ||
       ! openssl x509 -inform der -in "$scratch/certificate.der" -out "$certificate" 2>/dev/null; then
        fail "no certificate $cert in the token" "$said"
    fi
elif [[ -n $pkcs12 ]]; then
    openssl pkcs12 -in "$pkcs12" -nokeys -clcerts -passin fd:3 -out "$certificate" \
        3< <(secret_pipe) 2>/dev/null
else
    if ! said=$(openssl x509 -in "$cert" -out "$certificate" 2>&1); then
        fail "$cert holds no PEM certificate" "$said"
    fi
fi

# A publisher's code-signing certificate, unexpired, for this key.
extension() {
    openssl x509 -in "$certificate" -noout -ext "$1" 2>/dev/null | tail -n +2 | sed 's/^ *//' |
        paste -sd ' '
}
if ! openssl x509 -in "$certificate" -noout -checkend 0 >/dev/null 2>&1; then
    fail "the certificate in $cert_named has expired ($(openssl x509 -in "$certificate" -noout -enddate))"
fi
if [[ $(extension basicConstraints) == *"CA:TRUE"* ]]; then
    fail "the certificate in $cert_named is a CA's, not a publisher's: sign with the code-signing certificate it issued"
fi
usages=$(extension extendedKeyUsage)
if [[ $usages != *"Code Signing"* ]]; then
    fail "the certificate in $cert_named is not for code signing (it is for: ${usages:-no use named})"
fi
key_usage=$(extension keyUsage)
if [[ $key_usage != *"Digital Signature"* ]]; then
    fail "the certificate in $cert_named does not allow digital signatures (its key usage: ${key_usage:-none named})"
fi
if [[ $(openssl x509 -in "$certificate" -noout -pubkey) != $(cat -- "$key_public") ]]; then
    fail "the key $key_file does not belong to the certificate in $cert_named (their public keys differ)"
fi
# --check asks each timestamp server for a real RFC 3161 timestamp, of a
# few bytes, within the bound: those that answered, and why each other did
# not. A signing asks them again, in turn, for its own.
answered=() unanswered=()
if $check_only && [[ ${#timestamps[@]} -gt 0 ]]; then
    printf 'veltrane timestamp probe' >"$scratch/probe"
    openssl ts -query -data "$scratch/probe" -sha256 -cert -out "$scratch/probe.tsq" 2>/dev/null
    for url in "${timestamps[@]}"; do
        if ask_timestamp "$url"; then
            answered+=("$url")
        else
            unanswered+=("$url: $reason")
        fi
    done
    [[ ${#answered[@]} -gt 0 ]] || no_timestamp "${unanswered[@]}"
fi
if $check_only; then
    echo "ready to sign: $key_file opens, and the certificate in $cert_named is a code-signing certificate for it, valid until $(openssl x509 -in "$certificate" -noout -enddate | cut -d= -f2)${answered[*]:+; timestamp servers that answered: ${answered[*]}}"
    for line in "${unanswered[@]}"; do echo "    did not answer: $line"; done
    exit 0
fi

unsigned=${names[0]} signed=${names[1]}
[[ -f $unsigned ]] || fail "$unsigned: no such file"
if $token; then
    engine=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')/pkcs11.so
    key_options=(-pkcs11engine "$engine" -pkcs11module "$module" -key "$key" -readpass /dev/fd/3)
    if [[ $cert == pkcs11:* ]]; then
        key_options+=(-pkcs11cert "$cert")
    else
        key_options+=(-certs "$cert")
    fi
elif [[ -n $pkcs12 ]]; then
    key_options=(-pkcs12 "$pkcs12")
else
    key_options=(-certs "$cert" -key "$key")
fi
[[ $token == true || -z $secret_file ]] || key_options+=(-readpass /dev/fd/3)

# Written beside the target and renamed when whole: a failed or interrupted
# signing leaves no half-signed file under the release's name. Signed
# first without a timestamp; then each server is asked in turn, each under
# the bound (timeout), for the timestamp osslsigncode adds.
partial="$signed.partial"
rm -f -- "$partial" "$partial.stamped"
if ! step osslsigncode sign "${key_options[@]}" -h sha256 -n "Veltrane installer" \
        "${extra[@]}" -in "$unsigned" -out "$partial" >"$scratch/said" 2>&1 3< <(secret_pipe); then
    fail "osslsigncode could not sign $unsigned with $key_file" "$(grep -v -- '"-t" option' "$scratch/said")"
fi
if [[ ${#timestamps[@]} -gt 0 ]]; then
    reasons=()
    for url in "${timestamps[@]}"; do
        status=0
        step timeout --kill-after=5 "$timestamp_timeout" osslsigncode add -ts "$url" \
            -in "$partial" -out "$partial.stamped" >"$scratch/said" 2>&1 </dev/null || status=$?
        if [[ $status -eq 0 ]]; then
            mv -f -- "$partial.stamped" "$partial"
            reasons=()
            break
        fi
        rm -f -- "$partial.stamped"
        if [[ $status -eq 124 || $status -eq 137 ]]; then
            reasons+=("$url: no answer in $timestamp_timeout s")
        elif grep -q 'Connection refused' "$scratch/said"; then
            reasons+=("$url: connection refused")
        else
            reasons+=("$url: $(grep -m 1 -E 'HTTP failure|failed' "$scratch/said" || echo "no timestamp in its answer")")
        fi
    done
    [[ ${#reasons[@]} -eq 0 ]] || no_timestamp "${reasons[@]}"
fi
mv -f -- "$partial" "$signed"
partial=
echo "signed $signed"
