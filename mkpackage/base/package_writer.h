// mkpackage/base/ holds what every folder uses: messages, host-file reading, bulk memory.
//
// What every mode of mkpackage shares: the limits a package has, reading a
// host file as the installer would, writing a package so that it appears
// whole or not at all, showing names and paths in one-line messages, and the
// layout of a package image from its records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "installer/package.h"
#include "mkpackage/base/bulk_memory.h"
#include "support/fileio.h"

// Largest package the installer can load.
constexpr uint64_t kLargestPackage = kLargestFileSize;

// Prints "mkpackage: message" on standard error and ends with status 1.
[[noreturn]] void die(const std::string& message);

// How readRegularFile opens and measures a file.
struct FileRead {
    bool followLinks = true;      // false: a symbolic link is refused, not followed
    int64_t expectedSize = -1;    // the size the file had when found, or -1
    uint64_t largest = UINT64_MAX;  // larger files are refused unread
};

// Reads a regular file whole, as the installer reads its package: opened
// without waiting (a FIFO in its place is refused, not waited on), and read
// only when it is a regular file no larger than how.largest and, when
// given, exactly how.expectedSize bytes long. False with *error saying why.
bool readRegularFile(const std::string& path, const FileRead& how, std::string* bytes,
                     std::string* error);

// A package file's table as --check and --list read it: its first
// `length` bytes, and the file's size, which the checker needs beside it.
struct PackageTable {
    Bulk bytes;
    size_t length = 0;
    int64_t fileSize = 0;
};

// Reads the entry table of a package file, as readRegularFile opens and
// judges the file, but only its table: the records up to and including the
// first whose first byte is 0 (the terminator), or to the end of the file
// when it has none, read with pread in bounded pieces. Nothing of the
// contents is read, so memory follows the entries, not the bytes. False
// with *error; a file that holds more than its size says is refused, as a
// file that grows while it is read.
bool readPackageTable(const std::string& path, uint64_t largest, PackageTable* table,
                      std::string* error);

// Writes bytes as the file path: into a temporary file beside it, renamed
// over path only once complete, so that a failed or interrupted run never
// leaves a half-written package under the final name. SIGINT, SIGTERM and
// SIGHUP while it runs remove the temporary file before the process ends.
// False with *error set on failure, and then no temporary file is left.
bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string* error);

// The same, for a file written in parts: writeAll(out, &error) writes them
// all to the open temporary file, or sets error and returns false, and then
// error is what this returns with.
bool writeStreamAtomically(const std::string& path,
                           const std::function<bool(int out, std::string* error)>& writeAll,
                           std::string* error);

// A name as a manifest would spell it: printable ASCII as it is, every
// other byte (and '%') as %XX.
std::string shownName(const std::string& name);

// A host path for a one-line message: control characters (C0 and DEL) as
// \xNN, C1 controls (U+0080 to U+009F) as \uNNNN, everything else as it is.
std::string shownPath(const std::string& path);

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
