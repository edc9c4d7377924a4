// mkpackage --tree's walk of the game's folder: every folder and regular
// file below it as an item, named in code page 1252, checked against the
// installer's name rules, and read as the installer reads a file.
#include <dirent.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "installer/package.h"
#include "mkpackage/package_writer.h"
#include "mkpackage/tree_items.h"
#include "platform/host.h"

std::vector<std::pair<std::string, std::string>> problems;

void problem(const std::string& path, const std::string& what) {
    problems.emplace_back(path, what);
}

std::vector<std::pair<std::string, std::string>> warnings;

void warning(const std::string& path, const std::string& what) {
    warnings.emplace_back(path, what);
}

std::vector<std::string> excludePatterns;
std::string gameFolder;

// Whether --exclude leaves out the item at relative (below the game's
// folder) whose name is hostName.
static bool excluded(const std::string& relative, const std::string& hostName) {
    for (const std::string& pattern : excludePatterns) {
        if (fnmatch(pattern.c_str(), relative.c_str(), 0) == 0 ||
            fnmatch(pattern.c_str(), hostName.c_str(), 0) == 0) {
            return true;
        }
    }
    return false;
}

// Names that file managers and version control leave behind, hidden from
// the person who made the folder: a dot file or folder, or the thumbnail
// and folder settings files of Windows.
static bool isHidden(const std::string& hostName) {
    return hostName[0] == '.' || strcasecmp(hostName.c_str(), "Thumbs.db") == 0 ||
           strcasecmp(hostName.c_str(), "desktop.ini") == 0;
}

bool nameIn1252(const std::string& hostPath, const std::string& utf8Name, std::string* name) {
    if (utf8To1252(utf8Name, name)) return true;
    problem(hostPath, "the name has a character that Windows' code page 1252 lacks, so the "
                      "installer cannot name it");
    return false;
}

// True when an entry name fits the record's name field; otherwise notes it.
// The limit is on the whole path below the game's folder, as the package
// stores it, not on the file's own name.
static bool checkLength(const Item& item) {
    if (item.name.size() <= static_cast<size_t>(kLongestEntryName)) return true;
    bool inFolder = item.name.find('\\') != std::string::npos;
    problem(item.hostPath, std::to_string(item.name.size()) + " bytes as a package path (" +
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
    if (const char* why = nameProblem(item.name)) {
        problem(item.hostPath, std::string("the installer refuses this name: ") + why);
    }
}

void walk(const std::string& folder, const std::string& prefix, const std::string& relative,
          std::vector<Item>* items) {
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
        if (excluded(relative + hostName, hostName)) continue;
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
        if (!item.folder) {
            item.size = static_cast<uint64_t>(info.st_size);
            item.device = static_cast<uint64_t>(info.st_dev);
            item.inode = static_cast<uint64_t>(info.st_ino);
            item.modified = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
        }
        if (item.folder && !checkLength(item)) continue;
        checkName(item);
        if (isHidden(hostName)) {
            warning(item.hostPath, std::string("a hidden ") + (item.folder ? "folder" : "file") +
                                       ", packed; leave it out with --exclude '" + hostName +
                                       "'");
        }
        items->push_back(item);
        if (item.folder) walk(item.hostPath, item.name + "\\", relative + hostName + "/", items);
    }
}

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
