#!/bin/sh
# Makes a release folder: see make_release.py beside this script, which
# does the work in Debian's own Python.
# glibc opens the file TZ=/path or TZ=:path names as Python starts, before
# any check of the tool's own: a TZ that is a path is not kept.
case ${TZ-} in /*|:*|*..*) unset TZ ;; esac
exec /usr/bin/python3 -I "$(dirname "$0")/make_release.py" "$@"
