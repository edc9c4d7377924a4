// mkpackage --tree: a package made from a folder, sure to install.
//
//   mkpackage --tree TREE {--shortcut FILE | --link NAME.lnk=TARGET
//             [--arguments ARGS] [--icon FILE]}... OUT
//
// The shortcut run is given in order, at least three members, each either
// a ready-made shortcut file (--shortcut FILE) or one made here (--link):
// NAME.lnk opens TARGET, a file of TREE ("veltrane.exe", "docs/readme.txt"
// or "docs\\readme.txt"), at C:\\Program Files\\Veltrane\\TARGET, started in
// its folder, with its first icon and NAME as its description; --arguments
// after it gives the command line passed to TARGET (in code page 1252, at
// most 1023 characters), and --icon another file of TREE whose first icon
// the shortcut shows (for a target with none, such as a text file).
//
// Every folder under TREE becomes a folder entry (flags 1) and every regular
// file a file entry (flags 2), named by its path below TREE with
// backslashes, in code page 1252. Entries are in byte order of their names,
// so parents come before children and the same tree always gives the same
// bytes. The shortcuts follow, in the order given, with flags 0: the
// shortcut run, whose first member must be named kelvo320.lnk. Files with identical
// bytes share one content range.
//
// Everything is checked before anything is written, and every problem is
// printed, one line each, as "mkpackage: PATH: what is wrong"; then the exit
// status is 1 and OUT is left as it was.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "installer/package.h"
#include "platform/host.h"
#include "mkpackage/modes.h"
#include "mkpackage/package_rules.h"
#include "mkpackage/package_writer.h"
#include "mkpackage/shell_link.h"

namespace {

// One item found in the tree, or given as a shortcut.
struct Item {
    std::string hostPath;  // as the user knows it, for messages
    std::string name;      // the entry name, 1252
    bool folder = false;
    uint64_t size = 0;     // of a file, as the walk found it
    std::string content;
};

// Every problem found, as (host path, what is wrong); printed sorted by path.
std::vector<std::pair<std::string, std::string>> problems;

void problem(const std::string& path, const std::string& what) {
    problems.emplace_back(path, what);
}

// The 1252 form of a host name, or a problem noted and false.
bool nameIn1252(const std::string& hostPath, const std::string& utf8Name, std::string* name) {
    if (utf8To1252(utf8Name, name)) return true;
    problem(hostPath, "the name has no code page 1252 form");
    return false;
}

// True when an entry name fits the record's name field; otherwise notes it.
bool checkLength(const Item& item) {
    if (item.name.size() <= static_cast<size_t>(kLongestEntryName)) return true;
    problem(item.hostPath, "the name is " + std::to_string(item.name.size()) +
                               " bytes in code page 1252, over the " +
                               std::to_string(kLongestEntryName) + " a package holds");
    return false;
}

// Checks an entry name against what the installer accepts, with the
// installer's own rule.
void checkName(const Item& item) {
    if (!checkLength(item)) return;
    if (const char* why = nameProblem(item.name)) {
        problem(item.hostPath, std::string("the installer refuses this name: ") + why);
    }
}

// Walks folder (host path), whose entries are named below prefix (1252,
// ending in a backslash or empty), adding every item to *items. Symbolic
// links, devices, FIFOs and sockets are refused, not followed.
void walk(const std::string& folder, const std::string& prefix, std::vector<Item>* items) {
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        problem(folder, std::string("cannot read the folder: ") + std::strerror(errno));
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
    for (const std::string& hostName : names) {
        Item item;
        item.hostPath = folder + "/" + hostName;
        std::string name;
        bool named = nameIn1252(item.hostPath, hostName, &name);
        item.name = prefix + name;
        struct stat info;
        if (lstat(item.hostPath.c_str(), &info) != 0) {
            problem(item.hostPath, std::strerror(errno));
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            problem(item.hostPath, "a symbolic link (refused, not followed)");
            continue;
        }
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) {
            problem(item.hostPath, "neither a folder nor a regular file (a device, FIFO or socket)");
            continue;
        }
        // A name without a 1252 form, or one too long, is reported once:
        // nothing below it could be named either.
        if (!named) continue;
        if (name.find('\\') != std::string::npos) {
            problem(item.hostPath, "the name holds a backslash, which Windows takes for a "
                                   "folder separator");
            continue;
        }
        item.folder = S_ISDIR(info.st_mode);
        if (!item.folder) item.size = static_cast<uint64_t>(info.st_size);
        if (item.folder && !checkLength(item)) continue;
        checkName(item);
        items->push_back(item);
        if (item.folder) walk(item.hostPath, item.name + "\\", items);
    }
}

// Notes each pair of items that Windows would see as one name.
void checkOneNameEach(const std::vector<Item>& items, const char* what) {
    std::unordered_map<std::string, const Item*> seen;
    for (const Item& item : items) {
        auto placed = seen.emplace(windowsNameKey(item.name), &item);
        if (!placed.second) {
            problem(item.hostPath, std::string("one name on Windows with ") +
                                       placed.first->second->hostPath + what);
        }
    }
}

// Reads the content of every file item as the installer reads a file: a
// link or FIFO put in a file's place since the walk is refused, not
// followed or waited on, and the size must still be the walk's.
void readContents(std::vector<Item>* items) {
    for (Item& item : *items) {
        if (item.folder) continue;
        FileRead how;
        how.followLinks = false;
        how.expectedSize = static_cast<int64_t>(item.size);
        std::string error;
        if (!readRegularFile(item.hostPath, how, &item.content, &error)) {
            problem(item.hostPath, error);
        }
    }
}

// One member of the shortcut run, as given on the command line: a ready-made
// file (--shortcut FILE), or a shortcut to make (--link NAME=TARGET, with
// its --arguments).
struct ShortcutSource {
    std::string path;  // --shortcut's file, or empty for --link
    std::string linkName, target, arguments, icon;
    bool hasArguments = false;
};

// The install folder as a shortcut names it.
const char kLinkInstallFolder[] = "C:\\Program Files\\Veltrane\\";

// The longest full path Windows takes (MAX_PATH less the terminator).
constexpr size_t kLongestWindowsPath = 259;

bool endsWithLnk(const std::string& name) {
    if (name.size() < 4) return false;
    std::string end = name.substr(name.size() - 4);
    for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return end == ".lnk";
}

// The entry name of a --link target (UTF-8, '/' or '\\' between folders), in
// 1252 with backslashes; false when a component has no 1252 form.
bool targetEntryName(const std::string& target, std::string* name) {
    name->clear();
    size_t start = 0;
    for (size_t i = 0; i <= target.size(); ++i) {
        if (i < target.size() && target[i] != '/' && target[i] != '\\') continue;
        std::string component;
        if (!utf8To1252(target.substr(start, i - start), &component)) return false;
        if (!name->empty()) *name += '\\';
        *name += component;
        start = i + 1;
    }
    return true;
}

// The file item of the tree with this entry name, or nullptr.
const Item* fileOfTree(const std::vector<Item>& items, const std::string& name) {
    for (const Item& item : items) {
        if (!item.folder && item.name == name) return &item;
    }
    return nullptr;
}

// Makes the shortcut file a --link asks for: it opens the tree's file TARGET
// where the installer puts it, started in that file's folder, with that
// file's first icon (or --icon's), and NAME (less ".lnk") as its
// description.
void makeLink(const ShortcutSource& source, const std::vector<Item>& items, Item* item) {
    std::string given = "--link " + source.linkName + "=" + source.target;
    item->hostPath = given;
    bool named = nameIn1252(given, source.linkName, &item->name);
    if (named && !endsWithLnk(item->name)) problem(given, "the shortcut's name must end in .lnk");
    if (named) checkName(*item);
    std::string targetName;
    if (!targetEntryName(source.target, &targetName)) {
        problem(given, "the target's name has no code page 1252 form");
        return;
    }
    const Item* target = fileOfTree(items, targetName);
    if (target == nullptr) {
        problem(given, "the target is not a file of the tree");
        return;
    }
    std::string iconName = targetName;
    if (!source.icon.empty() && (!targetEntryName(source.icon, &iconName) ||
                                 fileOfTree(items, iconName) == nullptr)) {
        problem(given, "the icon " + source.icon + " is not a file of the tree");
        return;
    }
    std::string arguments;
    if (!utf8To1252(source.arguments, &arguments)) {
        problem(given, "the arguments have no code page 1252 form");
        return;
    }
    ShellLink link;
    link.target = kLinkInstallFolder + targetName;
    size_t slash = link.target.rfind('\\');
    link.workingFolder = link.target.substr(0, slash);
    link.iconFile = kLinkInstallFolder + iconName;
    link.description = named ? item->name.substr(0, item->name.size() - 4) : "";
    link.arguments = arguments;
    link.targetSize = static_cast<uint32_t>(target->size);
    if (link.target.size() > kLongestWindowsPath) {
        problem(given, "the target's path is " + std::to_string(link.target.size()) +
                           " characters, over the " + std::to_string(kLongestWindowsPath) +
                           " Windows takes");
        return;
    }
    if (link.arguments.size() > kLongestShellLinkText ||
        link.description.size() > kLongestShellLinkText) {
        problem(given, "the arguments or the name are over the " +
                           std::to_string(kLongestShellLinkText) +
                           " characters a shortcut holds");
        return;
    }
    item->content = shellLinkBytes(link);
}

// The shortcut run: each --shortcut a regular file (a link to one is fine:
// it was named on purpose), each --link made from the tree; at least three,
// the first named kelvo320.lnk.
std::vector<Item> readShortcuts(const std::vector<ShortcutSource>& sources,
                                const std::vector<Item>& items) {
    std::vector<Item> shortcuts;
    for (const ShortcutSource& source : sources) {
        if (source.path.empty()) {
            Item item;
            makeLink(source, items, &item);
            shortcuts.push_back(item);
            continue;
        }
        const std::string& path = source.path;
        Item item;
        item.hostPath = path;
        size_t slash = path.rfind('/');
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        struct stat info;
        if (stat(path.c_str(), &info) != 0) {
            problem(path, std::string("missing shortcut file: ") + std::strerror(errno));
            continue;
        }
        if (nameIn1252(path, base, &item.name)) checkName(item);
        std::string error;
        if (!readRegularFile(path, FileRead(), &item.content, &error)) problem(path, error);
        shortcuts.push_back(item);
    }
    return shortcuts;
}

// True when the path, once resolved, lies in folder or below it.
bool liesInside(const std::string& path, const std::string& folder) {
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    char* resolvedParent = realpath(parent.c_str(), nullptr);
    char* resolvedFolder = realpath(folder.c_str(), nullptr);
    bool inside = false;
    if (resolvedParent != nullptr && resolvedFolder != nullptr) {
        std::string a = std::string(resolvedParent) + "/", b = std::string(resolvedFolder) + "/";
        inside = a.compare(0, b.size(), b) == 0;
    }
    std::free(resolvedParent);
    std::free(resolvedFolder);
    return inside;
}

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
void checkLaidOut(const std::string& image, const std::vector<const Item*>& sources,
                  size_t treeEntries, const std::string& out) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(image.data());
    int64_t size = static_cast<int64_t>(image.size());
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

}  // namespace

int makePackageFromTree(int argc, char** argv) {
    std::string tree, out;
    std::vector<ShortcutSource> shortcutSources;
    const char* usage =
        "usage: mkpackage --tree TREE {--shortcut FILE | --link NAME.lnk=TARGET "
        "[--arguments ARGS] [--icon FILE]}... OUT (at least three shortcuts)";
    for (int arg = 1; arg < argc; ++arg) {
        std::string option = argv[arg];
        if (option == "--tree" && arg + 1 < argc) {
            tree = argv[++arg];
        } else if (option == "--shortcut" && arg + 1 < argc) {
            ShortcutSource source;
            source.path = argv[++arg];
            if (source.path.empty()) die("--shortcut needs a file");
            shortcutSources.push_back(source);
        } else if (option == "--link" && arg + 1 < argc) {
            std::string given = argv[++arg];
            size_t equals = given.find('=');
            if (equals == std::string::npos) die("--link takes NAME.lnk=TARGET, not " + given);
            ShortcutSource source;
            source.linkName = given.substr(0, equals);
            source.target = given.substr(equals + 1);
            shortcutSources.push_back(source);
        } else if (option == "--arguments" && arg + 1 < argc) {
            if (shortcutSources.empty() || !shortcutSources.back().path.empty() ||
                shortcutSources.back().hasArguments) {
                die("--arguments belongs after the --link it is for, once");
            }
            shortcutSources.back().arguments = argv[++arg];
            shortcutSources.back().hasArguments = true;
        } else if (option == "--icon" && arg + 1 < argc) {
            if (shortcutSources.empty() || !shortcutSources.back().path.empty() ||
                !shortcutSources.back().icon.empty() || argv[arg + 1][0] == 0) {
                die("--icon belongs after the --link it is for, once, with a file");
            }
            shortcutSources.back().icon = argv[++arg];
        } else if (option.compare(0, 2, "--") != 0 && out.empty()) {
            out = option;
        } else {
            die(usage);
        }
    }
    if (tree.empty() || out.empty()) die("--tree needs TREE and OUT");
    while (tree.size() > 1 && tree.back() == '/') tree.pop_back();

    struct stat info;
    std::vector<Item> items;
    if (stat(tree.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        problem(tree, "not a folder");
    } else {
        walk(tree, "", &items);
        // A package written into the tree would be packed into the next one.
        if (liesInside(out, tree)) {
            problem(out, "lies inside " + tree + ", so the next package made from it would "
                         "hold this one");
        }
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
    } else if (problems.empty()) {
        readContents(&items);
    }

    // Lay out: tree entries, then the shortcut run; identical contents once.
    // sources[i] is the item that record i was made from.
    std::vector<PackageRecord> records;
    std::vector<const Item*> sources;
    std::vector<const std::string*> contents;
    std::unordered_multimap<size_t, size_t> byHash;  // hash -> index in contents
    // Where the next distinct content goes: after the table and its
    // terminator, then after each content placed. At the end it is the
    // package's size.
    uint64_t end = (items.size() + shortcuts.size() + 1) * sizeof(PackageEntry);
    std::vector<uint64_t> offsets;
    auto place = [&](const Item& item, uint32_t flags) {
        PackageRecord record;
        record.name = item.name;
        record.flags = flags;
        if (!item.folder) {
            size_t hash = std::hash<std::string>()(item.content);
            size_t found = contents.size();
            auto range = byHash.equal_range(hash);
            for (auto it = range.first; it != range.second; ++it) {
                if (*contents[it->second] == item.content) found = it->second;
            }
            if (found == contents.size()) {
                byHash.emplace(hash, found);
                contents.push_back(&item.content);
                offsets.push_back(end);
                end += item.content.size();
            }
            // Only a package within the limit is written, so the offset fits.
            record.offset = static_cast<uint32_t>(offsets[found]);
            record.size = static_cast<uint32_t>(item.content.size());
        }
        records.push_back(record);
        sources.push_back(&item);
    };
    std::string image;
    if (problems.empty()) {
        for (const Item& item : items) place(item, item.folder ? kEntryMakeDirectory : kEntryWriteFile);
        for (const Item& item : shortcuts) place(item, 0);
        if (end > kLargestPackage) {
            problem(out, "the package would be " + std::to_string(end) + " bytes, over the " +
                             std::to_string(kLargestPackage) + " the installer can load");
        } else {
            image = layOutPackage(records, contents);
            checkLaidOut(image, sources, items.size(), out);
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
    std::string error;
    if (!writeFileAtomically(out, image, &error)) die(out + ": " + error);
    return 0;
}
