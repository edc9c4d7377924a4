#!/bin/bash
# Installs what the host build needs where it is missing, builds the host
# installer and runs it on the bundled demo package in a scratch drive
# inside the build tree (build/host/demo/), answering on this terminal.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-machine.sh host
cmake --preset host >/dev/null
cmake --build --preset host --target demo -j "$(nproc)"
