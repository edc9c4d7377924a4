// mkpackage --check PACKAGE: whether the installer installs this package
// from its own content without failing.
//
// It runs the installer's own checker, which decides whether the package is
// loaded at all, and then the rules of the format that the installer relies
// on without checking them, because it acts on the table strictly in order:
// a folder's entry comes before anything inside it; no entry has both flag
// bits (a folder made, then the same path written as a file, which fails);
// the shortcut run is there, "kelvo320.lnk" and two entries after it; and no
// two names are one on Windows. Each finding is printed with the entry's
// index and name; the exit status is 0 only when there are none.
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "installer/package.h"
#include "tools/mkpackage.h"

namespace {

std::string entryNameOf(const PackageEntry& entry) {
    const void* end = std::memchr(entry.name, 0, sizeof entry.name);
    size_t length = end != nullptr ? static_cast<const char*>(end) - entry.name : sizeof entry.name;
    return std::string(entry.name, length);
}

struct Findings {
    const char* path;
    int count = 0;

    void add(int index, const std::string& name, const std::string& what) {
        std::printf("mkpackage: %s: entry %d '%s': %s\n", path, index, shownName(name).c_str(),
                    what.c_str());
        ++count;
    }
};

// The folders an entry's name lies in, outermost first: "a\b\c" gives "a"
// and "a\b".
std::vector<std::string> enclosingFolders(const std::string& name) {
    std::vector<std::string> folders;
    for (size_t at = name.find('\\'); at != std::string::npos; at = name.find('\\', at + 1)) {
        folders.push_back(name.substr(0, at));
    }
    return folders;
}

// The rules the installer does not check, over a table it has accepted.
void checkOrder(const unsigned char* image, Findings* findings) {
    const PackageEntry* table = packageTable(image);
    std::unordered_set<std::string> madeFolders;              // Windows name keys
    std::unordered_map<std::string, int> unpackedNames;       // key -> first index
    for (int index = 0; !isEndOfTable(image, index); ++index) {
        const PackageEntry& entry = table[index];
        std::string name = entryNameOf(entry);
        bool folder = entryMakesDirectory(entry);
        bool file = entryWritesFile(entry);
        if (folder && file) {
            findings->add(index, name, "both flag bits: a folder is made, then writing the "
                                       "same path as a file fails");
        }
        if (!folder && !file) continue;  // passed over by the installer
        for (const std::string& parent : enclosingFolders(name)) {
            if (madeFolders.count(windowsNameKey(parent)) == 0) {
                findings->add(index, name, "its folder '" + shownName(parent) +
                                               "' is not made by an earlier entry");
                break;
            }
        }
        std::string key = windowsNameKey(name);
        auto placed = unpackedNames.emplace(key, index);
        if (!placed.second) {
            const PackageEntry& first = table[placed.first->second];
            findings->add(index, name, "one name on Windows with entry " +
                                           std::to_string(placed.first->second) + " '" +
                                           shownName(entryNameOf(first)) + "'");
        }
        if (folder) madeFolders.insert(key);
    }
}

// The shortcut run: found, long enough, and three names that stay apart in
// the one folder they are written to.
void checkShortcutRun(const unsigned char* image, Findings* findings) {
    int first = findShortcutEntry(image);
    if (first < 0) {
        findings->add(entriesUntilEnd(image, 0), "", std::string("no entry named ") +
                                                         kShortcutEntryName +
                                                         ": the shortcut offers fail");
        return;
    }
    int run = entriesUntilEnd(image, first);
    if (run < kShortcutRunLength) {
        findings->add(first, kShortcutEntryName,
                      "the shortcut run has " + std::to_string(run) +
                          " entries before the end of the table; 3 are needed");
        return;
    }
    const PackageEntry* table = packageTable(image);
    std::unordered_map<std::string, int> names;
    for (int index = first; index < first + kShortcutRunLength; ++index) {
        std::string name = entryNameOf(table[index]);
        auto placed = names.emplace(windowsNameKey(name), index);
        if (!placed.second) {
            findings->add(index, name, "one name on Windows with shortcut entry " +
                                           std::to_string(placed.first->second) +
                                           ", in the same shortcut folder");
        }
    }
}

}  // namespace

int checkPackageFile(const char* path) {
    std::string bytes;
    if (!readWholeFile(path, &bytes)) die(std::string(path) + ": cannot read");
    const unsigned char* image = reinterpret_cast<const unsigned char*>(bytes.data());
    Findings findings{path};
    if (bytes.size() > kLargestPackage) {
        findings.add(0, "", "the package is " + std::to_string(bytes.size()) +
                                " bytes, over the 2147483647 the installer can load");
        return 1;
    }
    int badEntry = -1;
    if (const char* problem = checkPackage(image, static_cast<int64_t>(bytes.size()), &badEntry)) {
        // The installer passes the whole package over; nothing else matters.
        std::string name;
        if (static_cast<size_t>(badEntry + 1) * sizeof(PackageEntry) <= bytes.size()) {
            name = entryNameOf(packageTable(image)[badEntry]);
        }
        findings.add(badEntry, name, std::string("the installer refuses the package: ") + problem);
        return 1;
    }
    checkOrder(image, &findings);
    checkShortcutRun(image, &findings);
    if (findings.count > 0) return 1;
    std::printf("%s: %d entries: the installer installs it\n", path, entriesUntilEnd(image, 0));
    return 0;
}
