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
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "installer/package.h"
#include "mkpackage/base/messages.h"
#include "mkpackage/command/modes.h"
#include "mkpackage/rules/package_records.h"
#include "mkpackage/rules/package_rules.h"
#include "mkpackage/shortcuts/shortcuts.h"
#include "mkpackage/tree/exclude_patterns.h"
#include "mkpackage/tree/tree_items.h"
#include "mkpackage/writing/contents.h"
#include "mkpackage/writing/tree_plan.h"
#include "platform/host/host.h"
#include "uninstaller/uninstall_list.h"

namespace {

// Files whose sizes alone put the package over the limit, whatever they
// share: files of different sizes never share content. Checked before any
// content is read, so that a huge tree fails at once.
bool surelyTooLarge(const std::vector<Item>& items, uint64_t* least) {
    std::set<uint64_t> sizes;
    for (const Item& item : items) {
        if (!item.folder) sizes.insert(item.size);
    }
    *least = (items.size() + 1) * sizeof(PackageEntry);
    for (uint64_t size : sizes) *least += size;
    return *least > kLargestPackage;
}

// A package over the limit, told of its largest file, with the next
// largest and how far over the limit it is: leaving out or shrinking those
// is the fix. atLeast: the size counts each size of file once, as the most
// sharing could make it.
void tooLarge(const TreeOptions& options, const std::vector<Item>& items, uint64_t size,
              bool atLeast) {
    std::vector<const Item*> largest;
    for (const Item& item : items) {
        if (!item.folder && item.part == Item::Part::game) largest.push_back(&item);
    }
    size_t shown = std::min<size_t>(3, largest.size());
    std::partial_sort(largest.begin(), largest.begin() + shown, largest.end(),
                      [](const Item* a, const Item* b) {
                          return a->size != b->size ? a->size > b->size : a->name < b->name;
                      });
    std::string text = std::string("the package would be ") + (atLeast ? "at least " : "") +
                       std::to_string(size) + " bytes, " +
                       std::to_string(size - kLargestPackage) + " over the " +
                       std::to_string(kLargestPackage) + " the installer can load";
    if (shown == 0) {
        problem(options.out, text + ": give fewer files");
        return;
    }
    text += "; this file is the largest, " + std::to_string(largest[0]->size) + " bytes";
    for (size_t i = 1; i < shown; ++i) {
        text += std::string(i == 1 ? ", then " : ", ") + hostPathOf(*largest[i]) + " (" +
                std::to_string(largest[i]->size) + " bytes)";
    }
    problem(hostPathOf(*largest[0]), text + ": leave files out with --exclude, or make them "
                                            "smaller");
}

// The package as laid out, before a byte is written: the installer must
// find its shortcut run where --tree put it, after the tree's entries
// (treeEntries of them), and the rule book must find nothing, not even a
// warning, for the package to install exactly the tree. Each finding is
// told of the host path its entry came from.
//
// The rules read the table only, so they are given the table and its
// terminator, with the size the whole package will have.
void checkLaidOut(const std::string& table, uint64_t packageSize,
                  const std::vector<const Item*>& sources, size_t treeEntries,
                  const std::string& out) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(table.data());
    bool accepted = false;
    std::vector<Finding> findings =
        packageFindings(bytes, static_cast<int64_t>(packageSize), &accepted);
    if (accepted) {
        int run = findShortcutEntry(bytes);
        if (run >= 0 && static_cast<size_t>(run) < treeEntries) {
            problem(hostPathOf(*sources[run]),
                    std::string("named like the first shortcut, so the installer would take "
                                "it and the entries after it for the shortcut run; shortcuts "
                                "are given with --shortcut or --link, from outside ") +
                        "the folder");
            return;
        }
        if (run != static_cast<int>(treeEntries) && sources.size() > treeEntries) {
            problem(hostPathOf(*sources[treeEntries]),
                    std::string("the first shortcut must be named ") + kShortcutEntryName);
            return;
        }
    }
    for (const Finding& finding : findings) {
        auto pathOf = [&](int entry) {
            return entry >= 0 && static_cast<size_t>(entry) < sources.size()
                       ? hostPathOf(*sources[entry])
                       : out;
        };
        std::string text = finding.what;
        if (finding.other >= 0) text += pathOf(finding.other) + finding.whatAfter;
        problem(pathOf(finding.entry), text);
    }
}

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

// The records, with each content placed: until they are written, right
// after the table (the rules read names and flags, not places); found
// first, where each distinct one goes, the uninstaller's after them.
void placeRecords(size_t treeEntries, const std::vector<size_t>& sameAs, TablePlan* plan) {
    std::vector<uint64_t> offsetOf(plan->withContent.size(), plan->tableSize);
    plan->records.reserve(plan->sources.size());
    size_t content = 0;
    for (size_t i = 0; i < plan->sources.size(); ++i) {
        const Item& item = *plan->sources[i];
        PackageRecord record;
        record.name = item.name;
        record.flags = recordFlags(item, i, treeEntries);
        if (item.part != Item::Part::game) {
            int& index = item.part == Item::Part::uninstaller ? plan->programRecord
                                                              : plan->listRecord;
            index = static_cast<int>(i);
            record.offset = static_cast<uint32_t>(plan->tableSize);
            record.size = static_cast<uint32_t>(item.part == Item::Part::uninstaller
                                                    ? item.size
                                                    : plan->listSize);
        } else if (!item.folder) {
            size_t here = content++;
            if (plan->sharedFirst && sameAs[here] == here) {
                offsetOf[here] = plan->end;
                plan->pieces.push_back(&item);
                plan->end += item.size;
            }
            // Only a package within the limit is written, so these fit.
            record.offset = static_cast<uint32_t>(offsetOf[plan->sharedFirst ? sameAs[here]
                                                                            : here]);
            record.size = static_cast<uint32_t>(item.size);
        }
        plan->records.push_back(record);
    }
    if (plan->sharedFirst) plan->end = placeUninstaller(plan, plan->end);
}

TablePlan planTable(const TreeOptions& options, const std::vector<Item>& items,
                    const std::vector<Item>& shortcuts) {
    TablePlan plan;
    plan.sources.reserve(items.size() + shortcuts.size());
    for (const Item& item : items) plan.sources.push_back(&item);
    for (const Item& item : shortcuts) plan.sources.push_back(&item);
    plan.tableSize = (plan.sources.size() + 1) * sizeof(PackageEntry);
    sizeUninstallList(items.size(), &plan);
    uint64_t unshared = plan.tableSize + plan.listSize;
    for (const Item* item : plan.sources) {
        if (item->folder) continue;
        unshared += item->size;
        if (item->part == Item::Part::game) plan.withContent.push_back(item);
    }
    plan.sharedFirst = unshared > kLargestPackage;
    plan.end = plan.sharedFirst ? plan.tableSize : unshared;
    if (!problems.empty()) return plan;
    std::vector<size_t> sameAs;
    if (plan.sharedFirst) findSameContents(plan.withContent, &sameAs);
    if (!problems.empty()) return plan;
    placeRecords(items.size(), sameAs, &plan);
    if (plan.end > kLargestPackage) {
        tooLarge(options, items, plan.end, false);
        return plan;
    }
    plan.table = layOutPackage(plan.records, {});
    checkLaidOut(plan.table, plan.end, plan.sources, items.size(), options.out);
    return plan;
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
