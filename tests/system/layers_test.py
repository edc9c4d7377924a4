#!/usr/bin/env python3
"""The layers' includes: the platform is the ground floor and includes
nothing of the support library or either program; the support library
includes nothing of the programs; the installer nothing of the uninstaller,
and the uninstaller of the installer only the package record and the
folders both programs share. Inside the platform, the Windows side
(platform/windows/) and the Linux host (platform/host/) include nothing of
each other, and on the host the calls go one way: the path mapping
(paths.cpp) uses the descriptors, which use the prefix, and neither
includes what is above it; the package image and the rule on writers
include neither. Each include that breaks a rule is named with
its file and line."""

import os
import re
import sys

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# Each folder, and the includes it may not have (by the start of their path).
FORBIDDEN = {
    "platform": ("support/", "installer/", "uninstaller/", "mkpackage/"),
    "support": ("installer/", "uninstaller/", "mkpackage/"),
    "installer": ("uninstaller/", "mkpackage/"),
    "uninstaller": ("mkpackage/", "installer/installer.h", "installer/release.h"),
    "platform/windows": ("platform/host/",),
    "platform/host": ("platform/windows/",),
}
# Files of the host that sit below others, and the headers above them.
BELOW = {
    "platform/host/prefix.cpp": ("platform/host/descriptors.h", "platform/host/paths.h"),
    "platform/host/prefix.h": ("platform/host/descriptors.h", "platform/host/paths.h"),
    "platform/host/descriptors.cpp": ("platform/host/paths.h",),
    "platform/host/descriptors.h": ("platform/host/paths.h",),
    "platform/host/walk.cpp": ("platform/host/descriptors.h", "platform/host/paths.h"),
    "platform/host/walk.h": ("platform/host/descriptors.h", "platform/host/paths.h"),
    # The package image reads through platformOpenFile, and the rule on
    # writers looks at an open file only: neither walks the drive itself.
    "platform/host/image.cpp": ("platform/host/descriptors.h", "platform/host/paths.h"),
    "platform/host/writers.cpp": ("platform/host/descriptors.h", "platform/host/paths.h"),
    "platform/host/writers.h": ("platform/host/descriptors.h", "platform/host/paths.h"),
}


def includes(path):
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1), line.strip()


def main():
    found = []
    for folder, forbidden in FORBIDDEN.items():
        for root, _, names in os.walk(os.path.join(SOURCE, folder)):
            for name in sorted(names):
                path = os.path.join(root, name)
                relative = os.path.relpath(path, SOURCE)
                below = BELOW.get(relative, ())
                for number, included, line in includes(path):
                    if included.startswith(forbidden) or included in below:
                        found.append("%s:%d: %s" % (relative, number, line))
    for line in sorted(set(found)):
        print("FAIL against the layers:", line)
    print("%d includes break the layers" % len(set(found)))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
