// mkpackage/writing/ holds laying out and writing a package: the plan, the contents, the write.
//
// What --tree's steps hand each other (tree_mode.cpp, the steps;
// tree_options.cpp, the command line; tree_table.cpp, the plan;
// package_size.cpp, the limit; tree_uninstaller.cpp, the uninstaller's two
// files; tree_write.cpp, the write): the options asked for and the package
// as planned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "installer/package.h"
#include "mkpackage/rules/package_records.h"
#include "mkpackage/shortcuts/shortcuts.h"
#include "mkpackage/tree/tree_items.h"

// What a packager asked for, read from the command line in one pass: the
// game's folder, the package to write, the shortcut run as given and
// whether to pack the uninstaller; the --exclude patterns go to the walk
// (excludePatterns); readTreeOptions (modes.h) reads it.
struct TreeOptions {
    std::string tree, out;
    std::vector<ShortcutSource> shortcuts;
    bool uninstaller = false;
};

// The plan of the package: its records in order (the tree's entries, the
// uninstaller's among them, then the shortcut run), the item each is made
// from, the contents, and the table laid out.
//
// Two ways of placing the contents. Mostly their places are found as the
// package is written (writeContents), each file read once, and the table
// is written last, at the start. Only a package that would be over the
// limit unless some contents were shared has them found first
// (findSameContents, which reads every file one more time): whether it can
// be made at all must be known before anything is written. Either way the
// uninstaller's two files come after every other content, the list last.
struct TablePlan {
    std::vector<const Item*> sources;      // sources[i] is the item record i is made from
    std::vector<const Item*> withContent;  // the sources that are game files or shortcuts
    std::vector<PackageRecord> records;
    std::string table;                     // laid out, with its terminator
    uint64_t tableSize = 0;
    uint64_t end = 0;                      // the package's size, as far as known
    bool sharedFirst = false;
    std::vector<const Item*> pieces;       // found first: the distinct contents, in order
    int programRecord = -1, listRecord = -1;  // the uninstaller's, or -1
    uint64_t listSize = 0;                 // the uninstall list's, known before its bytes
};

// The flags of record `index`, made from item: the tree's entries (the
// first treeEntries) make their folder or write their file, the shortcut
// run's have none.
inline uint32_t recordFlags(const Item& item, size_t index, size_t treeEntries) {
    return index >= treeEntries ? 0 : item.folder ? kEntryMakeDirectory : kEntryWriteFile;
}

// The plan of the package from the tree's items and the shortcut run
// (tree_table.cpp): the records in order, the contents placed (found alike
// first when only sharing keeps the package within the limit), the table
// laid out and held to the rule book. Every problem is noted.
TablePlan planTable(const TreeOptions& options, const std::vector<Item>& items,
                    const std::vector<Item>& shortcuts);

// Files whose sizes alone put the package over the limit, whatever they
// share: files of different sizes never share content. Checked before any
// content is read, so that a huge tree fails at once.
bool surelyTooLarge(const std::vector<Item>& items, uint64_t* least);

// A package over the limit, told of its largest file, with the next
// largest and how far over the limit it is: leaving out or shrinking those
// is the fix. atLeast: the size counts each size of file once, as the most
// sharing could make it.
void tooLarge(const TreeOptions& options, const std::vector<Item>& items, uint64_t size,
              bool atLeast);

// Writes the package as planned to OUT (atomically); a failure ends the run.
void writePackage(const TreeOptions& options, TablePlan* plan);

// The names the install folder keeps for the uninstaller: an item of the
// tree named uninstal.exe or uninstal.lst in any letter case is refused,
// and left out. With --uninstaller, the uninstaller found (where this
// mkpackage was installed, or built) and read, and both files added to
// *items in their places in the name order.
void addUninstaller(const TreeOptions& options, std::vector<Item>* items);

// The uninstaller's program among the items, or nullptr.
const Item* uninstallerOf(const std::vector<Item>& items);

// With --uninstaller, one of the three --link shortcuts must open it: the
// start menu is where a player looks for it.
void checkUninstallerShortcut(const TreeOptions& options);

// The uninstall list's length, from the records' names, flags and sizes
// (its bytes wait for the contents' digests), into plan->listSize.
void sizeUninstallList(size_t treeEntries, TablePlan* plan);

// Places the uninstaller's two records from offset at on; returns the end.
uint64_t placeUninstaller(TablePlan* plan, uint64_t at);

// Writes the uninstaller and then its list, made from the table and the
// contents as written to file, at their records' places.
bool writeUninstaller(int file, const TablePlan& plan, std::string* why);
