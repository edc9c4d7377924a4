#!/bin/sh
# Checks a release folder: see verify_release.py beside this script, which
# does the work in Debian's own Python (names compared exactly, no link
# followed, no FIFO waited on, nothing printed raw).
exec /usr/bin/python3 -I "$(dirname "$0")/verify_release.py" "$@"
