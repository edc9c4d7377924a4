// One folder's names as they are on the drive, found as Windows finds names,
// whatever their letter case: the tables the host's path mapping
// (paths.cpp) keeps for each folder it has looked into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The names of one folder as they are on the drive, found as Windows finds
// names, whatever their letter case: an open-addressing table of their
// hashes (windowsNameHash), with the names end to end in one string. A
// lookup hashes its name once, and the hash serves again to add the name
// once it is made; adding one allocates nothing but the table's occasional
// growth.
struct FolderNames {
    struct Slot {
        uint64_t hash;
        uint32_t at;      // where the name starts in text; kRemovedName: removed
        uint32_t length;  // 0: the slot is free
    };
    std::vector<Slot> slots;  // a power of two of them, at most three quarters used
    std::string text;
    size_t count = 0;
};

// The name in the folder that is the same on Windows as `name`, whose hash
// (windowsNameHash) is `hash`; an empty view (data() nullptr) when there is
// none.
std::string_view findName(const FolderNames& names, std::string_view name, uint64_t hash);

// Adds a name that findName does not find. An empty name is never added:
// no component is empty.
void addName(FolderNames* names, std::string_view name, uint64_t hash);

// The mark of a slot whose name was removed: it still holds its place in
// the probe sequence of the names after it, and matches no name.
constexpr uint32_t kRemovedName = UINT32_MAX;

// Removes the name that findName finds for `name`, if any: the program has
// just removed that file or folder from the drive.
void removeName(FolderNames* names, std::string_view name, uint64_t hash);

// Adds every name the folder open at `folder` (any descriptor of it, O_PATH
// too) holds; of two that differ only in case, the first read stands.
void readFolderNames(int folder, FolderNames* names);
