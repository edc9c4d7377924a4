#include "mkpackage/rules/uninstall_rules.h"

#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "installer/package.h"
#include "mkpackage/base/messages.h"
#include "uninstaller/uninstall_list.h"

namespace {

using Digest = std::array<unsigned char, kDigestSize>;

// The SHA-256 of `size` bytes at `offset` of the open package, read in
// pieces of 1 MiB so that a large content never sits in memory whole.
bool rangeDigest(int file, uint64_t offset, uint64_t size, Digest* digest, std::string* why) {
    static std::string piece(1 << 20, '\0');
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    bool read = true;
    for (uint64_t done = 0; done < size;) {
        size_t wanted = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - done));
        ssize_t got = pread(file, &piece[0], wanted, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            *why = std::string("cannot read back the package's contents: ") +
                   (got == 0 ? "the file is shorter than its table says" : std::strerror(errno));
            read = false;
            break;
        }
        EVP_DigestUpdate(context, piece.data(), static_cast<size_t>(got));
        done += static_cast<uint64_t>(got);
    }
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest->data(), &length);
    EVP_MD_CTX_free(context);
    return read;
}

// What the list items are made of: each content's digest, taken once for
// every range the entries share (a package stores identical files once).
struct ListMaker {
    int file;
    std::unordered_map<uint64_t, Digest> digests;  // by offset << 32 | size
    std::string* list;
};

// Appends the item for one entry, its size and digest from the entry's
// content range.
bool addItem(ListMaker* maker, ListItemKind kind, bool onDesktop, const PackageEntry& entry,
             std::string* why) {
    ListItem item = {};
    item.kind = kind;
    item.onDesktop = onDesktop;
    std::memcpy(item.name, entry.name, sizeof item.name);
    item.name[sizeof item.name - 1] = 0;
    item.size = entry.dataSize;
    if (kind != ListItemKind::folder && maker->file >= 0) {
        uint64_t key = static_cast<uint64_t>(entry.dataOffset) << 32 | entry.dataSize;
        auto found = maker->digests.find(key);
        if (found == maker->digests.end()) {
            Digest digest;
            if (!rangeDigest(maker->file, entry.dataOffset, entry.dataSize, &digest, why)) {
                return false;
            }
            found = maker->digests.emplace(key, digest).first;
        }
        std::memcpy(item.digest, found->second.data(), kDigestSize);
    }
    char line[kListLineSize];
    maker->list->append(line, static_cast<size_t>(formatListItem(line, item)));
    return true;
}

// The line of text starting at *at, without its LF, and whether it had
// one; *at moves past it.
std::string takeLine(const std::string& text, size_t* at, bool* ended) {
    size_t lf = text.find('\n', *at);
    *ended = lf != std::string::npos;
    size_t end = *ended ? lf : text.size();
    std::string line = text.substr(*at, end - *at);
    *at = *ended ? lf + 1 : end;
    return line;
}

// A line as a message shows it, quoted, control bytes as \xNN.
std::string shownLine(const std::string& line, bool ended) {
    return "'" + shownPath(line) + "'" + (ended ? "" : " with no line feed after it");
}

// Where the list a package carries first differs from the one its table
// calls for: the line's number and what each says there; empty when they
// are the same bytes.
std::string firstDifference(const std::string& listed, const std::string& expected) {
    size_t atListed = 0, atExpected = 0;
    for (int number = 1;; ++number) {
        bool listedEnds = atListed == listed.size(), expectedEnds = atExpected == expected.size();
        if (listedEnds && expectedEnds) return "";
        bool listedLf = false, expectedLf = false;
        std::string here = takeLine(listed, &atListed, &listedLf);
        std::string wanted = takeLine(expected, &atExpected, &expectedLf);
        if (!listedEnds && !expectedEnds && here == wanted && listedLf == expectedLf) continue;
        std::string at = "the uninstall list differs from the table at line " +
                         std::to_string(number) + ": ";
        if (listedEnds) return at + "the list ends there, the table calls for " +
                               shownLine(wanted, expectedLf);
        if (expectedEnds) return at + "the list says " + shownLine(here, listedLf) +
                                 ", the table calls for nothing more";
        return at + "the list says " + shownLine(here, listedLf) + ", the table calls for " +
               shownLine(wanted, expectedLf);
    }
}

// What the uninstaller itself makes of a list it is given whole: the rule
// it refuses the list by, with the line, or empty when it takes it.
std::string parserVerdict(const std::string& listed) {
    int capacity = listItemBound(listed.data(), listed.size());
    std::vector<ListItem> items(static_cast<size_t>(capacity) + 1);
    int count = 0, badLine = 0;
    const char* problem = parseUninstallList(listed.data(), listed.size(), items.data(),
                                             capacity + 1, &count, &badLine);
    if (problem == nullptr) return "";
    return "; the uninstaller refuses it at line " + std::to_string(badLine) + ": " + problem;
}

// The list a package carries, read from its range: no more of it than the
// expected list and one line past it, which is all a comparison needs.
bool readListed(int file, const PackageEntry& entry, size_t expected, std::string* listed,
                bool* whole, std::string* why) {
    size_t wanted = std::min<size_t>(entry.dataSize, expected + kListLineSize);
    *whole = wanted == entry.dataSize;
    listed->assign(wanted, '\0');
    for (size_t done = 0; done < wanted;) {
        ssize_t got = pread(file, &(*listed)[done], wanted - done,
                            static_cast<off_t>(entry.dataOffset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            *why = std::string("cannot read the uninstall list: ") +
                   (got == 0 ? "the file is shorter than its table says" : std::strerror(errno));
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

// A finding that the package does not install as it reads: no warning.
void add(std::vector<Finding>* findings, int entry, const std::string& what) {
    Finding finding;
    finding.entry = entry;
    finding.what = what;
    findings->push_back(finding);
}

// The fix for every finding here.
const char kMakeAgain[] = "make the package again with mkpackage --tree ... --uninstaller";

}  // namespace

UninstallerEntries findUninstallerEntries(const unsigned char* table, int count) {
    UninstallerEntries found;
    const PackageEntry* entries = packageTable(table);
    for (int index = 0; index < count; ++index) {
        if (!entryWritesFile(entries[index])) continue;
        const char* name = entries[index].name;
        // Both names are ASCII, and no other 1252 letter is one of theirs in
        // Windows' letter case, so an ASCII comparison tells them as
        // Windows does.
        int* slot = strcasecmp(name, kUninstallerName) == 0     ? &found.program
                    : strcasecmp(name, kUninstallListName) == 0 ? &found.list
                                                                : nullptr;
        if (slot == nullptr) continue;
        bool exact = std::strcmp(name, kUninstallerName) == 0 ||
                     std::strcmp(name, kUninstallListName) == 0;
        if ((*slot >= 0 || !exact) && found.stray < 0) found.stray = index;
        if (*slot < 0) *slot = index;
    }
    return found;
}

bool tableUninstallList(const unsigned char* table, int count, int skip, int file,
                        std::string* list, std::string* why) {
    const PackageEntry* entries = packageTable(table);
    int run = findShortcutEntry(table);
    ListMaker maker{file, {}, list};
    list->assign(kListHeader);
    for (int index = 0; index < count; ++index) {
        const PackageEntry& entry = entries[index];
        bool inRun = run >= 0 && index >= run && index < run + kShortcutRunLength;
        if ((entryMakesDirectory(entry) &&
             !addItem(&maker, ListItemKind::folder, false, entry, why)) ||
            (entryWritesFile(entry) && index != skip &&
             !addItem(&maker, ListItemKind::file, false, entry, why)) ||
            (inRun && !addItem(&maker, ListItemKind::shortcut, index - run < kDesktopShortcuts,
                               entry, why))) {
            return false;
        }
    }
    list->append(kListEnd);
    return true;
}

std::vector<Finding> uninstallerFindings(const unsigned char* table, int count, int file) {
    std::vector<Finding> findings;
    UninstallerEntries carried = findUninstallerEntries(table, count);
    if (carried.stray >= 0) {
        add(&findings, carried.stray,
            std::string("a second ") + kUninstallerName + " or " + kUninstallListName +
                ", or one in other letters: on Windows it replaces the uninstaller's file "
                "checked here, so the uninstaller would run or read what nothing checked; " +
                kMakeAgain);
    }
    if (carried.list < 0) {
        if (carried.program >= 0) {
            add(&findings, carried.program,
                std::string("the uninstaller without its list: no entry writes the file ") +
                    kUninstallListName + ", so the uninstaller would find nothing to remove; " +
                    kMakeAgain);
        }
        return findings;
    }
    if (carried.program < 0) {
        add(&findings, carried.list,
            std::string("the uninstall list without the uninstaller: no entry writes the file ") +
                kUninstallerName + ", so nothing the install leaves could remove the game; " +
                kMakeAgain);
    }
    std::string expected, listed, why;
    bool whole = false;
    if (!tableUninstallList(table, count, carried.list, file, &expected, &why) ||
        !readListed(file, packageTable(table)[carried.list], expected.size(), &listed, &whole,
                    &why)) {
        add(&findings, -1, why);
        return findings;
    }
    std::string difference = firstDifference(listed, expected);
    if (!difference.empty()) {
        add(&findings, carried.list,
            difference + (whole ? parserVerdict(listed) : "") +
                "; the uninstaller removes exactly what the list names: " + kMakeAgain);
    }
    return findings;
}
