/*
 * Turns package entries into bytes and back: names are read from and checked against the
 * fixed-size field, and records are written into a zero-filled image whose zeros end short names
 * and the table.
 */
#include "mkpackage/rules/package_records.h"

#include <cstddef>
#include <cstring>

#include "installer/package.h"

std::string entryName(const PackageEntry& entry) {
    const void* end = std::memchr(entry.name, 0, sizeof entry.name);
    size_t length = end != nullptr ? static_cast<const char*>(end) - entry.name : sizeof entry.name;
    return std::string(entry.name, length);
}

const char* nameProblem(const std::string& name) {
    // Static, so the pointer returned from it stays valid after the call.
    static const std::string tooLong =
        "longer than " + std::to_string(kLongestEntryName) + " bytes";
    if (name.size() > static_cast<size_t>(kLongestEntryName)) return tooLong.c_str();
    // The length check above bounds the copy, and the zeros end a shorter name for
    // entryNameProblem.
    char field[sizeof(PackageEntry::name)] = {};
    std::memcpy(field, name.data(), name.size());
    return entryNameProblem(field);
}

// A record's 32-bit field, little-endian as the installer reads it.
static void putLittleEndian(std::string* out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void putRecord(std::string* image, size_t index, const PackageRecord& record) {
    size_t at = index * sizeof(PackageEntry);
    // Copies no NUL and checks no length: the name must fit its field, and the image must already
    // be zero there.
    std::memcpy(&(*image)[at + offsetof(PackageEntry, name)], record.name.data(),
                record.name.size());
    putLittleEndian(image, at + offsetof(PackageEntry, dataOffset), record.offset);
    putLittleEndian(image, at + offsetof(PackageEntry, dataSize), record.size);
    putLittleEndian(image, at + offsetof(PackageEntry, flags), record.flags);
}

std::string layOutPackage(const std::vector<PackageRecord>& records,
                          const std::vector<const std::string*>& contents) {
    // Three records take four places, the last left zero as terminator.
    std::string image((records.size() + 1) * sizeof(PackageEntry), '\0');
    for (size_t i = 0; i < records.size(); ++i) putRecord(&image, i, records[i]);
    // Joined without gaps, so the caller's offsets must already follow this order.
    for (const std::string* content : contents) image += *content;
    return image;
}
