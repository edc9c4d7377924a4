#include "mkpackage/rules/name_table.h"

#include <cstring>
#include <string>

#include "mkpackage/base/messages.h"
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
// is, all at once; otherwise byte by byte through the table. The last
// bytes of a name of eight or more are read as the eight that end it,
// shifted down past the ones already taken.
uint64_t foldedWord(const char* name, size_t at, size_t length) {
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    size_t count = length - at < 8 ? length - at : 8;
    uint64_t word = 0;
    if (count == 8) {
        std::memcpy(&word, name + at, 8);
    } else if (length >= 8) {
        std::memcpy(&word, name + length - 8, 8);
        word >>= 8 * (8 - count);
    } else {
        for (size_t i = 0; i < count; ++i) {
            word |= uint64_t(static_cast<unsigned char>(name[at + i])) << (8 * i);
        }
    }
    if ((word & kHighBits) == 0) return asciiCapitals(word);
    const unsigned char* capital = capitals();
    uint64_t folded = 0;
    for (size_t i = 0; i < 8; ++i) folded |= uint64_t(capital[(word >> (8 * i)) & 0xFF]) << (8 * i);
    return folded;
}

NameTable::Slot* slotsOf(const NameTable& table) {
    return reinterpret_cast<NameTable::Slot*>(table.slots.bytes);
}

size_t slotIndex(const NameTable& table, uint64_t hash) {
    return static_cast<size_t>(hash >> 32) & (table.count - 1);
}

uint16_t checkBits(uint64_t hash) {
    return static_cast<uint16_t>(hash >> 16);
}

// The slot that holds the name, or the free one where it would go.
NameTable::Slot* slotOf(NameTable* table, const char* name, size_t length, uint64_t hash) {
    size_t mask = table->count - 1;
    uint16_t check = checkBits(hash);
    NameTable::Slot* slots = slotsOf(*table);
    for (size_t at = slotIndex(*table, hash);; at = (at + 1) & mask) {
        NameTable::Slot& slot = slots[at];
        if (slot.length == 0) return &slot;
        if (slot.check == check && slot.length == length &&
            sameOnWindows(table->nameOf(table->owner, slot.value), length, name, length)) {
            return &slot;
        }
    }
}

// Room for `count` slots, all free; the run ends when there is none.
void takeSlots(NameTable* table, size_t count) {
    if (!resizeBulk(&table->slots, count * sizeof(NameTable::Slot), 0)) {
        die("out of memory for a table of " + std::to_string(count / 2) + " names");
    }
    table->count = count;
}

// The table at `count` slots, every name in it placed again.
void grow(NameTable* table, size_t count) {
    Bulk old;
    swapBulks(&old, &table->slots);
    size_t oldCount = table->count;
    takeSlots(table, count);
    const NameTable::Slot* slots = reinterpret_cast<const NameTable::Slot*>(old.bytes);
    for (size_t i = 0; i < oldCount; ++i) {
        if (slots[i].length == 0) continue;
        const char* name = table->nameOf(table->owner, slots[i].value);
        *slotOf(table, name, slots[i].length, nameHash(name, slots[i].length)) = slots[i];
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
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (capital[x] != capital[y]) return false;
    }
    return true;
}

// Eight folded bytes to a step: names are mostly under 16 bytes, so this
// is two multiplications a name.
uint64_t nameHash(const char* name, size_t length) {
    constexpr uint64_t kOdd1 = 0x9E3779B97F4A7C15ull, kOdd2 = 0xC2B2AE3D27D4EB4Full;
    uint64_t hash = length * kOdd2;
    for (size_t at = 0; at < length; at += 8) {
        hash = (hash ^ foldedWord(name, at, length)) * kOdd1;
        hash ^= hash >> 31;
    }
    return hash * kOdd2;
}

void startNames(NameTable* table, size_t count, const char* (*nameOf)(const void*, int),
                const void* owner) {
    size_t slots = 16;
    while (slots < 2 * count) slots *= 2;
    takeSlots(table, slots);
    table->used = 0;
    table->nameOf = nameOf;
    table->owner = owner;
}

void prefetchName(const NameTable& table, uint64_t hash) {
    __builtin_prefetch(&slotsOf(table)[slotIndex(table, hash)]);
}

int32_t* findName(NameTable* table, const char* name, size_t length, uint64_t hash) {
    NameTable::Slot* slot = slotOf(table, name, length, hash);
    return slot->length != 0 ? &slot->value : nullptr;
}

int32_t* placeName(NameTable* table, const char* name, size_t length, uint64_t hash,
                   int32_t value, bool* added) {
    if (2 * (table->used + 1) > table->count) grow(table, 2 * table->count);
    NameTable::Slot* slot = slotOf(table, name, length, hash);
    *added = slot->length == 0;
    if (*added) {
        *slot = NameTable::Slot{value, checkBits(hash), static_cast<uint16_t>(length)};
        ++table->used;
    }
    return &slot->value;
}
