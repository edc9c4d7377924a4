// mkpackage --tree: a package made from a folder, sure to install.
//
//   mkpackage --tree GAME [--exclude PATTERN]... {--shortcut FILE |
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
// bytes share one content range.
//
// Everything is checked before anything is written, and every problem is
// printed, one line each, as "mkpackage: PATH: what is wrong"; then the exit
// status is 1 and OUT is left as it was. Warnings ("mkpackage: PATH:
// warning: ...") do not stop the package; a package written is told in one
// line on standard output: its entries, bytes and where the shortcuts go.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "installer/package.h"
#include "mkpackage/modes.h"
#include "mkpackage/package_rules.h"
#include "mkpackage/package_writer.h"
#include "mkpackage/tree_items.h"
#include "platform/host/host.h"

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

// The line a written package is told in: what it holds and where the
// shortcuts go.
std::string summary(const std::string& out, const std::vector<Item>& items,
                    const std::vector<Item>& shortcuts, size_t bytes) {
    size_t folders = 0;
    for (const Item& item : items) folders += item.folder ? 1 : 0;
    auto names = [&](int count) {
        std::string list;
        for (int i = 0; i < count; ++i) list += (i ? ", " : "") + utf8From1252(
            shortcuts[i].name.data(), shortcuts[i].name.size());
        return list;
    };
    return "wrote " + shownPath(out) + ": " + std::to_string(items.size() + shortcuts.size()) +
           " entries (" + std::to_string(folders) + " folders, " +
           std::to_string(items.size() - folders) + " files, " +
           std::to_string(shortcuts.size()) + " shortcuts), " + std::to_string(bytes) +
           " bytes; on the desktop: " + names(kDesktopShortcuts) + "; in the start menu: " +
           names(kStartMenuShortcuts);
}

// What a packager asked for, read from the command line in one pass: the
// game's folder, the package to write and the shortcut run as given; the
// --exclude patterns go to the walk (excludePatterns). A wrong command line
// ends the run.
struct TreeOptions {
    std::string tree, out;
    std::vector<ShortcutSource> shortcuts;
};

// One --link, --shortcut, --arguments or --icon option, with its value, onto
// the shortcut run as given.
void readShortcutOption(const std::string& option, const char* value,
                        std::vector<ShortcutSource>* run) {
    if (option == "--shortcut") {
        ShortcutSource source;
        source.path = value;
        if (source.path.empty()) die("--shortcut needs a file");
        run->push_back(source);
    } else if (option == "--link") {
        std::string given = value;
        size_t equals = given.find('=');
        if (equals == std::string::npos) die("--link takes NAME.lnk=TARGET, not " + given);
        ShortcutSource source;
        source.linkName = given.substr(0, equals);
        source.target = given.substr(equals + 1);
        run->push_back(source);
    } else if (option == "--arguments") {
        if (run->empty() || !run->back().path.empty() || run->back().hasArguments) {
            die("--arguments belongs after the --link it is for, once");
        }
        run->back().arguments = value;
        run->back().hasArguments = true;
    } else {  // --icon
        if (run->empty() || !run->back().path.empty() || !run->back().icon.empty() ||
            value[0] == 0) {
            die("--icon belongs after the --link it is for, once, with a file");
        }
        run->back().icon = value;
    }
}

TreeOptions readTreeOptions(int argc, char** argv) {
    TreeOptions options;
    for (int arg = 1; arg < argc; ++arg) {
        std::string option = argv[arg];
        bool valued = option == "--tree" || option == "--shortcut" || option == "--link" ||
                      option == "--arguments" || option == "--icon" || option == "--exclude";
        if (valued && arg + 1 >= argc) die(option + " needs a value (see mkpackage --help)");
        if (option == "--tree") {
            options.tree = argv[++arg];
        } else if (option == "--exclude") {
            excludePatterns.push_back(argv[++arg]);
        } else if (valued) {
            readShortcutOption(option, argv[arg + 1], &options.shortcuts);
            ++arg;
        } else if (option.compare(0, 2, "--") != 0 && options.out.empty()) {
            options.out = option;
        } else if (option.compare(0, 2, "--") == 0) {
            die("unknown option " + option + " for --tree (see mkpackage --help)");
        } else {
            die("one OUT only: both " + options.out + " and " + option + " were given");
        }
    }
    if (options.tree.empty() || options.out.empty()) {
        die("--tree needs the game's folder GAME and the package OUT");
    }
    while (options.tree.size() > 1 && options.tree.back() == '/') options.tree.pop_back();
    gameFolder = options.tree;
    return options;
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
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.name < b.name; });
    return items;
}

// The rules on what was found and given, before anything is laid out:
// where OUT lies, the shortcut run (read or made here, shortcut_options.cpp),
// names that are one on Windows, and sizes over the limit. Returns the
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
    checkOneNameEach(items, "");
    std::vector<Item> shortcuts = readShortcuts(options.shortcuts, items);
    uint64_t least = 0;
    if (surelyTooLarge(items, &least)) {
        problem(options.out, "the package would be at least " + std::to_string(least) +
                                 " bytes, over the " + std::to_string(kLargestPackage) +
                                 " the installer can load");
    }
    for (Item& item : shortcuts) {
        item.size = item.content.size();
        item.inMemory = true;
    }
    return shortcuts;
}

// The plan of the package: its records in order (the tree's entries, then
// the shortcut run), the item each is made from, the contents, and the
// table laid out.
//
// Two ways of placing the contents. Mostly their places are found as the
// package is written (writeContents), each file read once, and the table
// is written last, at the start. Only a package that would be over the
// limit unless some contents were shared has them found first
// (findSameContents, which reads every file one more time): whether it can
// be made at all must be known before anything is written.
struct TablePlan {
    std::vector<const Item*> sources;      // sources[i] is the item record i is made from
    std::vector<const Item*> withContent;  // the sources that are files, in order
    std::vector<PackageRecord> records;
    std::string table;                     // laid out, with its terminator
    uint64_t tableSize = 0;
    uint64_t end = 0;                      // the package's size, as far as known
    bool sharedFirst = false;
    std::vector<const Item*> pieces;       // found first: the distinct contents, in order
};

// The records, with each content placed: until they are written, right
// after the table (the rules read names and flags, not places); found
// first, where each distinct one goes.
void placeRecords(size_t treeEntries, const std::vector<size_t>& sameAs, TablePlan* plan) {
    std::vector<uint64_t> offsetOf(plan->withContent.size(), plan->tableSize);
    plan->records.reserve(plan->sources.size());
    size_t content = 0;
    for (size_t i = 0; i < plan->sources.size(); ++i) {
        const Item& item = *plan->sources[i];
        PackageRecord record;
        record.name = item.name;
        record.flags = i >= treeEntries ? 0 : item.folder ? kEntryMakeDirectory : kEntryWriteFile;
        if (!item.folder) {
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
}

TablePlan planTable(const TreeOptions& options, const std::vector<Item>& items,
                    const std::vector<Item>& shortcuts) {
    TablePlan plan;
    plan.sources.reserve(items.size() + shortcuts.size());
    for (const Item& item : items) plan.sources.push_back(&item);
    for (const Item& item : shortcuts) plan.sources.push_back(&item);
    plan.tableSize = (plan.sources.size() + 1) * sizeof(PackageEntry);
    uint64_t unshared = plan.tableSize;
    for (const Item* item : plan.sources) {
        if (item->folder) continue;
        plan.withContent.push_back(item);
        unshared += item->size;
    }
    plan.sharedFirst = unshared > kLargestPackage;
    plan.end = plan.sharedFirst ? plan.tableSize : unshared;
    if (!problems.empty()) return plan;
    std::vector<size_t> sameAs;
    if (plan.sharedFirst) findSameContents(plan.withContent, &sameAs);
    if (!problems.empty()) return plan;
    placeRecords(items.size(), sameAs, &plan);
    if (plan.end > kLargestPackage) {
        problem(options.out, "the package would be " + std::to_string(plan.end) +
                                 " bytes, over the " + std::to_string(kLargestPackage) +
                                 " the installer can load");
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

bool writeTable(int file, const std::string& table, std::string* why) {
    if (pwrite(file, table.data(), table.size(), 0) != static_cast<ssize_t>(table.size())) {
        *why = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// The contents placed as they are written, then the table with their
// places, at the start. *fileChanged tells a tree file that was not as the
// walk found it from a package that could not be written.
bool writeFoundAsWritten(int file, TablePlan* plan, bool* fileChanged, std::string* why) {
    std::vector<uint64_t> offsets;
    const Item* failed = nullptr;
    if (!writeContents(file, plan->tableSize, plan->withContent, &offsets, &plan->end, why,
                       &failed)) {
        *fileChanged = failed != nullptr && !failed->inMemory;
        if (*fileChanged) *why = hostPathOf(*failed) + ": " + *why;
        return false;
    }
    size_t content = 0;
    for (size_t i = 0; i < plan->records.size(); ++i) {
        if (plan->sources[i]->folder) continue;
        plan->records[i].offset = static_cast<uint32_t>(offsets[content++]);
        putRecord(&plan->table, i, plan->records[i]);
    }
    return writeTable(file, plan->table, why);
}

// The table as planned, then each distinct content in its place: a
// shortcut's from memory, a tree file's copied exactly as the walk found it.
bool writeFoundFirst(int file, const TablePlan& plan, bool* fileChanged, std::string* why) {
    if (!writeTable(file, plan.table, why) ||
        lseek(file, static_cast<off_t>(plan.table.size()), SEEK_SET) < 0) {
        return false;
    }
    for (const Item* piece : plan.pieces) {
        if (piece->inMemory) {
            ssize_t put = write(file, piece->content.data(), piece->content.size());
            if (put != static_cast<ssize_t>(piece->content.size())) {
                *why = std::string("cannot write: ") + std::strerror(errno);
                return false;
            }
        } else if (!copyTreeFile(file, *piece, why)) {
            // Told of the tree's file, unless writing the package failed.
            *fileChanged = why->compare(0, 24, "cannot write the package") != 0;
            if (*fileChanged) *why = hostPathOf(*piece) + ": " + *why;
            return false;
        }
    }
    return true;
}

// The write: into a temporary file beside OUT, renamed over it only when
// whole (writeStreamAtomically); a failure ends the run, naming the tree's
// file that changed, or OUT.
void writePackage(const TreeOptions& options, TablePlan* plan) {
    std::string error;
    bool fileChanged = false;
    bool written = writeStreamAtomically(
        options.out,
        [&](int file, std::string* why) {
            return plan->sharedFirst ? writeFoundFirst(file, *plan, &fileChanged, why)
                                     : writeFoundAsWritten(file, plan, &fileChanged, why);
        },
        &error);
    if (!written) die(fileChanged ? error : options.out + ": " + error);
}

}  // namespace

// The steps, top to bottom: the options, the walk, the rules on what was
// found, the plan of the table (with the rules on it), the report, the write.
int makePackageFromTree(int argc, char** argv) {
    TreeOptions options = readTreeOptions(argc, argv);
    std::vector<Item> items = walkGame(options);
    std::vector<Item> shortcuts = checkFound(options, items);
    TablePlan plan = planTable(options, items, shortcuts);
    if (!reportFound()) return 1;
    writePackage(options, &plan);
    std::printf("%s\n", summary(options.out, items, shortcuts, plan.end).c_str());
    return 0;
}
