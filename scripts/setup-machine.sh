#!/bin/bash
# Installs what building and testing need, where it is missing: the host
# toolchain and GoogleTest, groff and man (the manual page's checks), the
# mingw-w64 cross compiler, Wine (32-bit, so
# the i386 architecture, and 64-bit for a WoW64 prefix), a private X server
# and xdotool for the Windows tests, xdpyinfo and xwininfo (x11-utils) and
# GLib's gio (libglib2.0-bin) for the manual's recipe that starts the game
# with no desktop, icoutils for checking resources,
# liblnk-utils (lnkinfo) for reading back the shortcut files mkpackage makes, and
# clang with the fuzzing runtime built for that same clang, and Debian's
# python3-pefile, which reads back the executable's version resource;
# OpenSSL's libcrypto for the host's SHA-256, GnuTLS for Wine's (its bcrypt
# hashes through it), and osslsigncode with openssl for signing a release
# (curl asks a timestamp server for a timestamp when the signing is checked),
# with SoftHSM, the PKCS#11 engine and pkcs11-tool for signing with a key
# held in a token.
# "setup-machine.sh host" installs only what the host build needs, and
# "setup-machine.sh demo" that and the cross compiler, for the demo's
# uninstaller.
# Needs root (or sudo) only when something is missing.
set -euo pipefail

packages=(cmake gcc g++ make python3 libgtest-dev libssl-dev groff-base man-db)
if [[ ${1:-all} != host ]]; then
    packages+=(g++-mingw-w64-i686 binutils-mingw-w64-i686)
fi
if [[ ${1:-all} != host && ${1:-all} != demo ]]; then
    packages+=(wine wine32:i386 wine64 xvfb xdotool x11-utils libglib2.0-bin icoutils liblnk-utils
               clang libclang-rt-dev python3-pefile python3-asn1crypto
               libgnutls30:i386 osslsigncode openssl curl
               softhsm2 libengine-pkcs11-openssl opensc)
fi

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$package")
done
what="everything"
[[ ${1:-all} != host ]] || what="the host build"
[[ ${1:-all} != demo ]] || what="the demo"
if [[ ${#missing[@]} -eq 0 ]]; then
    echo "setup-machine: all ${#packages[@]} packages $what needs are installed"
    exit 0
fi

echo "setup-machine: $(( ${#packages[@]} - ${#missing[@]} )) of the ${#packages[@]} packages $what needs are installed; installing ${missing[*]}"
as_root=()
if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "need root to install ${missing[*]}" >&2; exit 1; }
    as_root=(sudo)
fi
if [[ ${1:-all} != host ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${as_root[@]}" dpkg --add-architecture i386
fi
# Another apt-get on the machine holds the package manager's lock for a
# while, and leaves a package half-configured while its triggers run (man-db
# after nearly every install): wait for it rather than fail.
wait_for_lock=(-o DPkg::Lock::Timeout=600)
"${as_root[@]}" apt-get "${wait_for_lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get "${wait_for_lock[@]}" install -y -qq \
    --no-install-recommends "${missing[@]}" </dev/null
echo "setup-machine: installed ${missing[*]}"
