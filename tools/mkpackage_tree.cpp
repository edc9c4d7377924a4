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
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "installer/package.h"
#include "platform/host.h"
#include "tools/mkpackage.h"
#include "tools/shell_link.h"

namespace {

// One item found in the tree, or given as a shortcut.
struct Item {
    std::string hostPath;  // as the user knows it, for messages
    std::string name;      // the entry name, 1252
    bool folder = false;
    uint64_t size = 0;     // of a file, as the walk found it
    std::string content;
};

std::vector<std::string> problems;

void problem(const std::string& path, const std::string& what) {
    problems.push_back("mkpackage: " + path + ": " + what);
}

// The 1252 form of a host name, or a problem noted and false.
bool entryName(const std::string& hostPath, const std::string& utf8Name, std::string* name) {
    if (utf8To1252(utf8Name, name)) return true;
    problem(hostPath, "the name has no code page 1252 form");
    return false;
}

// Checks an entry name against what the installer accepts.
void checkName(const Item& item) {
    if (item.name.size() > 15) {
        problem(item.hostPath, "the name is " + std::to_string(item.name.size()) +
                                   " bytes in code page 1252, over the 15 a package holds");
        return;
    }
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
        bool named = entryName(item.hostPath, hostName, &name);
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
        // A name without a 1252 form is reported once; what lies below it
        // could not be named either.
        if (!named) continue;
        item.folder = S_ISDIR(info.st_mode);
        if (!item.folder) item.size = static_cast<uint64_t>(info.st_size);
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

// Reads the content of every file item; an unreadable one is a problem.
void readContents(std::vector<Item>* items) {
    for (Item& item : *items) {
        if (item.folder) continue;
        if (!readWholeFile(item.hostPath, &item.content)) {
            problem(item.hostPath, std::string("cannot read the file: ") + std::strerror(errno));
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
    bool named = entryName(given, source.linkName, &item->name);
    if (named && !endsWithLnk(item->name)) problem(given, "the shortcut's name must end in .lnk");
    if (named && item->name.find_first_of("\\/") != std::string::npos) {
        problem(given, "the shortcut's name holds a folder; it is written into the shortcut "
                       "folders as it is");
    } else if (named) {
        checkName(*item);
    }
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
        if (!S_ISREG(info.st_mode)) {
            problem(path, "the shortcut is not a regular file");
            continue;
        }
        if (entryName(path, base, &item.name)) checkName(item);
        if (!readWholeFile(path, &item.content)) {
            problem(path, std::string("cannot read the file: ") + std::strerror(errno));
        }
        shortcuts.push_back(item);
    }
    if (sources.size() < static_cast<size_t>(kShortcutRunLength)) {
        problem("--shortcut", std::to_string(sources.size()) +
                                  " given, at least 3 are needed (--shortcut and --link "
                                  "together): the first two go to the desktop, the first "
                                  "three to the start menu");
    }
    const std::string& first = sources.empty() ? std::string() : sources[0].path;
    if (!shortcuts.empty() && (first.empty() || shortcuts[0].hostPath == first) &&
        !shortcuts[0].name.empty() && shortcuts[0].name != kShortcutEntryName) {
        problem(shortcuts[0].hostPath, "the first shortcut must be named kelvo320.lnk");
    }
    return shortcuts;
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
    }
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.name < b.name; });
    for (const Item& item : items) {
        if (item.name == kShortcutEntryName) {
            problem(item.hostPath, "named like the first shortcut, so the installer would "
                                   "take it for the shortcut run; give it as --shortcut");
        }
    }
    checkOneNameEach(items, "");
    std::vector<Item> shortcuts = readShortcuts(shortcutSources, items);
    // The first three shortcuts are written into one start-menu folder.
    std::vector<Item> run(shortcuts.begin(),
                          shortcuts.begin() + std::min<size_t>(shortcuts.size(), 3));
    checkOneNameEach(run, " (both are written into one shortcut folder)");

    uint64_t least = 0;
    if (surelyTooLarge(items, &least)) {
        problem(out, "the package would be at least " + std::to_string(least) +
                         " bytes, over the 2147483647 the installer can load");
    } else if (problems.empty()) {
        readContents(&items);
    }

    // Lay out: tree entries, then the shortcut run; identical contents once.
    std::vector<PackageRecord> records;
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
    };
    if (problems.empty()) {
        for (const Item& item : items) place(item, item.folder ? kEntryMakeDirectory : kEntryWriteFile);
        for (const Item& item : shortcuts) place(item, 0);
        if (end > kLargestPackage) {
            problem(out, "the package would be " + std::to_string(end) +
                             " bytes, over the 2147483647 the installer can load");
        }
    }
    if (!problems.empty()) {
        for (const std::string& line : problems) std::fprintf(stderr, "%s\n", line.c_str());
        return 1;
    }
    std::string image = layOutPackage(records, contents);
    std::string error;
    if (!writeFileAtomically(out, image, &error)) die(out + ": " + error);
    return 0;
}
