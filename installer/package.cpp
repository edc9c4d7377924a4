#include "installer/package.h"

#include <cstring>

// What a byte is to the name rules, as bits: one Windows refuses anywhere in
// a name (1-31 and < > " | ? *), one that takes a name out of its folder
// (':' and '/'), and the backslash that separates folders. Every byte of
// every entry's name is looked up here, once.
constexpr unsigned kRefusedByte = 1, kLeavingByte = 2, kSeparatorByte = 4;

struct ByteKinds {
    uint8_t of[256] = {};
    constexpr ByteKinds() {
        for (int c = 1; c < 32; ++c) of[c] = kRefusedByte;
        const char refused[] = "<>\"|?*";
        for (int i = 0; refused[i] != 0; ++i) {
            of[static_cast<unsigned char>(refused[i])] = kRefusedByte;
        }
        of[static_cast<unsigned char>(':')] = kLeavingByte;
        of[static_cast<unsigned char>('/')] = kLeavingByte;
        of[static_cast<unsigned char>('\\')] = kSeparatorByte;
    }
};
static constexpr ByteKinds kByteKinds;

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
    // Each starts with A, C, L, N or P: most other names are told apart by
    // their first letter, before anything else is looked at.
    switch (component[0] & ~0x20) {
        case 'A': case 'C': case 'L': case 'N': case 'P': break;
        default: return false;
    }
    size_t base = 0;
    while (base < length && component[base] != '.') ++base;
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

// The rule one backslash-separated component breaks on Windows, or nullptr.
static const char* componentProblem(const char* component, size_t size) {
    if (size == 0) return "an empty folder or file name";
    if (component[size - 1] == '.' || component[size - 1] == ' ') {
        return "a name ending in a dot or a space";
    }
    if (isDeviceName(component, size)) return "a device name";
    return nullptr;
}

// What one pass over a name finds, for the rules that look at it: whether
// it leaves its folder (it is empty or starts with a backslash, or holds a
// ':', a '/' or a ".." component), whether it holds a byte Windows refuses,
// and the first rule one of its components breaks. The checker looks at
// every name of a package, so it reads each byte once for its kind, and
// once more only where the name has folders.
struct NameScan {
    bool leaves;
    bool refused;
    const char* component;
};

// One component's share of a scan: a ".." leaves the folder, and the first
// component that breaks a rule is the one told.
static void scanComponent(NameScan* scan, const char* component, size_t size) {
    if (size == 2 && component[0] == '.' && component[1] == '.') scan->leaves = true;
    if (scan->component == nullptr) scan->component = componentProblem(component, size);
}

static NameScan scanName(const char* name, size_t length) {
    unsigned kinds = 0;
    for (size_t i = 0; i < length; ++i) {
        kinds |= kByteKinds.of[static_cast<unsigned char>(name[i])];
    }
    NameScan scan{length == 0 || name[0] == '\\' || (kinds & kLeavingByte) != 0,
                  (kinds & kRefusedByte) != 0, nullptr};
    // The components, split at the backslashes the first pass saw.
    const char* end = name + length;
    const char* start = name;
    if ((kinds & kSeparatorByte) != 0) {
        for (const char* at = name; at < end; ++at) {
            if (*at != '\\') continue;
            scanComponent(&scan, start, static_cast<size_t>(at - start));
            start = at + 1;
        }
    }
    scanComponent(&scan, start, static_cast<size_t>(end - start));
    return scan;
}

bool isSafeEntryName(const char (&name)[16]) {
    const void* end = std::memchr(name, 0, sizeof name);
    return end != nullptr && !scanName(name, static_cast<const char*>(end) - name).leaves;
}

const char* windowsNameProblem(const char* name, size_t length) {
    NameScan scan = scanName(name, length);
    return scan.refused ? "a character Windows refuses in a name" : scan.component;
}

const char* entryNameProblem(const char (&name)[16]) {
    const void* end = std::memchr(name, 0, sizeof name);
    if (end == nullptr) return "name not terminated";
    NameScan scan = scanName(name, static_cast<const char*>(end) - name);
    if (scan.leaves) return "name leaves its folder";
    return scan.refused ? "a character Windows refuses in a name" : scan.component;
}

// True when an entry is the first of the shortcut run: its name is
// kShortcutEntryName, compared with the terminator in one fixed-size
// comparison (the field is longer than the name).
static bool isShortcutEntry(const PackageEntry& entry) {
    static_assert(sizeof kShortcutEntryName <= sizeof entry.name, "the name fits the field");
    return std::memcmp(entry.name, kShortcutEntryName, sizeof kShortcutEntryName) == 0;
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
        if (shortcut < 0 && isShortcutEntry(entry)) shortcut = index;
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
        if (isShortcutEntry(table[index])) return index;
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
