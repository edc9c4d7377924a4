// mkpackage --tree: a package made from a folder, sure to install.
//
//   mkpackage --tree GAME [--exclude PATTERN]... [--uninstaller] {--shortcut FILE |
//             --link NAME.lnk=TARGET [--arguments ARGS] [--icon FILE]}... OUT
//
// The shortcut run is given in order, exactly three members, each either
// a ready-made shortcut file (--shortcut FILE) or one made here (--link):
// NAME.lnk opens TARGET, a file of GAME ("veltrane.exe", "docs/readme.txt"
// or "docs\\readme.txt"), at C:\\Program Files\\Veltrane\\TARGET, started in
// its folder, with its first icon and NAME as its description; --arguments
// after it gives the command line passed to TARGET (in code page 1252, at
// most 1023 characters), and --icon another file of GAME whose first icon
// the shortcut shows (for a target with none, such as a text file).
// --exclude leaves out what a shell pattern matches (tree_walk.cpp).
//
// Every folder under GAME becomes a folder entry (flags 1) and every regular
// file a file entry (flags 2), named by its path below GAME with
// backslashes, in code page 1252. Entries are in byte order of their names,
// so parents come before children and the same tree always gives the same
// bytes. The shortcuts follow, in the order given, with flags 0: the
// shortcut run, whose first member must be named kelvo320.lnk. Files with identical
// bytes share one content range. --uninstaller adds two files at the top,
// in their places in the name order: the uninstaller uninstal.exe and the
// list of what the install writes, uninstal.lst (tree_uninstaller.cpp).
//
// Everything is checked before anything is written, and every problem is
// printed, one line each, as "mkpackage: PATH: what is wrong"; then the exit
// status is 1 and OUT is left as it was. Warnings ("mkpackage: PATH:
// warning: ...") do not stop the package; a package written is told in one
// line on standard output: its entries, bytes and where the shortcuts go.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "installer/package.h"
#include "mkpackage/base/messages.h"
#include "mkpackage/command/modes.h"
#include "mkpackage/shortcuts/shortcuts.h"
#include "mkpackage/tree/exclude_patterns.h"
#include "mkpackage/tree/tree_items.h"
#include "mkpackage/writing/tree_plan.h"
#include "platform/host/host.h"
#include "uninstaller/uninstall_list.h"

namespace {

// The line a written package is told in: what it holds, where the
// shortcuts go, and whether it carries the uninstaller.
std::string summary(const TreeOptions& options, const std::vector<Item>& items,
                    const std::vector<Item>& shortcuts, size_t bytes) {
    size_t folders = 0;
    for (const Item& item : items) folders += item.folder ? 1 : 0;
    auto names = [&](int count) {
        std::string list;
        for (int i = 0; i < count; ++i) list += (i ? ", " : "") + utf8From1252(
            shortcuts[i].name.data(), shortcuts[i].name.size());
        return list;
    };
    return "wrote " + shownPath(options.out) + ": " + std::to_string(items.size() + shortcuts.size()) +
           " entries (" + std::to_string(folders) + " folders, " +
           std::to_string(items.size() - folders) + " files, " +
           std::to_string(shortcuts.size()) + " shortcuts), " + std::to_string(bytes) +
           " bytes; on the desktop: " + names(kDesktopShortcuts) + "; in the start menu: " +
           names(kStartMenuShortcuts) +
           (options.uninstaller ? std::string("; with the uninstaller ") + kUninstallerName +
                                      " and its list " + kUninstallListName
                                : "");
}

// The walk: the game's folder opened once, everything in it reached from
// that descriptor (tree_walk.cpp), the items in byte order of their entry
// names, so that parents come first and one tree always gives one package.
// A missing or unreadable game folder is the one thing to say: every --link
// would otherwise add that its target is not in the tree.
std::vector<Item> walkGame(const TreeOptions& options) {
    std::string unopened;
    if (!openGameFolder(options.tree, &unopened)) die(options.tree + ": " + unopened);
    std::vector<Item> items;
    walk(0, "", "", &items);
    for (const auto& told : unmatchedPatterns(options.tree)) warning(told.first, told.second);
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.name < b.name; });
    return items;
}

// The rules on what was found and given, before anything is laid out:
// where OUT lies, the shortcut run (read or made here, shortcut_options.cpp)
// and the uninstaller's, names that are one on Windows, and sizes over the
// limit. Returns the
// shortcut run; every problem is noted.
std::vector<Item> checkFound(const TreeOptions& options, const std::vector<Item>& items) {
    // A package written into the tree would be packed into the next one.
    if (liesInside(options.out, options.tree)) {
        problem(options.out, "lies inside " + options.tree + ", so the next package made from "
                             "it would hold this one");
    }
    if (options.shortcuts.size() < static_cast<size_t>(kShortcutRunLength)) {
        problem(options.out, std::to_string(options.shortcuts.size()) + " shortcuts given: "
                             "three --link or --shortcut are needed, the first named " +
                             kShortcutEntryName + " (the first two go on the desktop, all "
                             "three in the start menu)");
    }
    checkOneNameEach(items);
    std::vector<Item> shortcuts = readShortcuts(
        options.shortcuts, items, options.uninstaller ? uninstallerOf(items) : nullptr);
    checkUninstallerShortcut(options);
    uint64_t least = 0;
    if (surelyTooLarge(items, &least)) tooLarge(options, items, least, true);
    for (Item& item : shortcuts) {
        item.size = item.content.size();
        item.inMemory = true;
    }
    return shortcuts;
}

// Every problem, sorted by path, then false; or every warning, and true.
bool reportFound() {
    if (!problems.empty()) {
        std::stable_sort(problems.begin(), problems.end());
        for (const auto& found : problems) {
            std::fprintf(stderr, "mkpackage: %s: %s\n", shownPath(found.first).c_str(),
                         shownPath(found.second).c_str());
        }
        return false;
    }
    std::stable_sort(warnings.begin(), warnings.end());
    for (const auto& found : warnings) {
        std::fprintf(stderr, "mkpackage: %s: warning: %s\n", shownPath(found.first).c_str(),
                     shownPath(found.second).c_str());
    }
    return true;
}

}  // namespace

// The steps, top to bottom: the options, the walk, the rules on what was
// found, the plan of the table (with the rules on it), the report, the write.
int makePackageFromTree(int argc, char** argv) {
    TreeOptions options = readTreeOptions(argc, argv);
    std::vector<Item> items = walkGame(options);
    addUninstaller(options, &items);
    std::vector<Item> shortcuts = checkFound(options, items);
    TablePlan plan = planTable(options, items, shortcuts);
    if (!reportFound()) return 1;
    writePackage(options, &plan);
    std::printf("%s\n", summary(options, items, shortcuts, plan.end).c_str());
    return 0;
}
