#!/bin/bash
# Runs the host installer on the demo package in a scratch drive inside the
# build tree, answering on this terminal, and then its uninstaller. The drive is laid out as wineboot
# lays out a fresh prefix (no classic start menu or desktop under windows\),
# so the shortcuts go where a user's would. Nothing outside that folder is
# touched. Usage: run-demo.sh SETUP UNINSTALL MKPACKAGE DEMO_SOURCE SCRATCH
set -euo pipefail
setup=$1 uninstall=$2 mkpackage=$3 source=$4 scratch=$5

rm -rf "$scratch"
drive="$scratch/prefix/drive_c"
mkdir -p "$drive/Program Files" "$drive/windows" "$drive/setup" \
    "$drive/ProgramData/Microsoft/Windows/Start Menu/Programs" "$drive/users/Public/Desktop"
# The shortcuts are made from the game's folder: uninstaller.args holds
# mkpackage's options, one argument a line: the uninstaller, packed with the
# game, and the three shortcuts, the last the uninstaller's.
mapfile -t links < "$source/uninstaller.args"
"$mkpackage" --tree "$source/tree" "${links[@]}" "$drive/setup/kelvo.dat"

echo "Demo drive c: is $drive"
echo "The package lies in c:\\setup. Answer each question with y or n, and press"
echo "Enter to close each message."
echo
(cd "$drive/setup" && WINEPREFIX="$scratch/prefix" "$setup")
echo
echo "What the installer left on the scratch drive:"
(cd "$drive" && find "Program Files" ProgramData users windows -mindepth 1 | sort)
echo
echo "Now the uninstaller, as the start menu's uninstal.lnk would start it:"
echo "answer y to remove the game, n to keep it."
echo
(cd "$drive" && WINEPREFIX="$scratch/prefix" "$uninstall")
echo
echo "What is left of the game on the scratch drive:"
(cd "$drive" && find "Program Files" ProgramData users -mindepth 1 | sort)
