// The package checker and the table helpers that the installer and mkpackage
// share.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "installer/package.h"

namespace {

struct Record {
    std::string name;  // up to 16 bytes; 16 leaves no terminating NUL
    uint32_t offset;
    uint32_t size;
    uint32_t flags;
};

// Lays out the records, one terminating zero byte, then `tail` bytes of
// content filler, so offsets can point at real bytes after the table.
std::vector<unsigned char> makeImage(const std::vector<Record>& records, size_t tail = 64) {
    std::vector<unsigned char> image(records.size() * 28 + 1 + tail, 0xAB);
    for (size_t i = 0; i < records.size(); ++i) {
        PackageEntry entry{};
        std::memcpy(entry.name, records[i].name.data(), records[i].name.size());
        entry.dataOffset = records[i].offset;
        entry.dataSize = records[i].size;
        entry.flags = records[i].flags;
        std::memcpy(&image[i * 28], &entry, sizeof entry);
    }
    image[records.size() * 28] = 0;
    return image;
}

const char* check(const std::vector<unsigned char>& image, int* bad = nullptr) {
    return checkPackage(image.data(), static_cast<int64_t>(image.size()), bad);
}

TEST(EntryName, SafeAndUnsafeNames) {
    struct Case {
        const char* name;
        bool safe;
    } cases[] = {
        {"a.txt", true},        {"sub\\a.txt", true},   {"a..b", true},
        {"...", true},          {"..x\\y", true},       {"x\\.\\y", true},
        {"..", false},          {"..\\x", false},       {"a\\..", false},
        {"a\\..\\b", false},    {"\\x", false},         {"/x", false},
        {"a/b", false},         {"c:x", false},         {"x:", false},
    };
    for (const Case& c : cases) {
        char field[16] = {};
        std::memcpy(field, c.name, std::strlen(c.name));
        EXPECT_EQ(isSafeEntryName(field), c.safe) << c.name;
    }
    char unterminated[16];
    std::memset(unterminated, 'a', sizeof unterminated);
    EXPECT_FALSE(isSafeEntryName(unterminated));
}

// Each rule of what Windows stores as given, with the names it keeps beside
// the ones it refuses.
TEST(EntryName, WhatWindowsStoresAsGiven) {
    const char* refusedByte = "a character Windows refuses in a name";
    const char* empty = "an empty folder or file name";
    const char* trailing = "a name ending in a dot or a space";
    const char* device = "a device name";
    struct Case {
        std::string name;
        const char* problem;  // nullptr: stored as given
    } cases[] = {
        // Refused characters and control bytes, anywhere.
        {"a<b", refusedByte}, {"a>b", refusedByte}, {"a\"b", refusedByte},
        {"a|b", refusedByte}, {"a?", refusedByte}, {"*.txt", refusedByte},
        {"d\\x\x01", refusedByte}, {"tab\t", refusedByte}, {"line\n", refusedByte},
        {"\x1F", refusedByte},
        // Empty components.
        {"a\\\\b", empty}, {"a\\", empty}, {"\\a", empty},
        // Trailing dots and spaces, in the last component or a folder.
        {".", trailing}, {"..", trailing}, {"...", trailing}, {"a.", trailing},
        {"a ", trailing}, {" ", trailing}, {"readme.txt.", trailing}, {"dir.\\f", trailing},
        {"dir \\f", trailing}, {"a\\.\\b", trailing},
        // Devices: any case, any extension, spaces before the dot, any folder.
        {"nul", device}, {"NUL", device}, {"Aux", device}, {"con", device}, {"prn", device},
        {"nul.txt", device}, {"con.ini", device}, {"com9.dat", device}, {"NUL .log", device},
        {"aux.a.b", device}, {"data\\nul", device}, {"nul\\x", device},
        {"conin$", device}, {"CONOUT$.x", device}, {"com0", device}, {"com1", device},
        {"LPT0", device}, {"lpt9", device}, {"com\xB9", device}, {"LPT\xB2", device},
        {"lpt\xB3.txt", device},
        // Kept: Windows stores these as they are.
        {" lead", nullptr}, {"LONGFI~1.TXT", nullptr}, {"com10", nullptr}, {"nul1", nullptr},
        {"conf.txt", nullptr}, {"a.b.c", nullptr}, {"del\x7F", nullptr}, {"caf\xE9", nullptr},
        {"\x80\x81\x8D\x8F\x90\x9D", nullptr}, {"\xA0\xFF", nullptr}, {"com\xB4", nullptr},
        {"lpt", nullptr}, {"nu", nullptr}, {"connul", nullptr}, {"x.nul", nullptr},
        {"sub\\a.txt", nullptr}, {"com", nullptr}, {" nul", nullptr}, {".hidden", nullptr},
    };
    for (const Case& c : cases) {
        const char* problem = windowsNameProblem(c.name.data(), c.name.size());
        if (c.problem == nullptr) {
            EXPECT_EQ(problem, nullptr) << c.name;
        } else {
            EXPECT_STREQ(problem, c.problem) << c.name;
        }
        EXPECT_EQ(isStorableOnWindows(c.name.data(), c.name.size()), c.problem == nullptr);
    }
}

TEST(CheckPackage, SoundImages) {
    // An empty table: one zero byte is a whole package.
    std::vector<unsigned char> empty = {0};
    EXPECT_EQ(check(empty), nullptr);

    // Folders need no content, so their offset and size may be anything;
    // shared content and the last byte of the image are fine.
    size_t contentAt = 4 * 28 + 1;
    uint32_t base = static_cast<uint32_t>(contentAt);
    auto image = makeImage({{"dir", 0xFFFFFFFF, 0xFFFFFFFF, 1},
                            {"dir\\a.bin", base, 64, 2},
                            {"dir\\b.bin", base, 64, 2},
                            {"flags0", 0xFFFFFFFF, 5, 0x100}});
    EXPECT_EQ(check(image), nullptr);

    // A terminator that is the very last byte of the image.
    auto tight = makeImage({{"a", 0, 1, 2}}, 0);
    EXPECT_EQ(tight.size(), 29u);
    EXPECT_EQ(check(tight), nullptr);
}

TEST(CheckPackage, EachBrokenRuleIsFound) {
    const uint32_t end = 2 * 28 + 1 + 64;  // size of a two-record image
    struct Case {
        const char* what;
        std::vector<Record> records;
        int badEntry;
    } cases[] = {
        {"name not terminated", {{"ok", 0, 0, 0}, {"0123456789abcdef", 0, 0, 0}}, 1},
        {"dot-dot component", {{"..\\evil", 0, 0, 2}}, 0},
        {"absolute name", {{"\\windows\\x", 0, 0, 2}}, 0},
        {"drive in name", {{"d:x", 0, 0, 1}}, 0},
        {"slash in name", {{"a/../../b", 0, 0, 1}}, 0},
        {"content past the end", {{"a", 0, 0, 2}, {"b", end - 10, 11, 2}}, 1},
        {"offset past the end", {{"a", end + 1, 0, 2}}, 0},
        {"offset+size wraps in 32 bits", {{"a", 0xFFFFFFF0u, 0x20, 2}}, 0},
        {"high bits do not hide bit 1", {{"a", 0, end + 1, 0xFFFFFF02u}}, 0},
        {"shortcut run content outside",
         {{"kelvo320.lnk", 0, 1, 0}, {"second", 0, end + 1, 0}}, 1},
        // Names Windows would not store as given, in any entry, flags 0 too.
        {"device name", {{"ok", 0, 0, 1}, {"ok\\nul.txt", 0, 0, 2}}, 1},
        {"trailing dot", {{"a.", 0, 0, 1}}, 0},
        {"refused character, flags 0", {{"ok", 0, 0, 0}, {"a?", 0, 0, 0}}, 1},
    };
    for (const Case& c : cases) {
        int bad = -2;
        auto image = makeImage(c.records);
        EXPECT_NE(check(image, &bad), nullptr) << c.what;
        EXPECT_EQ(bad, c.badEntry) << c.what;
    }
}

TEST(CheckPackage, TableMustEndInsideTheImage) {
    auto image = makeImage({{"a", 0, 0, 0}, {"b", 0, 0, 0}}, 0);
    // Without the terminator byte, and with the second record cut short.
    image.pop_back();
    EXPECT_NE(check(image), nullptr);
    image.resize(28 + 10);
    int bad = -1;
    EXPECT_NE(check(image, &bad), nullptr);
    EXPECT_EQ(bad, 1);
    std::vector<unsigned char> nothing;
    EXPECT_NE(checkPackage(nothing.data(), 0, nullptr), nullptr);
}

TEST(CheckPackage, ShortcutRunIsOnlyTheThreeEntriesFromTheFirstShortcut) {
    const uint32_t far = 100000;
    // The fourth entry after the shortcut is never read as a shortcut, and a
    // flags-0 entry before it is never read at all.
    auto image = makeImage({{"before", far, 1, 0},
                            {"kelvo320.lnk", 0, 28, 0},
                            {"b", 0, 28, 0},
                            {"c", 0, 28, 0},
                            {"d", far, 1, 0},
                            {"kelvo320.lnk", far, 1, 0}});
    EXPECT_EQ(check(image), nullptr);
    EXPECT_EQ(findShortcutEntry(image.data()), 1);
    EXPECT_EQ(entriesUntilEnd(image.data(), 1), 5);
    EXPECT_EQ(entriesUntilEnd(image.data(), 6), 0);

    // Names compare byte for byte, to the terminator: other letter case, or
    // more after the name, is not the shortcut, and the run starts after it.
    for (const char* other : {"KELVO320.LNK", "kelvo320.lnkx"}) {
        auto ahead = makeImage({{other, far, 1, 0},
                                {"kelvo320.lnk", 0, 28, 0},
                                {"b", 0, 28, 0},
                                {"c", 0, 28, 0}});
        EXPECT_EQ(check(ahead), nullptr) << other;
        EXPECT_EQ(findShortcutEntry(ahead.data()), 1) << other;
    }
}

TEST(EntryPath, ConcatenatesWithinTheBuffer) {
    PackageEntry entry{};
    std::memcpy(entry.name, "sub\\a.txt", 9);
    char path[kPathSize];
    ASSERT_TRUE(buildEntryPath(path, "c:\\Program Files\\Veltrane\\", entry));
    EXPECT_STREQ(path, "c:\\Program Files\\Veltrane\\sub\\a.txt");

    // 112 + 15 = 127 characters fit; one more does not.
    std::memcpy(entry.name, "0123456789abcde", 15);
    std::string folder(112, 'f');
    ASSERT_TRUE(buildEntryPath(path, folder.c_str(), entry));
    EXPECT_EQ(std::strlen(path), 127u);
    folder += 'f';
    EXPECT_FALSE(buildEntryPath(path, folder.c_str(), entry));
    EXPECT_STREQ(path, "");
}

}  // namespace
