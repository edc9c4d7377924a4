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
include neither. mkpackage's folders stand on each other in one
line, each including only those below it (base, rules, tree, shortcuts,
writing, command, lowest first), so that no two include each other; of the
rest of the source mkpackage includes only the package record, the
uninstall list's lines, the file sizes and the host's extras. Each include
that breaks a rule is named with its file and line. Before the source is
read, the rules are run on a table of planted includes, each of which they
must pass or catch as the table says, and mkpackage's line is checked to
point down only."""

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


# mkpackage's folders, lowest first, each with the folders of mkpackage it
# may include besides its own (docs/layout.md): only folders below it.
MKPACKAGE_FOLDERS = {
    "mkpackage/base": (),
    "mkpackage/rules": ("mkpackage/base",),
    "mkpackage/tree": ("mkpackage/rules", "mkpackage/base"),
    "mkpackage/shortcuts": ("mkpackage/tree", "mkpackage/rules", "mkpackage/base"),
    "mkpackage/writing": ("mkpackage/shortcuts", "mkpackage/tree", "mkpackage/rules",
                          "mkpackage/base"),
    "mkpackage/command": ("mkpackage/writing", "mkpackage/shortcuts", "mkpackage/tree",
                          "mkpackage/rules", "mkpackage/base"),
}
# What mkpackage may include of the rest of the source.
MKPACKAGE_OUTSIDE = ("installer/package.h", "uninstaller/uninstall_list.h", "support/fileio.h",
                     "platform/host/host.h")

# Planted includes, as (file, include, whether the rules must catch it):
# one for each way an include can break them, and ones they must let by.
PLANTED = [
    ("platform/host/files.cpp", "support/messages.h", True),
    ("support/fileio.cpp", "installer/package.h", True),
    ("installer/extract.cpp", "uninstaller/uninstall_list.h", True),
    ("uninstaller/removal.cpp", "installer/installer.h", True),
    ("uninstaller/removal.cpp", "installer/folders.h", False),
    ("platform/windows/boxes.cpp", "platform/host/host.h", True),
    ("platform/host/prefix.cpp", "platform/host/paths.h", True),
    ("platform/host/paths.cpp", "platform/host/descriptors.h", False),
    ("mkpackage/base/messages.cpp", "mkpackage/rules/package_records.h", True),
    ("mkpackage/rules/package_rules.cpp", "mkpackage/writing/tree_plan.h", True),
    ("mkpackage/tree/tree_walk.cpp", "mkpackage/shortcuts/shortcuts.h", True),
    ("mkpackage/shortcuts/shortcut_options.cpp", "mkpackage/writing/contents.h", True),
    ("mkpackage/writing/tree_write.cpp", "mkpackage/command/modes.h", True),
    ("mkpackage/writing/tree_write.cpp", "mkpackage/tree_items.h", True),
    ("mkpackage/extra/helper.cpp", "mkpackage/base/messages.h", True),
    ("mkpackage/command/check_mode.cpp", "installer/installer.h", True),
    ("mkpackage/command/check_mode.cpp", "platform/windows/loading.h", True),
    ("mkpackage/command/tree_mode.cpp", "mkpackage/writing/tree_plan.h", False),
    ("mkpackage/writing/tree_write.cpp", "mkpackage/tree/tree_items.h", False),
    ("mkpackage/rules/name_table.cpp", "mkpackage/rules/name_table.h", False),
    ("mkpackage/rules/package_rules.cpp", "installer/package.h", False),
]


def mkpackage_breaks(relative, included):
    """Whether an include of a file of mkpackage breaks its folders' line."""
    folder = os.path.dirname(relative)
    if folder not in MKPACKAGE_FOLDERS:
        return True  # a file in no folder of the line
    if not included.startswith("mkpackage/"):
        return included not in MKPACKAGE_OUTSIDE
    below = os.path.dirname(included)
    return below != folder and below not in MKPACKAGE_FOLDERS[folder]


def breaks(relative, included):
    """Whether the file at relative (below the source) may not include
    included."""
    if relative.startswith("mkpackage/"):
        return mkpackage_breaks(relative, included)
    for folder, forbidden in FORBIDDEN.items():
        if relative.startswith(folder + "/") and included.startswith(forbidden):
            return True
    return included in BELOW.get(relative, ())


def rules_fail():
    """What is wrong with the rules themselves: a planted include they judge
    otherwise than the table says, or mkpackage's line pointing up."""
    wrong = []
    for relative, included, caught in PLANTED:
        if breaks(relative, included) != caught:
            wrong.append("%s including %s is %s" % (
                relative, included, "let by" if caught else "caught"))
    order = list(MKPACKAGE_FOLDERS)
    for place, folder in enumerate(order):
        for below in MKPACKAGE_FOLDERS[folder]:
            if below not in order[:place]:
                wrong.append("%s may include %s, which is not below it" % (folder, below))
    return wrong


def main():
    wrong = rules_fail()
    for line in wrong:
        print("FAIL in the rules:", line)
    if wrong:
        return 1
    found = []
    for top in list(FORBIDDEN) + ["mkpackage"]:
        for root, _, names in os.walk(os.path.join(SOURCE, top)):
            for name in sorted(names):
                path = os.path.join(root, name)
                relative = os.path.relpath(path, SOURCE).replace(os.sep, "/")
                for number, included, line in includes(path):
                    if breaks(relative, included):
                        found.append("%s:%d: %s" % (relative, number, line))
    for line in sorted(set(found)):
        print("FAIL against the layers:", line)
    print("%d includes break the layers" % len(set(found)))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
