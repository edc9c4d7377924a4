#include "installer/package.h"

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

// Bytes that Windows refuses anywhere in a name: 1-31 and < > " | ? *. Bit n
// of the masks stands for byte n, so that the test takes no branch per kind
// of byte: every byte of every entry's name goes through it.
static bool isRefusedByte(unsigned char c) {
    constexpr uint64_t kBelow64 = 0xFFFFFFFEu | uint64_t(1) << '<' | uint64_t(1) << '>' |
                                  uint64_t(1) << '"' | uint64_t(1) << '?' | uint64_t(1) << '*';
    constexpr uint64_t kFrom64 = uint64_t(1) << ('|' - 64);
    if (c < 64) return (kBelow64 >> c) & 1;
    return c < 128 && ((kFrom64 >> (c - 64)) & 1);
}

static bool equalsIgnoringAsciiCase(const char* text, size_t length, const char* word) {
    size_t i = 0;
    for (; i < length && word[i] != 0; ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != word[i]) return false;
    }
    return i == length && word[i] == 0;
}

// True when a component names a device: its part before the first '.', less
// the spaces that end that part, is a device name in any letter case.
static bool isDeviceName(const char* component, size_t length) {
    const void* dot = std::memchr(component, '.', length);
    size_t base = dot != nullptr ? static_cast<const char*>(dot) - component : length;
    while (base > 0 && component[base - 1] == ' ') --base;
    // Device names are 3, 4 (COM1), 6 (CONIN$) or 7 (CONOUT$) letters long.
    if (base != 3 && base != 4 && base != 6 && base != 7) return false;
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : devices) {
        if (equalsIgnoringAsciiCase(component, base, device)) return true;
    }
    if (base != 4) return false;
    if (!equalsIgnoringAsciiCase(component, 3, "COM") &&
        !equalsIgnoringAsciiCase(component, 3, "LPT")) {
        return false;
    }
    unsigned char digit = static_cast<unsigned char>(component[3]);
    // 0xB9, 0xB2 and 0xB3 are the superscripts one, two and three in 1252.
    return (digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

const char* windowsNameProblem(const char* name, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (isRefusedByte(static_cast<unsigned char>(name[i]))) {
            return "a character Windows refuses in a name";
        }
    }
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && name[i] != '\\') continue;
        const char* component = name + start;
        size_t size = i - start;
        if (size == 0) return "an empty folder or file name";
        if (component[size - 1] == '.' || component[size - 1] == ' ') {
            return "a name ending in a dot or a space";
        }
        if (isDeviceName(component, size)) return "a device name";
        start = i + 1;
    }
    return nullptr;
}

const char* entryNameProblem(const char (&name)[16]) {
    const void* end = std::memchr(name, 0, sizeof name);
    if (end == nullptr) return "name not terminated";
    if (!isSafeEntryName(name)) return "name leaves its folder";
    return windowsNameProblem(name, static_cast<const char*>(end) - name);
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
    if (image == nullptr || size <= 0) return fault(badEntry, 0, "an empty file");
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
        if (const char* problem = entryNameProblem(entry.name)) {
            return fault(badEntry, index, problem);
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

bool isPlainShortcutName(const PackageEntry& entry) {
    const void* end = std::memchr(entry.name, 0, sizeof entry.name);
    size_t length = end != nullptr ? static_cast<const char*>(end) - entry.name
                                   : sizeof entry.name;
    return std::memchr(entry.name, '\\', length) == nullptr;
}

int entriesUntilEnd(const unsigned char* image, int first) {
    int count = 0;
    while (!isEndOfTable(image, first + count)) ++count;
    return count;
}

bool buildEntryPath(char (&path)[kPathSize], const char* folder, const PackageEntry& entry) {
    size_t folderLength = std::strlen(folder);
    const void* end = std::memchr(entry.name, 0, sizeof entry.name);
    size_t nameLength = end != nullptr ? static_cast<const char*>(end) - entry.name
                                       : sizeof entry.name;
    if (folderLength + nameLength >= sizeof path) {
        path[0] = 0;
        return false;
    }
    std::memcpy(path, folder, folderLength);
    std::memcpy(path + folderLength, entry.name, nameLength);
    path[folderLength + nameLength] = 0;
    return true;
}
