// mkpackage --tree: a package made from a folder, sure to install.
//
//   mkpackage --tree TREE --shortcut FILE --shortcut FILE --shortcut FILE
//             [--shortcut FILE...] OUT
//
// Every folder under TREE becomes a folder entry (flags 1) and every regular
// file a file entry (flags 2), named by its path below TREE with
// backslashes, in code page 1252. Entries are in byte order of their names,
// so parents come before children and the same tree always gives the same
// bytes. The --shortcut files follow, in the order given, with flags 0: the
// shortcut run, whose first file must be kelvo320.lnk. Files with identical
// bytes share one content range.
//
// Everything is checked before anything is written, and every problem is
// printed, one line each, as "mkpackage: PATH: what is wrong"; then the exit
// status is 1 and OUT is left as it was.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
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

// The shortcut files: each a regular file (a link to one is fine: it was
// named on purpose), at least three, the first kelvo320.lnk.
std::vector<Item> readShortcuts(const std::vector<std::string>& paths) {
    std::vector<Item> shortcuts;
    for (const std::string& path : paths) {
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
    if (paths.size() < static_cast<size_t>(kShortcutRunLength)) {
        problem("--shortcut", std::to_string(paths.size()) +
                                  " given, at least 3 are needed: the first two go to the "
                                  "desktop, the first three to the start menu");
    }
    if (!paths.empty() && !shortcuts.empty() && shortcuts[0].hostPath == paths[0] &&
        shortcuts[0].name != kShortcutEntryName) {
        problem(paths[0], "the first shortcut must be named kelvo320.lnk");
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
    std::vector<std::string> shortcutPaths;
    for (int arg = 1; arg < argc; ++arg) {
        std::string option = argv[arg];
        if (option == "--tree" && arg + 1 < argc) {
            tree = argv[++arg];
        } else if (option == "--shortcut" && arg + 1 < argc) {
            shortcutPaths.push_back(argv[++arg]);
        } else if (option.compare(0, 2, "--") != 0 && out.empty()) {
            out = option;
        } else {
            die("usage: mkpackage --tree TREE --shortcut FILE --shortcut FILE --shortcut FILE "
                "[--shortcut FILE...] OUT");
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
    std::vector<Item> shortcuts = readShortcuts(shortcutPaths);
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
