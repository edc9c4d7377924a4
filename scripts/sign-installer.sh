#!/bin/sh
# Signs the installer: see sign_installer.py beside this script, which does
# the work in Debian's own Python.
# glibc opens the file TZ=/path or TZ=:path names as Python starts, before
# any check of the tool's own: a TZ that is a path is not kept, nor are the
# variables that send glibc elsewhere for zones, locales, character sets,
# messages and host names. (The loader's own, LD_PRELOAD and the like, have
# acted on this shell already: no script can keep them out.)
case ${TZ-} in /*|:*|*..*) unset TZ ;; esac
unset TZDIR LOCPATH GCONV_PATH NLSPATH HOSTALIASES RES_OPTIONS LOCALDOMAIN
exec /usr/bin/python3 -I "$(dirname "$0")/sign_installer.py" "$@"
