// Names as Windows tells them apart: two 1252 names are one when their
// letters, each folded to the capital Windows compares it as, are the same
// bytes. The rule book and the tree's walk look up every entry's name, and
// each folder above it, among the names seen so far; a package may have
// hundreds of thousands of entries, so the table of names is one flat
// array of small slots, with nothing allocated per name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mkpackage/base/bulk_memory.h"

// The form of a 1252 name by which Windows tells names apart: two names
// are one on Windows when their keys are equal.
std::string windowsNameKey(const std::string& name);

// True when two 1252 names are one on Windows.
bool sameOnWindows(const char* a, size_t aLength, const char* b, size_t bLength);

// Names, each kept as a number (an entry's or an item's index), found by
// the name Windows sees. The table holds no names: nameOf(owner, number)
// gives a kept number's name, which must stay where it is while the table
// is used. Names are 1 to 65535 bytes long (one the walk finds is at most
// a folder's 15 bytes, a backslash and a file's 255).
struct NameTable {
    // Eight bytes, so that the table of a few hundred thousand names is a
    // few MiB; all zero, as the memory comes, is a free slot.
    struct Slot {
        int32_t value;
        uint16_t check;   // more bits of the name's hash, compared first
        uint16_t length;  // 0: a free slot
    };
    Bulk slots;           // a power of two of them, at most half used
    size_t count = 0;     // slots
    size_t used = 0;
    const char* (*nameOf)(const void* owner, int value) = nullptr;
    const void* owner = nullptr;
};

// An empty table for `count` names, whose names nameOf gives; the run ends
// when there is no memory for it.
void startNames(NameTable* table, size_t count, const char* (*nameOf)(const void*, int),
                const void* owner);

// The hash a name is looked up by.
uint64_t nameHash(const char* name, size_t length);

// Starts fetching, into the processor's cache, the slot where a name of
// that hash is or would go, for a look-up some names later: the slots are
// all over a table far larger than the cache, and fetching each only when
// it is looked up takes most of the rule book's time on a large package.
void prefetchName(const NameTable& table, uint64_t hash);

// The number kept under the name that is one on Windows with name[0,
// length) (of that hash), or nullptr when there is none; it may be changed
// in place, to a number whose name is one with it.
int32_t* findName(NameTable* table, const char* name, size_t length, uint64_t hash);

// The same, the name added with `value` when there is none (*added says
// which).
int32_t* placeName(NameTable* table, const char* name, size_t length, uint64_t hash,
                   int32_t value, bool* added);
