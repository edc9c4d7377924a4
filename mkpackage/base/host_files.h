// Host files read as the installer reads its package: a regular file whole,
// or a package file's table alone, opened without waiting and judged by
// its size before a byte is read.
#pragma once

#include <cstdint>
#include <string>

#include "mkpackage/base/bulk_memory.h"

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
