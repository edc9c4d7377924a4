// A package's records as the installer reads them: the limit on a
// package's size, the name a record's field holds and the names it may
// hold, and the table laid out from records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "installer/package.h"
#include "support/fileio.h"

// Largest package the installer can load.
constexpr uint64_t kLargestPackage = kLargestFileSize;

// The name an entry's 16-byte field holds, up to its NUL (all 16 bytes
// when it has none).
std::string entryName(const PackageEntry& entry);

// Why the installer would refuse an entry name (1252 bytes), or nullptr:
// over kLongestEntryName bytes, leaving its folder, or not stored as given
// on Windows.
const char* nameProblem(const std::string& name);

// One entry of a package to lay out: its name, flags and content range.
struct PackageRecord {
    std::string name;     // 1252 bytes, 1 to 16
    uint32_t flags = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
};

// The records' table, a whole zero record as terminator, and then
// `contents` in order; each record's offset and size are taken as given.
std::string layOutPackage(const std::vector<PackageRecord>& records,
                          const std::vector<const std::string*>& contents);

// Writes one record into image at its place in the table; image holds it.
void putRecord(std::string* image, size_t index, const PackageRecord& record);
