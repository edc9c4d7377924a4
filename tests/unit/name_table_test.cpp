// mkpackage's table of names as Windows tells them apart: a name is found
// by every name that is one with it on Windows, and by no other, whichever
// way its bytes are folded (eight ASCII bytes at once, or byte by byte
// through the table of capitals) and wherever in a word they fall.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mkpackage/name_table.h"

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

}  // namespace
