#!/bin/sh
# Signs the installer: see sign_installer.py beside this script, which does
# the work in Debian's own Python.
exec /usr/bin/python3 -I "$(dirname "$0")/sign_installer.py" "$@"
