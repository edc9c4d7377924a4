// The uninstall list's lines, written and read (uninstall_list.h).
#include "uninstaller/uninstall_list.h"

#include <cstring>

#include "installer/package.h"

const char kListHeader[] = "Veltrane uninstall list 1\n";
const char kListEnd[] = "end\n";

static const char kHexDigits[] = "0123456789abcdef";

// Appends text at *at.
static void put(char*& at, const char* text) {
    size_t length = std::strlen(text);
    std::memcpy(at, text, length);
    at += length;
}

// The line is formatted by hand: a list holds a line for every entry of a
// package, and the Windows build would otherwise carry a printf.
int formatListItem(char (&line)[kListLineSize], const ListItem& item) {
    char* at = line;
    if (item.kind == ListItemKind::folder) {
        put(at, "folder ");
    } else {
        put(at, item.kind == ListItemKind::file ? "file " : "shortcut ");
        char digits[10];
        int count = 0;
        uint32_t size = item.size;
        do {
            digits[count++] = static_cast<char>('0' + size % 10);
            size /= 10;
        } while (size != 0);
        while (count > 0) *at++ = digits[--count];
        *at++ = ' ';
        for (size_t i = 0; i < kDigestSize; ++i) {
            *at++ = kHexDigits[item.digest[i] >> 4];
            *at++ = kHexDigits[item.digest[i] & 15];
        }
        *at++ = ' ';
        if (item.kind == ListItemKind::shortcut) {
            put(at, item.onDesktop ? "menu+desktop " : "menu ");
        }
    }
    put(at, item.name);
    *at++ = '\n';
    *at = 0;
    return static_cast<int>(at - line);
}

int listItemBound(const char* text, size_t size) {
    int lines = 0;
    for (size_t i = 0; i < size; ++i) lines += text[i] == '\n';
    return lines;
}

// One line being read: the bytes from `at` to the LF at `end`.
struct LineReader {
    const char* at;
    const char* end;
};

// Takes `word` and the space after it.
static bool takeWord(LineReader& line, const char* word) {
    size_t length = std::strlen(word);
    if (static_cast<size_t>(line.end - line.at) <= length ||
        std::memcmp(line.at, word, length) != 0 || line.at[length] != ' ') {
        return false;
    }
    line.at += length + 1;
    return true;
}

// A decimal size without leading zeros, up to the largest a package holds,
// and the space after it.
static bool takeSize(LineReader& line, uint32_t* size) {
    uint64_t value = 0;
    const char* start = line.at;
    while (line.at < line.end && *line.at >= '0' && *line.at <= '9') {
        value = value * 10 + static_cast<uint64_t>(*line.at - '0');
        if (value > 0x7FFFFFFF) return false;
        ++line.at;
    }
    size_t digits = static_cast<size_t>(line.at - start);
    if (digits == 0 || (digits > 1 && *start == '0')) return false;
    if (line.at == line.end || *line.at != ' ') return false;
    ++line.at;
    *size = static_cast<uint32_t>(value);
    return true;
}

// A lowercase hexadecimal digit's value, or -1 for any other character.
static int hexValue(char c) {
    const char* found = c == 0 ? nullptr : std::strchr(kHexDigits, c);
    return found == nullptr ? -1 : static_cast<int>(found - kHexDigits);
}

// 64 lowercase hexadecimal digits and the space after them, if any: what
// must follow is for the next reader to say.
static bool takeDigest(LineReader& line, unsigned char (&digest)[kDigestSize]) {
    if (static_cast<size_t>(line.end - line.at) < 2 * kDigestSize) return false;
    for (size_t i = 0; i < kDigestSize; ++i) {
        int high = hexValue(line.at[2 * i]);
        int low = hexValue(line.at[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    line.at += 2 * kDigestSize;
    if (line.at == line.end) return true;
    if (*line.at != ' ') return false;
    ++line.at;
    return true;
}

// The rest of the line as an entry's name, checked as the package's are.
static const char* takeName(LineReader& line, char (&name)[16], bool plain) {
    size_t length = static_cast<size_t>(line.end - line.at);
    if (length == 0) return "an item without a name";
    if (length > sizeof name - 1) return "a name longer than the package's 15 bytes";
    std::memset(name, 0, sizeof name);
    std::memcpy(name, line.at, length);
    if (std::memchr(name, 0, length) != nullptr) return "a name holding a NUL byte";
    const char* problem = entryNameProblem(name);
    if (problem != nullptr) return problem;
    if (plain && std::strchr(name, '\\') != nullptr) return "a shortcut name that names a folder";
    return nullptr;
}

// One item line; nullptr or what is wrong with it.
static const char* readItem(LineReader line, ListItem* item) {
    std::memset(item, 0, sizeof *item);
    if (takeWord(line, "folder")) {
        item->kind = ListItemKind::folder;
        return takeName(line, item->name, false);
    }
    bool shortcut = takeWord(line, "shortcut");
    if (!shortcut && !takeWord(line, "file")) return "a line that is no item";
    item->kind = shortcut ? ListItemKind::shortcut : ListItemKind::file;
    if (!takeSize(line, &item->size)) return "a size that is not a package's";
    if (!takeDigest(line, item->digest)) return "a SHA-256 that is not 64 lowercase hex digits";
    if (shortcut) {
        item->onDesktop = takeWord(line, "menu+desktop");
        if (!item->onDesktop && !takeWord(line, "menu")) return "a shortcut without its places";
    }
    return takeName(line, item->name, shortcut);
}

const char* parseUninstallList(const char* text, size_t size, ListItem* items, int capacity,
                               int* count, int* badLine) {
    *count = 0;
    *badLine = 1;
    size_t headerLength = sizeof kListHeader - 1;
    if (size < headerLength || std::memcmp(text, kListHeader, headerLength) != 0) {
        return "not an uninstall list";
    }
    const char* at = text + headerLength;
    const char* end = text + size;
    for (int number = 2;; ++number) {
        *badLine = number;
        const char* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
        if (lf == nullptr) return "the list is cut short: it has no last line \"end\"";
        if (lf - at == 3 && std::memcmp(at, "end", 3) == 0) {
            if (lf + 1 != end) return "more after the last line \"end\"";
            return nullptr;
        }
        if (*count == capacity) return "more items than the list has room for";
        const char* problem = readItem(LineReader{at, lf}, &items[*count]);
        if (problem != nullptr) return problem;
        ++*count;
        at = lf + 1;
    }
}
