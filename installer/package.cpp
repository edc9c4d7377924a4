#include "installer/package.h"

#include <cstdio>
#include <cstring>

bool isSafeEntryName(const char (&name)[16]) {
    const void* end = std::memchr(name, 0, sizeof name);
    if (end == nullptr) return false;
    size_t length = static_cast<const char*>(end) - name;
    if (length == 0 || name[0] == '\\' || name[0] == '/') return false;
    if (std::memchr(name, ':', length) != nullptr || std::memchr(name, '/', length) != nullptr) {
        return false;
    }
    // Walk the backslash-separated components looking for "..".
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i == length || name[i] == '\\') {
            if (i - start == 2 && name[start] == '.' && name[start + 1] == '.') return false;
            start = i + 1;
        }
    }
    return true;
}

// True when [offset, offset + size) lies inside an image of imageSize bytes;
// computed in 64 bits so that no sum can wrap.
static bool contentInside(const PackageEntry& entry, int64_t imageSize) {
    return static_cast<int64_t>(entry.dataOffset) + entry.dataSize <= imageSize;
}

static const char* fault(int* badEntry, int index, const char* problem) {
    if (badEntry != nullptr) *badEntry = index;
    return problem;
}

constexpr int64_t kRecordSize = sizeof(PackageEntry);

const char* checkPackage(const unsigned char* image, int64_t size, int* badEntry) {
    if (badEntry != nullptr) *badEntry = -1;
    if (image == nullptr || size <= 0) return fault(badEntry, 0, "empty image");
    const PackageEntry* table = packageTable(image);
    int shortcut = -1;
    int index = 0;
    for (;; ++index) {
        int64_t start = index * kRecordSize;
        if (start >= size) return fault(badEntry, index, "table has no terminator");
        if (image[start] == 0) break;
        if (start + kRecordSize > size) {
            return fault(badEntry, index, "entry cut off by the end of the file");
        }
        const PackageEntry& entry = table[index];
        if (std::memchr(entry.name, 0, sizeof entry.name) == nullptr) {
            return fault(badEntry, index, "name not terminated");
        }
        if (!isSafeEntryName(entry.name)) {
            return fault(badEntry, index, "name leaves its folder");
        }
        if (shortcut < 0 && std::strcmp(entry.name, kShortcutEntryName) == 0) shortcut = index;
        bool contentRead = entryWritesFile(entry) ||
                           (shortcut >= 0 && index < shortcut + kShortcutRunLength);
        if (contentRead && !contentInside(entry, size)) {
            return fault(badEntry, index, "content outside the file");
        }
    }
    return nullptr;
}

int findShortcutEntry(const unsigned char* image) {
    const PackageEntry* table = packageTable(image);
    for (int index = 0; !isEndOfTable(image, index); ++index) {
        if (std::strcmp(table[index].name, kShortcutEntryName) == 0) return index;
    }
    return -1;
}

int entriesUntilEnd(const unsigned char* image, int first) {
    int count = 0;
    while (!isEndOfTable(image, first + count)) ++count;
    return count;
}

bool buildEntryPath(char (&path)[kPathSize], const char* folder, const PackageEntry& entry) {
    int length = std::snprintf(path, sizeof path, "%s%.*s", folder,
                               static_cast<int>(sizeof entry.name), entry.name);
    if (length < 0 || length >= kPathSize) {
        path[0] = 0;
        return false;
    }
    return true;
}
