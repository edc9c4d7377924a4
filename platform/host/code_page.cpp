// Code page 1252 on the Linux host: a name's bytes are in code page 1252 on
// Windows and in UTF-8 on Linux, and Windows finds a name whatever the
// letter case of its letters, not only of ASCII ones.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/host/host.h"

// What 0x80-0x9F stand for in code page 1252, where it differs from
// Latin-1: mostly letters and punctuation (€, Š, Œ, curly quotes). The five bytes it leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the C1 controls of the
// same value, as Windows' own conversion has them. From 0xA0 on, 1252 and
// Unicode agree.
static const uint16_t kCodePage1252From80[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

uint32_t codePointOf1252(unsigned char byte) {
    return byte >= 0x80 && byte < 0xA0 ? kCodePage1252From80[byte - 0x80] : byte;
}

int byteOf1252(uint32_t codePoint) {
    if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF)) {
        return static_cast<int>(codePoint);
    }
    for (int i = 0; i < 32; ++i) {
        if (kCodePage1252From80[i] == codePoint) return 0x80 + i;
    }
    return -1;
}

static void appendUtf8(std::string* out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        *out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        *out += static_cast<char>(0xC0 | (codePoint >> 6));
        *out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        *out += static_cast<char>(0xE0 | (codePoint >> 12));
        *out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (codePoint >> 18));
        *out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

bool isAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::string utf8From1252(const char* text, size_t length) {
    if (isAscii(std::string_view(text, length))) return std::string(text, length);
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        appendUtf8(&out, codePointOf1252(static_cast<unsigned char>(text[i])));
    }
    return out;
}

std::string terminalFormOf1252(std::string_view text) {
    std::string shown;
    for (unsigned char c : text) {
        uint32_t codePoint = codePointOf1252(c);
        if (codePoint < 0x20 || codePoint == 0x7F || (codePoint >= 0x80 && codePoint < 0xA0)) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            shown += escaped;
        } else {
            appendUtf8(&shown, codePoint);
        }
    }
    return shown;
}

std::string terminalFormOfHostText(std::string_view text) {
    std::string shown;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        char escaped[12];
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            std::snprintf(escaped, sizeof escaped, "\\u%04X", next);
            shown += escaped;
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            shown += escaped;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

// Reads the code point that starts at text[*at] and moves *at past it; -1
// (moving one byte) where the bytes are not well-formed UTF-8.
static int32_t nextCodePoint(std::string_view text, size_t* at) {
    unsigned char lead = static_cast<unsigned char>(text[*at]);
    if (lead < 0x80) {
        ++*at;
        return lead;
    }
    int extra = (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2 : (lead >> 3) == 30 ? 3 : -1;
    if (extra < 0 || *at + extra >= text.size()) {
        ++*at;
        return -1;
    }
    int32_t codePoint = lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        unsigned char next = static_cast<unsigned char>(text[*at + k]);
        if ((next & 0xC0) != 0x80) {
            ++*at;
            return -1;
        }
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    static const int32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (codePoint < kSmallest[extra] || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        ++*at;
        return -1;
    }
    *at += extra + 1;
    return codePoint;
}

bool utf8To1252(const std::string& text, std::string* out) {
    out->clear();
    for (size_t at = 0; at < text.size();) {
        int32_t codePoint = nextCodePoint(text, &at);
        int byte = codePoint < 0 ? -1 : byteOf1252(static_cast<uint32_t>(codePoint));
        if (byte < 0) return false;
        *out += static_cast<char>(byte);
    }
    return true;
}

// The capital a letter of 1252 compares as, as Windows' table has it; every
// other code point compares as itself.
static uint32_t capitalOf(uint32_t codePoint) {
    if (codePoint >= 'a' && codePoint <= 'z') return codePoint - 0x20;
    if (codePoint >= 0xE0 && codePoint <= 0xFE && codePoint != 0xF7) return codePoint - 0x20;
    switch (codePoint) {
        case 0xFF: return 0x178;   // ÿ, Ÿ
        case 0x161: return 0x160;  // š, Š
        case 0x153: return 0x152;  // œ, Œ
        case 0x17E: return 0x17D;  // ž, Ž
        default: return codePoint;
    }
}

static char asciiCapital(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

std::string foldedName(std::string_view utf8Name) {
    if (isAscii(utf8Name)) {
        std::string folded(utf8Name);
        for (char& c : folded) c = asciiCapital(c);
        return folded;
    }
    std::string folded;
    folded.reserve(utf8Name.size());
    for (size_t at = 0; at < utf8Name.size();) {
        size_t from = at;
        int32_t codePoint = nextCodePoint(utf8Name, &at);
        if (codePoint < 0) {
            folded.append(utf8Name.substr(from, at - from));  // kept as it is
        } else {
            appendUtf8(&folded, capitalOf(static_cast<uint32_t>(codePoint)));
        }
    }
    return folded;
}

// FNV-1a over the folded bytes, so that names that are one on Windows hash
// alike. An ASCII name is folded as it is hashed, in one pass with no copy:
// the folder lookups of an install, which are nearly all of this kind,
// allocate nothing. A name with any other byte is folded whole first.
static uint64_t addToHash(uint64_t hash, char c) {
    return (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3u;
}

uint64_t windowsNameHash(std::string_view utf8Name) {
    const uint64_t kStart = 0xCBF29CE484222325u;
    uint64_t hash = kStart;
    for (char c : utf8Name) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            hash = kStart;
            for (char folded : foldedName(utf8Name)) hash = addToHash(hash, folded);
            break;
        }
        hash = addToHash(hash, asciiCapital(c));
    }
    // The tables index by the low bits, which the multiplications fill from
    // the low bits of each byte alone: the high half is folded down into
    // them.
    return hash ^ (hash >> 32);
}

// Folding keeps ASCII as ASCII and everything else outside it, so two ASCII
// names are compared in place and only a name with other bytes is folded.
bool sameOnWindows(std::string_view a, std::string_view b) {
    bool asciiA = isAscii(a);
    bool asciiB = isAscii(b);
    if (asciiA != asciiB) return false;
    if (!asciiA) return foldedName(a) == foldedName(b);
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiCapital(a[i]) != asciiCapital(b[i])) return false;
    }
    return true;
}
