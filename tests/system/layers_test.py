#!/usr/bin/env python3
"""The layers' includes: the platform is the ground floor and includes
nothing of the support library or the installer; the support library
includes nothing of the installer. Each include that goes up a layer is
named with its file and line."""

import os
import re
import sys

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^/"]+)/')
# Each layer, and the folders of the layers above it.
ABOVE = {"platform": ("support", "installer", "mkpackage"),
         "support": ("installer", "mkpackage")}


def main():
    found = []
    for layer, above in ABOVE.items():
        folder = os.path.join(SOURCE, layer)
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if match and match.group(1) in above:
                        found.append("%s/%s:%d: %s" % (layer, name, number, line.strip()))
    for line in found:
        print("FAIL up a layer:", line)
    print("%d includes go up a layer" % len(found))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
