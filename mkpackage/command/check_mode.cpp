// mkpackage --check PACKAGE: whether the installer installs this package as
// it reads. mkpackage --list PACKAGE: its table, names shown as the
// installer shows them, then the same findings and verdict.
//
// --check opens the file as the installer does (a regular file, not waited
// on, no larger than a package can be) but reads only its table, since the
// rules judge the table and the sizes (the contents too only for a package
// that carries the uninstaller, whose list uninstall_rules.h holds to the
// table), and reports what the rule book
// (package_rules.h) finds, one line each on standard error:
//   mkpackage: PACKAGE: entry 3 'data\x': its folder 'data' is not made ...; put ...
//   mkpackage: PACKAGE: the package: no entry named kelvo320.lnk: ...
//   mkpackage: PACKAGE: warning: entry 5 'README.TXT': one name on Windows ...
// The exit status is 0 when nothing but warnings was found: then the
// installer, answered Yes to every question, ends with "Finished".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "installer/package.h"
#include "mkpackage/base/host_files.h"
#include "mkpackage/base/messages.h"
#include "mkpackage/command/modes.h"
#include "mkpackage/rules/package_records.h"
#include "mkpackage/rules/package_rules.h"
#include "mkpackage/rules/uninstall_rules.h"
#include "platform/host/host.h"
#include "uninstaller/uninstall_list.h"

namespace {

// A package file's table (readPackageTable), the contents left on disk;
// the run ends with the reason when it cannot be read.
void readPackage(const char* path, PackageTable* package) {
    std::string error;
    if (!readPackageTable(path, kLargestPackage, package, &error)) {
        die(std::string(path) + ": " + error);
    }
}

// "entry 3 'name'" for an entry of the image, "the package" for the whole.
std::string subject(const PackageTable& package, int entry) {
    if (entry < 0) return "the package";
    PackageEntry record;
    std::memcpy(&record, package.bytes.bytes + entry * sizeof(PackageEntry), sizeof record);
    return "entry " + std::to_string(entry) + " '" + shownName(entryName(record)) + "'";
}

// An entry's name as the installer shows it (terminalFormOf1252), padded to
// `width` characters.
std::string listedName(const std::string& name, size_t width) {
    std::string shown = terminalFormOf1252(name);
    size_t characters = 0;
    for (unsigned char c : shown) characters += (c & 0xC0) != 0x80 ? 1 : 0;
    if (characters < width) shown.append(width - characters, ' ');
    return shown;
}

// Whether the file's table makes no sense as names at all, as with a
// program or a document: its first entry's name is empty, or holds a
// control character (C0, DEL, or C1, which stands for a byte code page 1252
// leaves undefined), or fills the field without an end. Such a file is not
// a package, and saying that helps more than the first rule it breaks.
bool isNoPackage(const PackageTable& package) {
    if (package.length < sizeof(PackageEntry)) return false;
    PackageEntry first;
    std::memcpy(&first, package.bytes.bytes, sizeof first);
    size_t length = 0;
    while (length < sizeof first.name && first.name[length] != 0) {
        uint32_t letter = codePointOf1252(static_cast<unsigned char>(first.name[length++]));
        if (letter < 0x20 || (letter >= 0x7F && letter < 0xA0)) return true;
    }
    return length == 0 || length == sizeof first.name;
}

void refuseNoPackage(const char* path, const PackageTable& package) {
    if (!isNoPackage(package)) return;
    die(shownPath(path) + ": not a Veltrane package: its table makes no sense as names (a "
        "program or another kind of file?)");
}

// The package opened again for its contents, which only the uninstaller's
// rules read: still a regular file of the size found, its table still the
// one read. -1 with *why otherwise.
int openContents(const char* path, const PackageTable& package, std::string* why) {
    int file = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        *why = std::string("cannot read the file: ") + std::strerror(errno);
        return -1;
    }
    struct stat info;
    std::string again(package.length, '\0');
    if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != package.fileSize ||
        pread(file, &again[0], again.size(), 0) != static_cast<ssize_t>(again.size()) ||
        std::memcmp(again.data(), package.bytes.bytes, again.size()) != 0) {
        *why = "the file changed while it was read";
        close(file);
        return -1;
    }
    return file;
}

// The rules on the uninstaller, for a package that carries its program or
// its list, onto *findings; the run ends when its contents cannot be read.
void addUninstallerFindings(const char* path, const PackageTable& package,
                            std::vector<Finding>* findings) {
    const unsigned char* table = package.bytes.bytes;
    int count = entriesUntilEnd(table, 0);
    UninstallerEntries carried = findUninstallerEntries(table, count);
    if (carried.program < 0 && carried.list < 0) return;
    std::string why;
    int file = openContents(path, package, &why);
    if (file < 0) die(shownPath(path) + ": " + why);
    std::vector<Finding> found = uninstallerFindings(table, count, file);
    close(file);
    findings->insert(findings->end(), found.begin(), found.end());
}

// What the rule book finds in the package, and the uninstaller's rules once
// the installer's checker accepts it, one line each on standard error, as
// --check and --list both say it.
std::vector<Finding> reportFindings(const char* path, const PackageTable& package) {
    bool accepted = false;
    std::vector<Finding> findings =
        packageFindings(package.bytes.bytes, package.fileSize, &accepted);
    if (accepted) addUninstallerFindings(path, package, &findings);
    for (const Finding& finding : findings) {
        std::string text = finding.what;
        if (finding.other >= 0) text += subject(package, finding.other) + finding.whatAfter;
        std::fprintf(stderr, "mkpackage: %s: %s%s: %s\n", shownPath(path).c_str(),
                     finding.warning ? "warning: " : "", subject(package, finding.entry).c_str(),
                     text.c_str());
    }
    return findings;
}

}  // namespace

int checkPackageFile(const char* path) {
    PackageTable package;
    readPackage(path, &package);
    refuseNoPackage(path, package);
    std::vector<Finding> findings = reportFindings(path, package);
    if (!isSound(findings)) return 1;
    std::printf("%s: %d entries: the installer installs it\n", shownPath(path).c_str(),
                entriesUntilEnd(package.bytes.bytes, 0));
    return 0;
}

// Prints one line per entry, in words, then what the rule book finds, as
// --check says it, and the verdict. Reads only what the installer's checker
// has vouched for, and stops at the entry it refuses otherwise.
int listPackage(const char* path) {
    PackageTable package;
    readPackage(path, &package);
    refuseNoPackage(path, package);
    const unsigned char* bytes = package.bytes.bytes;
    int badEntry = -1;
    const char* problem = checkPackage(bytes, package.fileSize, &badEntry);
    int shown = problem == nullptr ? entriesUntilEnd(bytes, 0) : badEntry;
    int run = problem == nullptr ? findShortcutEntry(bytes) : -1;
    int folders = 0, files = 0, shortcuts = 0;
    std::printf("%-16s %-36s %10s\n", "name", "what", "bytes");
    for (int i = 0; i < shown; ++i) {
        PackageEntry entry;
        std::memcpy(&entry, bytes + i * sizeof(PackageEntry), sizeof entry);
        std::string what;
        if (run >= 0 && i >= run && i < run + kShortcutRunLength) {
            what = i - run < kDesktopShortcuts ? "shortcut: desktop and start menu"
                                               : "shortcut: start menu";
            ++shortcuts;
        } else if (entryMakesDirectory(entry)) {
            what = "folder";
            ++folders;
        } else if (entryWritesFile(entry)) {
            what = entry.dataSize == 0 ? "empty file" : "file";
            ++files;
        } else {
            what = "nothing (the installer passes it over)";
        }
        std::printf("%s %-36s %10" PRIu32 "\n", listedName(entryName(entry), 16).c_str(),
                    what.c_str(), entry.dataSize);
    }
    if (problem == nullptr) {
        UninstallerEntries carried = findUninstallerEntries(bytes, shown);
        if (carried.program >= 0 && carried.list >= 0) {
            std::printf("with the uninstaller %s and its list %s of what the install writes\n",
                        kUninstallerName, kUninstallListName);
        }
    }
    // The verdict is the rule book's, as --check gives it.
    std::vector<Finding> findings = reportFindings(path, package);
    if (!isSound(findings)) {
        std::fprintf(stderr, "mkpackage: %s: the installer refuses it (%s)\n",
                     shownPath(path).c_str(),
                     problem != nullptr ? "its checker refuses the table"
                                        : "installing it as it reads fails: see above");
        return 2;
    }
    std::printf("%d entries (%d folders, %d files, %d shortcuts), %" PRId64 " bytes: the installer "
                "accepts it\n", shown, folders, files, shortcuts, package.fileSize);
    return 0;
}
