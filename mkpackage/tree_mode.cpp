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
    int64_t size = static_cast<int64_t>(packageSize);
    if (checkPackage(bytes, size, nullptr) == nullptr) {
        int run = findShortcutEntry(bytes);
        if (run >= 0 && static_cast<size_t>(run) < treeEntries) {
            problem(sources[run]->hostPath,
                    std::string("named like the first shortcut, so the installer would take "
                                "it and the entries after it for the shortcut run; shortcuts "
                                "are given with --shortcut or --link, from outside ") +
                        "the folder");
            return;
        }
        if (run != static_cast<int>(treeEntries) && sources.size() > treeEntries) {
            problem(sources[treeEntries]->hostPath,
                    std::string("the first shortcut must be named ") + kShortcutEntryName);
            return;
        }
    }
    for (const Finding& finding : packageFindings(bytes, size)) {
        auto pathOf = [&](int entry) {
            return entry >= 0 && static_cast<size_t>(entry) < sources.size()
                       ? sources[entry]->hostPath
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

}  // namespace

int makePackageFromTree(int argc, char** argv) {
    std::string tree, out;
    std::vector<ShortcutSource> shortcutSources;
    for (int arg = 1; arg < argc; ++arg) {
        std::string option = argv[arg];
        bool valued = option == "--tree" || option == "--shortcut" || option == "--link" ||
                      option == "--arguments" || option == "--icon" || option == "--exclude";
        if (valued && arg + 1 >= argc) die(option + " needs a value (see mkpackage --help)");
        if (option == "--tree") {
            tree = argv[++arg];
        } else if (option == "--exclude") {
            excludePatterns.push_back(argv[++arg]);
        } else if (option == "--shortcut") {
            ShortcutSource source;
            source.path = argv[++arg];
            if (source.path.empty()) die("--shortcut needs a file");
            shortcutSources.push_back(source);
        } else if (option == "--link") {
            std::string given = argv[++arg];
            size_t equals = given.find('=');
            if (equals == std::string::npos) die("--link takes NAME.lnk=TARGET, not " + given);
            ShortcutSource source;
            source.linkName = given.substr(0, equals);
            source.target = given.substr(equals + 1);
            shortcutSources.push_back(source);
        } else if (option == "--arguments") {
            if (shortcutSources.empty() || !shortcutSources.back().path.empty() ||
                shortcutSources.back().hasArguments) {
                die("--arguments belongs after the --link it is for, once");
            }
            shortcutSources.back().arguments = argv[++arg];
            shortcutSources.back().hasArguments = true;
        } else if (option == "--icon") {
            if (shortcutSources.empty() || !shortcutSources.back().path.empty() ||
                !shortcutSources.back().icon.empty() || argv[arg + 1][0] == 0) {
                die("--icon belongs after the --link it is for, once, with a file");
            }
            shortcutSources.back().icon = argv[++arg];
        } else if (option.compare(0, 2, "--") != 0 && out.empty()) {
            out = option;
        } else if (option.compare(0, 2, "--") == 0) {
            die("unknown option " + option + " for --tree (see mkpackage --help)");
        } else {
            die("one OUT only: both " + out + " and " + option + " were given");
        }
    }
    if (tree.empty() || out.empty()) die("--tree needs the game's folder GAME and the package OUT");
    while (tree.size() > 1 && tree.back() == '/') tree.pop_back();
    gameFolder = tree;

    // A missing or unreadable game folder is the one thing to say: every
    // --link would otherwise add that its target is not in the tree.
    // The folder is opened once, and everything in it is reached from that
    // descriptor.
    std::string unopened;
    if (!openGameFolder(tree, &unopened)) die(tree + ": " + unopened);
    std::vector<Item> items;
    walk(0, "", "", &items);
    // A package written into the tree would be packed into the next one.
    if (liesInside(out, tree)) {
        problem(out, "lies inside " + tree + ", so the next package made from it would "
                     "hold this one");
    }
    if (shortcutSources.size() < static_cast<size_t>(kShortcutRunLength)) {
        problem(out, std::to_string(shortcutSources.size()) + " shortcuts given: "
                     "three --link or --shortcut are needed, the first named " +
                     kShortcutEntryName + " (the first two go on the desktop, all three in "
                     "the start menu)");
    }
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.name < b.name; });
    checkOneNameEach(items, "");
    std::vector<Item> shortcuts = readShortcuts(shortcutSources, items);

    uint64_t least = 0;
    if (surelyTooLarge(items, &least)) {
        problem(out, "the package would be at least " + std::to_string(least) +
                         " bytes, over the " + std::to_string(kLargestPackage) +
                         " the installer can load");
    }

    // The records in order, tree entries then the shortcut run; sources[i]
    // is the item record i is made from. A shortcut's bytes are in memory.
    std::vector<const Item*> sources;
    for (const Item& item : items) sources.push_back(&item);
    for (Item& item : shortcuts) {
        item.size = item.content.size();
        item.inMemory = true;
        sources.push_back(&item);
    }
    std::vector<const Item*> withContent;
    uint64_t tableSize = (sources.size() + 1) * sizeof(PackageEntry);
    uint64_t unshared = tableSize;
    for (const Item* item : sources) {
        if (item->folder) continue;
        withContent.push_back(item);
        unshared += item->size;
    }
    // Which contents are the same bytes, which then share one range: found
    // as the package is written, each file read once; beforehand only when
    // the package would be over the limit unless some were shared.
    bool sharedFirst = unshared > kLargestPackage;
    std::vector<size_t> sameAs;
    if (problems.empty() && sharedFirst) findSameContents(withContent, &sameAs);

    // Lay out: the table, then each distinct content where it first comes.
    // Where the next one goes: after the table and its terminator, then
    // after each content placed. Found as it is written, the places are
    // known only then; the rules, which read names and flags, take the
    // table with every content placed right after it until then.
    std::vector<PackageRecord> records;
    std::vector<const Item*> pieces;
    std::vector<uint64_t> offsetOf(withContent.size(), tableSize);
    uint64_t end = sharedFirst ? tableSize : unshared;
    std::string table;
    if (problems.empty()) {
        size_t content = 0;
        for (size_t i = 0; i < sources.size(); ++i) {
            const Item& item = *sources[i];
            PackageRecord record;
            record.name = item.name;
            record.flags = i >= items.size() ? 0
                           : item.folder     ? kEntryMakeDirectory
                                             : kEntryWriteFile;
            if (!item.folder) {
                size_t here = content++;
                if (sharedFirst && sameAs[here] == here) {
                    offsetOf[here] = end;
                    pieces.push_back(&item);
                    end += item.size;
                }
                // Only a package within the limit is written, so these fit.
                record.offset = static_cast<uint32_t>(offsetOf[sharedFirst ? sameAs[here] : here]);
                record.size = static_cast<uint32_t>(item.size);
            }
            records.push_back(record);
        }
        if (end > kLargestPackage) {
            problem(out, "the package would be " + std::to_string(end) + " bytes, over the " +
                             std::to_string(kLargestPackage) + " the installer can load");
        } else {
            table = layOutPackage(records, {});
            checkLaidOut(table, end, sources, items.size(), out);
        }
    }
    if (!problems.empty()) {
        std::stable_sort(problems.begin(), problems.end());
        for (const auto& found : problems) {
            std::fprintf(stderr, "mkpackage: %s: %s\n", shownPath(found.first).c_str(),
                         shownPath(found.second).c_str());
        }
        return 1;
    }
    std::stable_sort(warnings.begin(), warnings.end());
    for (const auto& found : warnings) {
        std::fprintf(stderr, "mkpackage: %s: warning: %s\n", shownPath(found.first).c_str(),
                     shownPath(found.second).c_str());
    }
    // The table, then each content: a shortcut's from memory, a tree file's
    // copied from the tree, exactly as the walk found it. Where the places
    // are found as it goes, the table is written last, in its place at the
    // start.
    std::string error;
    bool fileChanged = false;
    auto writeTable = [&](int file, std::string* why) {
        if (pwrite(file, table.data(), table.size(), 0) != static_cast<ssize_t>(table.size())) {
            *why = std::string("cannot write: ") + std::strerror(errno);
            return false;
        }
        return true;
    };
    bool written = writeStreamAtomically(
        out,
        [&](int file, std::string* why) {
            if (!sharedFirst) {
                std::vector<uint64_t> offsets;
                const Item* failed = nullptr;
                if (!writeContents(file, tableSize, withContent, &offsets, &end, why, &failed)) {
                    fileChanged = failed != nullptr && !failed->inMemory;
                    if (fileChanged) *why = failed->hostPath + ": " + *why;
                    return false;
                }
                size_t content = 0;
                for (size_t i = 0; i < records.size(); ++i) {
                    if (sources[i]->folder) continue;
                    records[i].offset = static_cast<uint32_t>(offsets[content++]);
                    putRecord(&table, i, records[i]);
                }
                return writeTable(file, why);
            }
            if (!writeTable(file, why) ||
                lseek(file, static_cast<off_t>(table.size()), SEEK_SET) < 0) {
                return false;
            }
            for (const Item* piece : pieces) {
                if (piece->inMemory) {
                    ssize_t put = write(file, piece->content.data(), piece->content.size());
                    if (put != static_cast<ssize_t>(piece->content.size())) {
                        *why = std::string("cannot write: ") + std::strerror(errno);
                        return false;
                    }
                } else if (!copyTreeFile(file, *piece, why)) {
                    // Told of the tree's file, unless writing the package failed.
                    fileChanged = why->compare(0, 24, "cannot write the package") != 0;
                    if (fileChanged) *why = piece->hostPath + ": " + *why;
                    return false;
                }
            }
            return true;
        },
        &error);
    if (!written) die(fileChanged ? error : out + ": " + error);
    std::printf("%s\n", summary(out, items, shortcuts, end).c_str());
    return 0;
}
