// mkpackage [--short-terminator | --no-terminator] [--truncate N]
//           [--allow-bad-names] OUT MANIFEST
//
// The manifest mode makes test packages, damaged ones included; a release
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
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "installer/package.h"
#include "mkpackage/base/host_files.h"
#include "mkpackage/base/messages.h"
#include "mkpackage/command/modes.h"
#include "mkpackage/rules/package_records.h"
#include "mkpackage/writing/atomic_write.h"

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
    if (entry.name.empty() || entry.name.size() > sizeof(PackageEntry::name)) {
        die("line " + std::to_string(line) + ": a name has 1 to " +
            std::to_string(sizeof(PackageEntry::name)) + " bytes");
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
        std::string error;
        if (!readRegularFile(content.substr(5), FileRead(), &entry.content, &error)) {
            die("line " + std::to_string(line) + ": " + content.substr(5) + ": " + error);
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
    } else {
        std::string error;
        if (!readRegularFile(path, FileRead(), &text, &error)) die(path + ": " + error);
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
        PackageRecord record;
        record.name = entry.name;
        record.flags = entry.flags;
        record.offset = entry.offset;
        record.size = entry.size;
        putRecord(&image, i, record);
    }
    return image;
}

}  // namespace

int writePackageFromManifest(int argc, char** argv) {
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
            die("unknown option " + option + " (see mkpackage --help)");
        }
    }
    if (argc - arg != 2) die("usage: mkpackage [options] OUT MANIFEST (see mkpackage --help)");
    std::vector<ManifestEntry> entries = readManifest(argv[arg + 1]);
    std::string image = buildPackage(entries, terminator);
    if (truncateTo >= 0 && static_cast<size_t>(truncateTo) < image.size()) image.resize(truncateTo);
    std::string error;
    if (!writeFileAtomically(argv[arg], image, &error)) die(std::string(argv[arg]) + ": " + error);
    return 0;
}

