#!/bin/sh
# Makes a release folder: see make_release.py beside this script, which
# does the work in Debian's own Python.
exec /usr/bin/python3 -I "$(dirname "$0")/make_release.py" "$@"
