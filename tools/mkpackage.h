// What the modes of mkpackage share: reading and writing whole files, the
// name rules a package made for release must keep, and the layout of a
// package image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Prints "mkpackage: message" and ends with status 1.
[[noreturn]] void die(const std::string& message);

// The whole file at path, or false.
bool readWholeFile(const std::string& path, std::string* bytes);

// Writes bytes as the file path: into a temporary file beside it, renamed
// over path only once complete, so that a failed or interrupted run never
// leaves a half-written package under the final name. False with *error set
// on failure, and then no temporary file is left either.
bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string* error);

// A name as a manifest would spell it: printable ASCII as it is, every
// other byte (and '%') as %XX.
std::string shownName(const std::string& name);

// Why the installer would refuse an entry name (1252 bytes), or nullptr:
// over 15 bytes, leaving its folder, or not stored as given on Windows.
const char* nameProblem(const std::string& name);

// The form of a 1252 name by which Windows tells names apart: two names
// are one on Windows when their keys are equal.
std::string windowsNameKey(const std::string& name);

// One entry of a package to lay out: its name, flags and content.
struct PackageRecord {
    std::string name;     // 1252 bytes, 1 to 16
    uint32_t flags = 0;
    uint32_t offset = 0;  // set by layOutPackage for entries with content
    uint32_t size = 0;
};

// Largest package the installer can load: its sizes are signed 32-bit.
constexpr uint64_t kLargestPackage = 0x7FFFFFFF;

// Writes the records' table, a whole zero record as terminator, and then
// `contents` in order; each record's offset and size are taken as given.
std::string layOutPackage(const std::vector<PackageRecord>& records,
                          const std::vector<const std::string*>& contents);

// mkpackage --tree: a package made from a folder (mkpackage_tree.cpp).
int makePackageFromTree(int argc, char** argv);

// mkpackage --check: whether the installer installs a package from its own
// content without failing (mkpackage_check.cpp).
int checkPackageFile(const char* path);
