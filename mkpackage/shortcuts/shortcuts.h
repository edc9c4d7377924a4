// mkpackage/shortcuts/ holds the shortcut run: its options, its icons and the shortcut files made.
//
// What --tree's command line and steps use of the shortcut run
// (shortcut_options.cpp, the --link and --shortcut options;
// shortcut_icons.cpp, a --link's icon; shell_link.h, the files made).
#pragma once

#include <string>
#include <vector>

#include "mkpackage/tree/tree_items.h"

// One member of the shortcut run, as given on the command line: a ready-made
// file (--shortcut FILE), or a shortcut to make (--link NAME=TARGET, with
// its --arguments).
struct ShortcutSource {
    std::string path;  // --shortcut's file, or empty for --link
    std::string linkName, target, arguments, icon;
    bool hasArguments = false;
};

// The shortcut run: each --shortcut a regular file (a link to one is fine:
// it was named on purpose), each --link made from the tree, or, as a target
// or an icon named uninstal.exe, from the uninstaller --uninstaller packs
// (uninstaller; nullptr without it, and such a --link is refused). Only the
// first three are ever installed (the first two go on the desktop, all
// three in the start menu), so more than three are refused.
std::vector<Item> readShortcuts(const std::vector<ShortcutSource>& sources,
                                const std::vector<Item>& items, const Item* uninstaller);

// The warning a --link's icon draws, judged from the content of the file it
// is taken from (icon, shown as shown): empty for none. A document with no
// --icon draws none: the desktop shows it by the icon of its type.
std::string iconWarning(const Item& icon, const std::string& shown, bool iconGiven);
