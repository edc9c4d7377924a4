// mkpackage: writes a package file from a folder or from a manifest of
// entries, checks a package the way the installer will act on it, or lists
// its table. The installer itself only reads packages.
//
//   mkpackage --tree TREE {--shortcut FILE | --link NAME.lnk=TARGET
//             [--arguments ARGS] [--icon FILE]}... OUT  (see mkpackage_tree.cpp)
//   mkpackage --check PACKAGE              (see mkpackage_check.cpp)
//   mkpackage --list PACKAGE
//   mkpackage [--short-terminator | --no-terminator] [--truncate N]
//             [--allow-bad-names] OUT MANIFEST
//
// The manifest mode is for test packages, damaged ones included; a release
// is made with --tree.
//
// MANIFEST ("-" for standard input) has one entry per line, three fields
// separated by tabs: NAME, FLAGS, CONTENT. Blank lines and lines starting
// with '#' are skipped. NAME and text content take %XX for any byte (%25 is
// '%'). A name must be one the installer accepts: at most 15 bytes, staying
// inside its folder, and one Windows stores as given (isStorableOnWindows);
// --allow-bad-names lets any name of 1 to 16 bytes through, for damaged test
// packages (16 bytes leave no terminating NUL). FLAGS is
// a number (decimal or 0x hex). CONTENT is one of:
//   -             no content (offset 0, size 0)
//   text:STRING   the bytes of STRING
//   file:PATH     the bytes of a file
//   zeros:N       N zero bytes
//   same:I        the same content as entry I (counted from 0)
//   raw:OFF:SIZE  the given offset and size, unchecked (for damaged packages)
// Contents follow the table and its terminator, in manifest order.
#include "tools/mkpackage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "installer/package.h"
#include "platform/host.h"

void die(const std::string& message) {
    std::fprintf(stderr, "mkpackage: %s\n", message.c_str());
    std::exit(1);
}

bool readWholeFile(const std::string& path, std::string* bytes) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    bytes->clear();
    char buffer[1 << 16];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes->append(buffer, got);
    bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string* error) {
    std::string temporary = path + ".partial-XXXXXX";
    int out = mkstemp(&temporary[0]);
    if (out < 0) {
        *error = std::string("cannot create a file beside it: ") + std::strerror(errno);
        return false;
    }
    // The mode a plain create would give, not mkstemp's owner-only one.
    mode_t mask = umask(0);
    umask(mask);
    int failure = fchmod(out, 0666 & ~mask) == 0 ? 0 : errno;
    for (size_t done = 0; failure == 0 && done < bytes.size();) {
        ssize_t put = write(out, bytes.data() + done, bytes.size() - done);
        if (put < 0) failure = errno;
        if (put == 0) failure = EIO;
        if (put > 0) done += static_cast<size_t>(put);
    }
    if (failure == 0 && fsync(out) != 0) failure = errno;
    if (close(out) != 0 && failure == 0) failure = errno;
    if (failure == 0 && rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
    if (failure != 0) {
        unlink(temporary.c_str());
        *error = std::string("cannot write: ") + std::strerror(failure);
        return false;
    }
    return true;
}

std::string shownName(const std::string& name) {
    std::string shown;
    for (unsigned char c : name) {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        shown += c > 0x20 && c < 0x7F && c != '%' ? std::string(1, static_cast<char>(c)) : escaped;
    }
    return shown;
}

const char* nameProblem(const std::string& name) {
    if (name.size() > 15) return "longer than 15 bytes";
    char field[16] = {};
    std::memcpy(field, name.data(), name.size());
    return entryNameProblem(field);
}

std::string windowsNameKey(const std::string& name) {
    return foldedName(utf8From1252(name.data(), name.size()));
}

static void putLittleEndian(std::string* out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Writes one 28-byte record at its place in the table.
static void putRecord(std::string* image, size_t index, const std::string& name,
                      uint32_t offset, uint32_t size, uint32_t flags) {
    size_t at = index * sizeof(PackageEntry);
    std::memcpy(&(*image)[at], name.data(), name.size());
    putLittleEndian(image, at + 16, offset);
    putLittleEndian(image, at + 20, size);
    putLittleEndian(image, at + 24, flags);
}

std::string layOutPackage(const std::vector<PackageRecord>& records,
                          const std::vector<const std::string*>& contents) {
    std::string image((records.size() + 1) * sizeof(PackageEntry), '\0');
    for (size_t i = 0; i < records.size(); ++i) {
        const PackageRecord& record = records[i];
        putRecord(&image, i, record.name, record.offset, record.size, record.flags);
    }
    for (const std::string* content : contents) image += *content;
    return image;
}

namespace {

struct ManifestEntry {
    std::string name;
    uint32_t flags = 0;
    std::string content;  // bytes to append, unless shared or raw
    bool hasContent = false;
    int sameAs = -1;
    bool raw = false;
    uint32_t offset = 0;
    uint32_t size = 0;
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(const std::string& text, int line) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes += text[i];
            continue;
        }
        int high = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
        int low = high >= 0 ? hexDigit(text[i + 2]) : -1;
        if (high < 0 || low < 0) die("line " + std::to_string(line) + ": bad %XX escape");
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return bytes;
}

uint32_t parseNumber(const std::string& text, int line) {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end != 0 || errno != 0 || value > UINT32_MAX) {
        die("line " + std::to_string(line) + ": bad number '" + text + "'");
    }
    return static_cast<uint32_t>(value);
}

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

bool allowBadNames = false;

ManifestEntry parseEntry(const std::string& text, int line, size_t entriesSoFar) {
    std::vector<std::string> fields = splitTabs(text);
    if (fields.size() != 3) die("line " + std::to_string(line) + ": expected NAME, FLAGS, CONTENT");
    ManifestEntry entry;
    entry.name = unescape(fields[0], line);
    if (entry.name.empty() || entry.name.size() > 16) {
        die("line " + std::to_string(line) + ": a name has 1 to 16 bytes");
    }
    const char* problem = nameProblem(entry.name);
    if (problem != nullptr && !allowBadNames) {
        die("line " + std::to_string(line) + ": name '" + shownName(entry.name) +
            "' is refused by the installer: " + problem);
    }
    entry.flags = parseNumber(fields[1], line);
    const std::string& content = fields[2];
    if (content == "-") {
    } else if (content.compare(0, 5, "text:") == 0) {
        entry.content = unescape(content.substr(5), line);
        entry.hasContent = true;
    } else if (content.compare(0, 5, "file:") == 0) {
        if (!readWholeFile(content.substr(5), &entry.content)) {
            die("line " + std::to_string(line) + ": cannot read " + content.substr(5));
        }
        entry.hasContent = true;
    } else if (content.compare(0, 6, "zeros:") == 0) {
        entry.content.assign(parseNumber(content.substr(6), line), '\0');
        entry.hasContent = true;
    } else if (content.compare(0, 5, "same:") == 0) {
        entry.sameAs = static_cast<int>(parseNumber(content.substr(5), line));
        if (static_cast<size_t>(entry.sameAs) >= entriesSoFar) {
            die("line " + std::to_string(line) + ": same: names an entry not yet listed");
        }
    } else if (content.compare(0, 4, "raw:") == 0) {
        size_t colon = content.find(':', 4);
        if (colon == std::string::npos) die("line " + std::to_string(line) + ": raw:OFF:SIZE");
        entry.raw = true;
        entry.offset = parseNumber(content.substr(4, colon - 4), line);
        entry.size = parseNumber(content.substr(colon + 1), line);
    } else {
        die("line " + std::to_string(line) + ": unknown content '" + content + "'");
    }
    return entry;
}

std::vector<ManifestEntry> readManifest(const std::string& path) {
    std::string text;
    if (path == "-") {
        int c;
        while ((c = std::getchar()) != EOF) text += static_cast<char>(c);
    } else if (!readWholeFile(path, &text)) {
        die("cannot read manifest " + path);
    }
    std::vector<ManifestEntry> entries;
    size_t start = 0;
    for (int line = 1; start < text.size(); ++line) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string row = text.substr(start, end - start);
        if (!row.empty() && row.back() == '\r') row.pop_back();
        start = end + 1;
        if (row.empty() || row[0] == '#') continue;
        entries.push_back(parseEntry(row, line, entries.size()));
    }
    return entries;
}

enum class Terminator { Record, Byte, None };

std::string buildPackage(std::vector<ManifestEntry>& entries, Terminator terminator) {
    size_t tableSize = entries.size() * sizeof(PackageEntry);
    size_t terminatorSize = terminator == Terminator::Record ? sizeof(PackageEntry)
                            : terminator == Terminator::Byte ? 1
                                                             : 0;
    std::string image(tableSize + terminatorSize, '\0');
    for (size_t i = 0; i < entries.size(); ++i) {
        ManifestEntry& entry = entries[i];
        if (entry.hasContent) {
            if (image.size() + entry.content.size() > UINT32_MAX) die("package too large");
            entry.offset = static_cast<uint32_t>(image.size());
            entry.size = static_cast<uint32_t>(entry.content.size());
            image += entry.content;
            std::string().swap(entry.content);
        } else if (entry.sameAs >= 0) {
            entry.offset = entries[entry.sameAs].offset;
            entry.size = entries[entry.sameAs].size;
        }
        putRecord(&image, i, entry.name, entry.offset, entry.size, entry.flags);
    }
    return image;
}

int writePackage(int argc, char** argv) {
    Terminator terminator = Terminator::Record;
    long long truncateTo = -1;
    int arg = 1;
    for (; arg < argc && argv[arg][0] == '-' && argv[arg][1] == '-'; ++arg) {
        std::string option = argv[arg];
        if (option == "--short-terminator") {
            terminator = Terminator::Byte;
        } else if (option == "--no-terminator") {
            terminator = Terminator::None;
        } else if (option == "--allow-bad-names") {
            allowBadNames = true;
        } else if (option == "--truncate" && arg + 1 < argc) {
            truncateTo = parseNumber(argv[++arg], 0);
        } else {
            die("unknown option " + option);
        }
    }
    if (argc - arg != 2) die("usage: mkpackage [options] OUT MANIFEST | mkpackage --list PACKAGE");
    std::vector<ManifestEntry> entries = readManifest(argv[arg + 1]);
    std::string image = buildPackage(entries, terminator);
    if (truncateTo >= 0 && static_cast<size_t>(truncateTo) < image.size()) image.resize(truncateTo);
    std::string error;
    if (!writeFileAtomically(argv[arg], image, &error)) die(std::string(argv[arg]) + ": " + error);
    return 0;
}

// Prints one line per entry and the checker's verdict. Reads only what the
// checker has vouched for, and stops at the first broken rule otherwise.
int listPackage(const char* path) {
    std::string image;
    if (!readWholeFile(path, &image)) die(std::string("cannot read ") + path);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(image.data());
    int badEntry = -1;
    const char* problem = checkPackage(bytes, static_cast<int64_t>(image.size()), &badEntry);
    int shown = problem == nullptr ? entriesUntilEnd(bytes, 0) : badEntry;
    std::printf("%-16s %10s %10s %10s\n", "name", "offset", "size", "flags");
    for (int i = 0; i < shown; ++i) {
        PackageEntry entry;
        std::memcpy(&entry, bytes + i * sizeof(PackageEntry), sizeof entry);
        std::printf("%-16.16s %10" PRIu32 " %10" PRIu32 " 0x%08" PRIx32 "\n", entry.name,
                    entry.dataOffset, entry.dataSize, entry.flags);
    }
    if (problem != nullptr) {
        std::printf("damaged: entry %d: %s\n", badEntry, problem);
        return 2;
    }
    std::printf("%d entries, %zu bytes, sound\n", shown, image.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--list") == 0) return listPackage(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0) return checkPackageFile(argv[2]);
    if (argc > 1 && std::strcmp(argv[1], "--tree") == 0) return makePackageFromTree(argc, argv);
    return writePackage(argc, argv);
}
