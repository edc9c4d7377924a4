// mkpackage --tree's walk of the game's folder: every folder and regular
// file below it as an item, named in code page 1252, checked against the
// installer's name rules, and read as the installer reads a file.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "installer/package.h"
#include "mkpackage/rules/name_table.h"
#include "mkpackage/rules/package_rules.h"
#include "mkpackage/tree/exclude_patterns.h"
#include "mkpackage/tree/tree_items.h"
#include "platform/host/host.h"

std::vector<std::pair<std::string, std::string>> problems;

void problem(const std::string& path, const std::string& what) {
    problems.emplace_back(path, what);
}

std::vector<std::pair<std::string, std::string>> warnings;

void warning(const std::string& path, const std::string& what) {
    warnings.emplace_back(path, what);
}

std::string gameFolder;

// Names that file managers and version control leave behind, hidden from
// the person who made the folder: a dot file or folder, or the thumbnail
// and folder settings files of Windows.
static bool isHidden(const std::string& hostName) {
    return hostName[0] == '.' || strcasecmp(hostName.c_str(), "Thumbs.db") == 0 ||
           strcasecmp(hostName.c_str(), "desktop.ini") == 0;
}

// What is said of a name that code page 1252 cannot spell.
static const char kNo1252Form[] =
    "the name has a character that Windows' code page 1252 lacks, so the installer cannot "
    "name it";

bool nameIn1252(const std::string& hostPath, const std::string& utf8Name, std::string* name) {
    if (utf8To1252(utf8Name, name)) return true;
    problem(hostPath, kNo1252Form);
    return false;
}

// True when an entry name fits the record's name field; otherwise notes it.
// The limit is on the whole path below the game's folder, as the package
// stores it, not on the file's own name.
static bool checkLength(const Item& item) {
    if (item.name.size() <= static_cast<size_t>(kLongestEntryName)) return true;
    bool inFolder = item.name.find('\\') != std::string::npos;
    problem(hostPathOf(item), std::to_string(item.name.size()) + " bytes as a package path (" +
                               utf8From1252(item.name.data(), item.name.size()) +
                               " in code page 1252), over the " +
                               std::to_string(kLongestEntryName) + " a package's paths hold: " +
                               (inFolder ? "shorten its name or its folders' names, or move "
                                           "it up a folder"
                                         : "shorten its name"));
    return false;
}

void checkName(const Item& item) {
    if (!checkLength(item)) return;
    std::string why = nameRuleText(item.name);
    if (!why.empty()) problem(hostPathOf(item), "the installer refuses this name: " + why);
}

// The names in a tree folder, read through a descriptor of its own; false
// with a problem noted.
static bool namesIn(size_t folder, std::vector<std::string>* names) {
    int descriptor = treeFolderDescriptor(folder);
    int listed = descriptor < 0 ? -1 : openat(descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listed < 0 ? nullptr : fdopendir(listed);
    if (listing == nullptr) {
        problem(treeFolders[folder].shown, openProblem(errno));
        if (listed >= 0) close(listed);
        return false;
    }
    while (const dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names->push_back(name);
    }
    closedir(listing);
    return true;
}

void walk(size_t folder, const std::string& prefix, const std::string& relative,
          std::vector<Item>* items) {
    std::vector<std::string> names;
    if (!namesIn(folder, &names)) return;
    const std::string shown = treeFolders[folder].shown;
    for (const std::string& hostName : names) {
        // What stands there is looked at first: a pattern may leave out
        // folders only. What --exclude leaves out is not judged at all.
        struct stat info;
        int descriptor = treeFolderDescriptor(folder);
        bool looked = descriptor >= 0 &&
                      fstatat(descriptor, hostName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        int lookError = errno;
        if (!excludePatterns.empty() &&
            isExcluded(relative + hostName, hostName, looked && S_ISDIR(info.st_mode))) {
            continue;
        }
        // The path is made only for what is said of the item, or its folder.
        auto path = [&] { return shown + "/" + hostName; };
        Item item;
        item.folderIndex = static_cast<uint32_t>(folder);
        item.entryName = hostName;
        std::string name;
        bool named = utf8To1252(hostName, &name);
        if (!named) problem(path(), kNo1252Form);
        item.name = prefix + name;
        if (!looked) {
            problem(path(), openProblem(lookError));
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            problem(path(), "a symbolic link (refused, not followed): put the file or folder "
                            "itself there, or leave it out with --exclude '" + hostName + "'");
            continue;
        }
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) {
            problem(path(), "neither a folder nor a regular file (a device, FIFO or socket), "
                            "which Windows has no place for: leave it out with --exclude '" +
                                hostName + "'");
            continue;
        }
        // A name without a 1252 form, or one too long, is reported once:
        // nothing below it could be named either.
        if (!named) continue;
        if (name.find('\\') != std::string::npos) {
            problem(path(), "the name holds a backslash, which Windows takes for a folder "
                            "separator");
            continue;
        }
        item.folder = S_ISDIR(info.st_mode);
        if (!item.folder) {
            item.size = static_cast<uint64_t>(info.st_size);
            item.device = static_cast<uint64_t>(info.st_dev);
            item.inode = static_cast<uint64_t>(info.st_ino);
            item.modified = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
        }
        if (item.folder && !checkLength(item)) continue;
        checkName(item);
        if (isHidden(hostName)) {
            warning(path(), std::string("a hidden ") + (item.folder ? "folder" : "file") +
                                ", packed; leave it out with --exclude '" + hostName + "'");
        }
        if (!item.folder) {
            items->push_back(std::move(item));
            continue;
        }
        std::string below = item.name + "\\";
        items->push_back(std::move(item));
        TreeFolder entered;
        entered.parent = folder;
        entered.name = hostName;
        entered.shown = path();
        entered.device = static_cast<uint64_t>(info.st_dev);
        entered.inode = static_cast<uint64_t>(info.st_ino);
        treeFolders.push_back(entered);
        walk(treeFolders.size() - 1, below, relative + hostName + "/", items);
    }
}

void checkOneNameEach(const std::vector<Item>& items) {
    NameTable seen;
    startNames(&seen, items.size(),
               [](const void* owner, int value) {
                   return (*static_cast<const std::vector<Item>*>(owner))[value].name.data();
               },
               &items);
    for (size_t index = 0; index < items.size(); ++index) {
        const Item& item = items[index];
        bool added = false;
        const int32_t* first = placeName(&seen, item.name.data(), item.name.size(),
                                         nameHash(item.name.data(), item.name.size()),
                                         static_cast<int32_t>(index), &added);
        if (!added) {
            problem(hostPathOf(item), "one name on Windows with " + hostPathOf(items[*first]) +
                                          ", which differs from it only in letter case, and "
                                          "Windows does not tell them apart: rename one of "
                                          "them");
        }
    }
}

std::string hostPathOf(const Item& item) {
    if (!item.hostPath.empty()) return item.hostPath;
    return treeFolders[item.folderIndex].shown + "/" + item.entryName;
}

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
