// mkpackage's table of names as Windows tells them apart: a name is found
// by every name that is one with it on Windows, and by no other, whichever
// way its bytes are folded (eight ASCII bytes at once, or byte by byte
// through the table of capitals) and wherever in a word they fall. And the
// memory its slots and the package's table are kept in, wherever the
// kernel places it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mkpackage/base/bulk_memory.h"
#include "mkpackage/rules/name_table.h"

namespace {

const size_t kHugePage = size_t(2) << 20;

// While set, the anonymous mappings of a huge page or more that this
// program asks for start one small page past a huge page's start, as on a
// kernel that does not align them (this one aligns every mapping of whole
// huge pages, which hides a block that does not fit its mapping).
bool misplaceMappings = false;

}  // namespace

// The program's own mmap, in place of the C library's: the kernel's, or
// misplaced as above by mapping more, then giving back what lies around
// the place chosen.
extern "C" void* mmap(void* address, size_t length, int protection, int flags, int file,
                      off_t offset) noexcept {
    auto kernel = [&](size_t size) {
        return reinterpret_cast<void*>(
            syscall(SYS_mmap, address, size, protection, flags, file, offset));
    };
    if (!misplaceMappings || address != nullptr || file != -1 || length < kHugePage) {
        return kernel(length);
    }
    size_t room = length + 2 * kHugePage;
    void* reserved = kernel(room);
    if (reserved == MAP_FAILED) return reserved;
    uintptr_t start = reinterpret_cast<uintptr_t>(reserved);
    uintptr_t placed = ((start + kHugePage - 1) & ~(kHugePage - 1)) + 4096;
    syscall(SYS_munmap, start, placed - start);
    syscall(SYS_munmap, placed + length, start + room - placed - length);
    return reinterpret_cast<void*>(placed);
}

namespace {

const char* nameOf(const void* owner, int value) {
    return (*static_cast<const std::vector<std::string>*>(owner))[value].data();
}

// Whether `probe` is found in a table that holds `name` alone.
bool foundAsOne(const std::string& name, const std::string& probe) {
    std::vector<std::string> names{name};
    NameTable table;
    startNames(&table, 1, nameOf, &names);
    bool added = false;
    placeName(&table, name.data(), name.size(), nameHash(name.data(), name.size()), 0, &added);
    return findName(&table, probe.data(), probe.size(), nameHash(probe.data(), probe.size())) !=
           nullptr;
}

// Every pair of bytes, in a name of one byte, at the end of one of eight
// (a whole word) and at the end of one of twelve (the last word read as
// the eight bytes that end the name), each beside ASCII and beside a byte
// from 0x80 up, so that both ways of folding a word are taken: found as
// one exactly when their capitals, by windowsNameKey, are the same.
TEST(NameTable, EveryPairOfBytesIsOneExactlyWhenWindowsFoldsThemTogether) {
    const std::vector<std::string> around = {"", "abcdefg", "ABCDEFGHIJK", "caf\xE9" "ABC",
                                             "\xE0\xE1\xE2\xE3\xE4\xE5\xE6\xE7\xE8\xE9\xEA"};
    for (const std::string& before : around) {
        for (int a = 1; a < 256; ++a) {
            for (int b = a; b < 256; ++b) {
                std::string one = before + static_cast<char>(a);
                std::string other = before + static_cast<char>(b);
                bool same = windowsNameKey(one) == windowsNameKey(other);
                ASSERT_EQ(foundAsOne(one, other), same) << before << " " << a << " " << b;
            }
        }
    }
}

// What Windows folds and what it keeps apart, in code page 1252.
TEST(NameTable, KnownNamesOfWindows) {
    struct Case {
        const char* name;
        const char* probe;
        bool one;
    } cases[] = {
        {"readme.txt", "README.TXT", true},
        {"caf\xE9", "CAF\xC9", true},               // e acute
        {"\x9A\x9C\x9E\xFF", "\x8A\x8C\x8E\x9F", true},  // s, oe, z with caron; y diaeresis
        {"stra\xDF" "e", "STRASSE", false},         // sharp s is not two letters
        {"data\\map", "DATA\\MAP", true},
        {"data\\map", "data\\maps", false},
        {"a.b", "a,b", false},
    };
    for (const Case& c : cases) EXPECT_EQ(foundAsOne(c.name, c.probe), c.one) << c.name;
}

// A table started small grows as names come, and loses none of them; a
// name placed twice keeps its first number.
TEST(NameTable, GrowsWithoutLosingNames) {
    std::vector<std::string> names;
    for (int i = 0; i < 5000; ++i) names.push_back("f" + std::to_string(i % 97) + "\\" +
                                                   std::to_string(i) + ".DAT");
    NameTable table;
    startNames(&table, 1, nameOf, &names);
    for (size_t i = 0; i < names.size(); ++i) {
        bool added = false;
        placeName(&table, names[i].data(), names[i].size(),
                  nameHash(names[i].data(), names[i].size()), static_cast<int>(i), &added);
        ASSERT_TRUE(added) << names[i];
    }
    for (size_t i = 0; i < names.size(); ++i) {
        std::string lower = names[i];
        lower.back() = 't';
        lower[lower.size() - 2] = 'a';
        lower[lower.size() - 3] = 'd';
        const int32_t* found = findName(&table, lower.data(), lower.size(),
                                        nameHash(lower.data(), lower.size()));
        ASSERT_NE(found, nullptr) << lower;
        EXPECT_EQ(*found, static_cast<int>(i));
        bool added = true;
        placeName(&table, lower.data(), lower.size(), nameHash(lower.data(), lower.size()), -5,
                  &added);
        EXPECT_FALSE(added) << lower;
    }
    EXPECT_EQ(table.used, names.size());
}

// Whether every byte of [bytes, bytes + size) is mapped: mincore fails
// with ENOMEM on a range that holds an unmapped page.
bool allMapped(const unsigned char* bytes, size_t size) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    uintptr_t first = reinterpret_cast<uintptr_t>(bytes) & ~(page - 1);
    uintptr_t end = reinterpret_cast<uintptr_t>(bytes) + size;
    std::vector<unsigned char> resident((end - first + page - 1) / page);
    return mincore(reinterpret_cast<void*>(first), end - first, resident.data()) == 0;
}

// A block resized through sizes that span huge pages, each mapping placed
// just past a huge page's start, the worst place for moving the block up
// to the next one: the block starts on a huge page, lies wholly in mapped
// memory, keeps what it held and is zero after it.
TEST(BulkMemory, ABlockLiesInItsMappingWhereverTheKernelPlacesIt) {
    Bulk bulk;
    size_t held = 0;
    for (size_t size : {kHugePage, 3 * kHugePage / 2, 3 * kHugePage, 5 * kHugePage + 1}) {
        misplaceMappings = true;
        bool resized = resizeBulk(&bulk, size, held);
        misplaceMappings = false;
        ASSERT_TRUE(resized) << size;
        ASSERT_EQ(reinterpret_cast<uintptr_t>(bulk.mapped) % kHugePage, 4096u) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(bulk.bytes) % kHugePage, 0u) << size;
        ASSERT_TRUE(allMapped(bulk.bytes, size)) << size << " bytes reach past their mapping";
        for (size_t i = 0; i < held; i += 4099) ASSERT_EQ(bulk.bytes[i], i % 251) << i;
        EXPECT_EQ(bulk.bytes[size - 1], 0) << size;
        for (size_t i = 0; i < size; i += 4099) bulk.bytes[i] = i % 251;
        held = size;
    }
}

}  // namespace
