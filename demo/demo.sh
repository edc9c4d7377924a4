#!/bin/bash
# Installs what the demo needs where it is missing, builds the Windows
# uninstaller the demo package carries and the host installer and
# uninstaller, and runs them on the demo package in a scratch drive inside
# the build tree (build/host/demo/), answering on this terminal.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-machine.sh demo
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target uninstal -j "$(nproc)"
cmake --preset host >/dev/null
cmake --build --preset host --target demo -j "$(nproc)"
