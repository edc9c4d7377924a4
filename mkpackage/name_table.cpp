#include "mkpackage/name_table.h"

#include <cstring>

#include "platform/host/host.h"

namespace {

// Each 1252 byte as the byte of the capital it compares as on Windows
// (foldedName): every such capital is itself a letter of 1252, one code
// point for one, so folding byte by byte in 1252 tells names apart exactly
// as folding their UTF-8 does, with no conversion.
struct Capitals {
    unsigned char of[256];
    Capitals() {
        for (int byte = 0; byte < 256; ++byte) {
            char letter = static_cast<char>(byte);
            std::string capital;
            bool fits = utf8To1252(foldedName(utf8From1252(&letter, 1)), &capital) &&
                        capital.size() == 1;
            of[byte] = fits ? static_cast<unsigned char>(capital[0])
                            : static_cast<unsigned char>(byte);
        }
    }
};

// Made on first use, from the code page's own tables.
const unsigned char* capitals() {
    static const Capitals table;
    return table.of;
}

// Eight bytes below 0x80 at once, the letters a-z among them as capitals:
// 0x80 is added in each byte where it is at least 'a' and not where it is
// past 'z' (no byte carries into the next, all being below 0x80), and 0x20
// taken from each byte so marked.
uint64_t asciiCapitals(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    uint64_t fromA = word + kOnes * (0x80 - 'a');
    uint64_t pastZ = word + kOnes * (0x80 - 'z' - 1);
    uint64_t letters = fromA & ~pastZ & (kOnes * 0x80);
    return word - (letters >> 2);
}

// Up to eight bytes of a name, folded, as one word: ASCII, as it mostly
// is, all at once; otherwise byte by byte through the table.
uint64_t foldedWord(const char* bytes, size_t count) {
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    uint64_t word = 0;
    if (count == 8) {
        std::memcpy(&word, bytes, 8);
    } else {
        for (size_t i = 0; i < count; ++i) {
            word |= uint64_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
        }
    }
    if ((word & kHighBits) == 0) return asciiCapitals(word);
    const unsigned char* capital = capitals();
    uint64_t folded = 0;
    for (size_t i = 0; i < 8; ++i) folded |= uint64_t(capital[(word >> (8 * i)) & 0xFF]) << (8 * i);
    return folded;
}

size_t slotIndex(const NameTable& table, uint64_t hash) {
    return static_cast<size_t>(hash >> 32) & (table.slots.size() - 1);
}

uint16_t checkBits(uint64_t hash) {
    return static_cast<uint16_t>(hash >> 16);
}

// The slot that holds the name, or the free one where it would go.
NameTable::Slot* slotOf(NameTable* table, const char* name, size_t length, uint64_t hash) {
    size_t mask = table->slots.size() - 1;
    uint16_t check = checkBits(hash);
    for (size_t at = slotIndex(*table, hash);; at = (at + 1) & mask) {
        NameTable::Slot& slot = table->slots[at];
        if (slot.value < 0) return &slot;
        if (slot.check == check && slot.length == length &&
            sameOnWindows(table->nameOf(table->owner, slot.value), length, name, length)) {
            return &slot;
        }
    }
}

// The table at `length` slots, every name in it placed again.
void grow(NameTable* table, size_t length) {
    std::vector<NameTable::Slot> old(length);
    old.swap(table->slots);
    for (const NameTable::Slot& slot : old) {
        if (slot.value < 0) continue;
        const char* name = table->nameOf(table->owner, slot.value);
        *slotOf(table, name, slot.length, nameHash(name, slot.length)) = slot;
    }
}

}  // namespace

std::string windowsNameKey(const std::string& name) {
    const unsigned char* capital = capitals();
    std::string key(name);
    for (char& c : key) c = static_cast<char>(capital[static_cast<unsigned char>(c)]);
    return key;
}

bool sameOnWindows(const char* a, size_t aLength, const char* b, size_t bLength) {
    if (aLength != bLength) return false;
    const unsigned char* capital = capitals();
    for (size_t i = 0; i < aLength; ++i) {
        if (capital[static_cast<unsigned char>(a[i])] != capital[static_cast<unsigned char>(b[i])]) {
            return false;
        }
    }
    return true;
}

// Eight folded bytes to a step: names are mostly under 16 bytes, so this
// is two multiplications a name.
uint64_t nameHash(const char* name, size_t length) {
    constexpr uint64_t kOdd1 = 0x9E3779B97F4A7C15ull, kOdd2 = 0xC2B2AE3D27D4EB4Full;
    uint64_t hash = length * kOdd2;
    for (size_t at = 0; at < length; at += 8) {
        size_t count = length - at < 8 ? length - at : 8;
        hash = (hash ^ foldedWord(name + at, count)) * kOdd1;
        hash ^= hash >> 31;
    }
    return hash * kOdd2;
}

void startNames(NameTable* table, size_t count, const char* (*nameOf)(const void*, int),
                const void* owner) {
    size_t length = 16;
    while (length < 2 * count) length *= 2;
    table->slots.assign(length, NameTable::Slot());
    table->used = 0;
    table->nameOf = nameOf;
    table->owner = owner;
}

void prefetchName(const NameTable& table, uint64_t hash) {
    __builtin_prefetch(&table.slots[slotIndex(table, hash)]);
}

int32_t* findName(NameTable* table, const char* name, size_t length, uint64_t hash) {
    NameTable::Slot* slot = slotOf(table, name, length, hash);
    return slot->value >= 0 ? &slot->value : nullptr;
}

int32_t* placeName(NameTable* table, const char* name, size_t length, uint64_t hash,
                   int32_t value, bool* added) {
    if (2 * (table->used + 1) > table->slots.size()) grow(table, 2 * table->slots.size());
    NameTable::Slot* slot = slotOf(table, name, length, hash);
    *added = slot->value < 0;
    if (*added) {
        *slot = NameTable::Slot{value, checkBits(hash), static_cast<uint16_t>(length)};
        ++table->used;
    }
    return &slot->value;
}
