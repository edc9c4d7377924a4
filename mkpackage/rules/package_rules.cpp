#include "mkpackage/rules/package_rules.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <unordered_map>

#include "installer/package.h"
#include "mkpackage/base/messages.h"
#include "mkpackage/rules/name_table.h"
#include "mkpackage/rules/package_records.h"

namespace {

void add(std::vector<Finding>* findings, int entry, const std::string& what,
         bool warning = false, int other = -1, const std::string& whatAfter = "") {
    Finding finding;
    finding.entry = entry;
    finding.what = what;
    finding.warning = warning;
    finding.other = other;
    finding.whatAfter = whatAfter;
    findings->push_back(finding);
}

// The folder an entry lies in, found made: the next entry mostly lies in
// it too, and a folder once made stays one, so its folders need no looking
// up again.
struct FolderSeen {
    const char* name = nullptr;
    size_t length = 0;
};

// Whether each folder a name lies in is made by an earlier entry, looked up
// outermost first ("a\b\c": "a", then "a\b"); when one is not, *missing
// gets its length. *seen is the last folder found made whole, kept from
// entry to entry.
bool foldersMade(const PackageEntry* table, NameTable* made, const char* name, size_t length,
                 FolderSeen* seen, size_t* missing) {
    // Mostly the name lies right in the folder the last one lay in.
    size_t last = seen->length;
    if (last > 0 && length > last + 1 && name[last] == '\\' &&
        std::memcmp(name, seen->name, last) == 0 &&
        std::memchr(name + last + 1, '\\', length - last - 1) == nullptr) {
        return true;
    }
    size_t whole = length;
    while (whole > 0 && name[whole - 1] != '\\') --whole;
    if (whole == 0) return true;  // at the top
    --whole;                      // less its backslash
    for (size_t at = 0; at <= whole; ++at) {
        if (at < whole && name[at] != '\\') continue;
        const int32_t* there = findName(made, name, at, nameHash(name, at));
        if (there == nullptr || !entryMakesDirectory(table[*there])) {
            *missing = at;
            return false;
        }
    }
    *seen = FolderSeen{name, whole};
    return true;
}

// The unpacking rules, over a table the installer's checker has accepted.
// `made` holds, for each name on Windows, the entry whose folder or file
// is there so far, as the installer unpacks in table order.
void checkUnpacking(const unsigned char* image, std::vector<Finding>* findings) {
    const PackageEntry* table = packageTable(image);
    int count = entriesUntilEnd(image, 0);
    NameTable made;
    startNames(&made, static_cast<size_t>(count),
               [](const void* owner, int value) {
                   return static_cast<const PackageEntry*>(owner)[value].name;
               },
               table);
    FolderSeen lastFolder;
    // Each entry's name is measured and hashed kAhead entries before its
    // look-up, and its slot fetched then: enough to cover the time memory
    // takes to answer. The checker has found each name terminated inside
    // its field.
    constexpr int kAhead = 16;
    struct Ahead {
        size_t length;
        uint64_t hash;
    } ahead[kAhead];
    auto fetch = [&](int index) {
        size_t length = std::strlen(table[index].name);
        ahead[index % kAhead] = Ahead{length, nameHash(table[index].name, length)};
        prefetchName(made, ahead[index % kAhead].hash);
    };
    for (int index = 0; index < kAhead && index < count; ++index) fetch(index);
    for (int index = 0; index < count; ++index) {
        const Ahead here = ahead[index % kAhead];
        if (index + kAhead < count) fetch(index + kAhead);
        const PackageEntry& entry = table[index];
        bool folder = entryMakesDirectory(entry);
        bool file = entryWritesFile(entry);
        if (folder && file) {
            add(findings, index, "both flag bits: a folder is made, then writing the same "
                                 "path as a file fails; give it one");
        }
        if (!folder && !file) continue;  // passed over by the installer
        size_t length = here.length;
        size_t at = 0;
        if (!foldersMade(table, &made, entry.name, length, &lastFolder, &at)) {
            add(findings, index, "its folder '" + shownName(std::string(entry.name, at)) +
                                     "' is not made by an earlier entry; put its folder's "
                                     "entry before it");
        }
        bool added = false;
        int32_t* there = placeName(&made, entry.name, length, here.hash, index, &added);
        if (added) continue;
        int other = *there;
        bool folderThere = entryMakesDirectory(table[other]);
        if (folderThere && !folder) {
            add(findings, index, "one name on Windows with folder ", false, other,
                ": writing a file where a folder is fails; rename one");
        } else if (!folderThere && folder) {
            add(findings, index, "one name on Windows with file ", false, other,
                ": making a folder where a file is fails; rename one");
        } else if (!folder) {
            add(findings, index, "one name on Windows with ", true, other,
                ", which this file overwrites");
        }
        if (!folderThere) *there = index;  // a folder stays what is there
    }
}

// The shortcut run: found, long enough for the start menu, each name a plain
// file name, and names that stay apart in the folder they are written to.
void checkShortcutRun(const unsigned char* image, std::vector<Finding>* findings) {
    int first = findShortcutEntry(image);
    if (first < 0) {
        add(findings, -1, std::string("no entry named ") + kShortcutEntryName +
                              ": accepting a shortcut offer fails; end the table with "
                              "the three shortcuts, the first named so");
        return;
    }
    int run = entriesUntilEnd(image, first);
    if (run < kShortcutRunLength) {
        add(findings, first, "only " + std::to_string(run) + " entries from " +
                                 kShortcutEntryName + " to the end of the table: the installer "
                                 "places it and the two after it as the three shortcuts (the "
                                 "first two on the desktop, all three in the start menu); "
                                 "put three shortcuts last");
        return;
    }
    const PackageEntry* table = packageTable(image);
    std::unordered_map<std::string, int> names;
    for (int index = first; index < first + kShortcutRunLength; ++index) {
        std::string name = entryName(table[index]);
        if (!isPlainShortcutName(table[index])) {
            add(findings, index, "a shortcut's name holds a folder: the installer refuses "
                                 "the shortcut run; name it without one");
            continue;
        }
        auto placed = names.emplace(windowsNameKey(name), index);
        if (!placed.second) {
            add(findings, index, "one name on Windows with shortcut ", true,
                placed.first->second, ", which this one overwrites in the shortcut folders");
        }
    }
    // A shortcut after the three, with no flag bit to unpack it, is packed
    // for nothing: the installer never writes it anywhere.
    for (int index = first + kShortcutRunLength; table[index].name[0] != 0; ++index) {
        std::string name = entryName(table[index]);
        bool isShortcut = name.size() > 4 && windowsNameKey(name.substr(name.size() - 4)) ==
                                                 windowsNameKey(".lnk");
        if (isShortcut && (table[index].flags & (kEntryMakeDirectory | kEntryWriteFile)) == 0) {
            add(findings, index, "a shortcut past the three the installer places, with no "
                                 "flag bit: it is never installed", true);
        }
    }
}

// A byte of a name as a packager would type it: the letter, or \xNN.
std::string shownByte(unsigned char byte) {
    if (byte < 0x20 || byte == 0x7F) {
        static const char digits[] = "0123456789ABCDEF";
        return std::string("\\x") + digits[byte >> 4] + digits[byte & 15];
    }
    return shownName(std::string(1, static_cast<char>(byte)));
}

// The rule one component of a name breaks, as nameRuleText says it; empty
// when it breaks none.
std::string componentRuleText(const std::string& component) {
    if (component.empty()) return "an empty folder or file name (two backslashes together)";
    if (component == "..") return "'..' stands for the folder above: rename it";
    for (unsigned char byte : component) {
        if (byte < 0x20 || std::strchr("<>\"|?*", byte) != nullptr) {
            return "'" + shownByte(byte) + "' is a character Windows refuses in a name: "
                   "rename it";
        }
    }
    if (component.back() == '.' || component.back() == ' ') {
        return std::string("Windows drops the ") + (component.back() == '.' ? "dot" : "space") +
               " that ends a name, so the file would get another name: rename it";
    }
    size_t base = component.find('.');
    std::string device = component.substr(0, base);
    while (!device.empty() && device.back() == ' ') device.pop_back();
    char field[sizeof(PackageEntry::name)] = {};
    std::memcpy(field, device.data(), std::min(device.size(), sizeof field - 1));
    if (entryNameProblem(field) != nullptr) {
        for (char& c : device) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return shownName(device) + " is a device name on Windows" +
               (base != std::string::npos ? ", whatever follows the dot" : "") + ": rename it";
    }
    return "";
}

}  // namespace

std::string nameRuleText(const std::string& name) {
    const char* problem = nameProblem(name);
    if (problem == nullptr) return "";
    if (name.find(':') != std::string::npos) {
        return "':' separates a drive or a stream on Windows: rename it";
    }
    if (name.find('/') != std::string::npos) {
        return "'/' separates folders on Windows, so the name leaves its own: rename it";
    }
    if (!name.empty() && name[0] == '\\') {
        return "a name that starts with a backslash starts at the top of the drive: rename it";
    }
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '\\') continue;
        std::string text = componentRuleText(name.substr(start, i - start));
        if (!text.empty()) return text;
        start = i + 1;
    }
    return problem;
}

std::vector<Finding> packageFindings(const unsigned char* image, int64_t size, bool* accepted) {
    std::vector<Finding> findings;
    if (accepted != nullptr) *accepted = false;
    if (size > static_cast<int64_t>(kLargestPackage)) {
        add(&findings, -1, "the package is " + std::to_string(size) + " bytes, over the " +
                               std::to_string(kLargestPackage) + " the installer can load; "
                               "make it smaller");
        return findings;
    }
    int badEntry = -1;
    if (const char* problem = checkPackage(image, size, &badEntry)) {
        // A record the image does not hold whole is no entry to name.
        bool whole = badEntry >= 0 && (badEntry + 1) * int64_t(sizeof(PackageEntry)) <= size;
        std::string why = problem;
        if (whole) {
            const PackageEntry& record = packageTable(image)[badEntry];
            std::string named = entryName(record);
            if (named.size() < sizeof record.name) {
                std::string rule = nameRuleText(named);
                if (!rule.empty()) why = "its name: " + rule;
            }
        }
        if (why == problem) why += "; the file is damaged: make it again (mkpackage --tree)";
        add(&findings, whole ? badEntry : -1, "the installer refuses the package: " + why);
        return findings;
    }
    if (accepted != nullptr) *accepted = true;
    checkUnpacking(image, &findings);
    checkShortcutRun(image, &findings);
    return findings;
}

bool isSound(const std::vector<Finding>& findings) {
    for (const Finding& finding : findings) {
        if (!finding.warning) return false;
    }
    return true;
}
