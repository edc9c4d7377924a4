// The uninstall list's lines: every kind of item written by formatListItem
// reads back as the same item, and each way a list can be wrong is refused
// with the number of the first wrong line, the list taken only whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "uninstaller/uninstall_list.h"

namespace {

// An item of every field given, its digest bytes spread from fill.
ListItem makeItem(ListItemKind kind, bool onDesktop, const char* name, uint32_t size,
                  unsigned char fill) {
    ListItem item = {};
    item.kind = kind;
    item.onDesktop = onDesktop;
    std::memcpy(item.name, name, std::min(std::strlen(name), sizeof item.name - 1));
    item.size = size;
    for (size_t i = 0; i < kDigestSize; ++i) {
        item.digest[i] = static_cast<unsigned char>(fill + i * 37);
    }
    return item;
}

// An item's digest as the list spells it, lowercase hexadecimal.
std::string hexOf(const ListItem& item) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : item.digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// The line formatListItem makes of an item.
std::string lineOf(const ListItem& item) {
    char line[kListLineSize];
    int length = formatListItem(line, item);
    return std::string(line, static_cast<size_t>(length));
}

// A list of the given item lines, with its header and end.
std::string listOf(const std::vector<std::string>& lines) {
    std::string text = kListHeader;
    for (const std::string& line : lines) text += line;
    return text + kListEnd;
}

// What parseUninstallList makes of a text, with room for every line.
struct Parsed {
    const char* problem;
    int count;
    int badLine;
    std::vector<ListItem> items;
};

Parsed parse(const std::string& text) {
    Parsed parsed;
    int capacity = listItemBound(text.data(), text.size()) + 1;
    parsed.items.resize(static_cast<size_t>(capacity));
    parsed.problem = parseUninstallList(text.data(), text.size(), parsed.items.data(), capacity,
                                        &parsed.count, &parsed.badLine);
    return parsed;
}

// A well-formed digest, for the lines written by hand.
const char kDigest[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Folders, files (empty, the largest size, a 1252 name) and shortcuts of
// both places: each line as the format spells it, and read back whole.
TEST(UninstallList, EveryKindOfItemReadsBackAsWritten) {
    const std::vector<ListItem> items = {
        makeItem(ListItemKind::folder, false, "maps", 0, 0),
        makeItem(ListItemKind::file, false, "maps\\level1.map", 17, 1),
        makeItem(ListItemKind::file, false, "empty", 0, 2),
        makeItem(ListItemKind::file, false, "caf\xE9.txt", 2147483647u, 0xF0),
        makeItem(ListItemKind::shortcut, true, "kelvo320.lnk", 401, 3),
        makeItem(ListItemKind::shortcut, false, "uninstal.lnk", 9, 4),
    };
    std::vector<std::string> lines;
    for (const ListItem& item : items) lines.push_back(lineOf(item));
    EXPECT_EQ(lines[0], "folder maps\n");
    EXPECT_EQ(lines[1], "file 17 " + hexOf(items[1]) + " maps\\level1.map\n");
    EXPECT_EQ(lines[4], "shortcut 401 " + hexOf(items[4]) + " menu+desktop kelvo320.lnk\n");
    EXPECT_EQ(lines[5], "shortcut 9 " + hexOf(items[5]) + " menu uninstal.lnk\n");
    Parsed parsed = parse(listOf(lines));
    ASSERT_EQ(parsed.problem, nullptr) << parsed.problem << " at line " << parsed.badLine;
    ASSERT_EQ(parsed.count, static_cast<int>(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
        const ListItem& read = parsed.items[i];
        EXPECT_EQ(read.kind, items[i].kind) << i;
        EXPECT_STREQ(read.name, items[i].name) << i;
        if (items[i].kind == ListItemKind::folder) continue;
        EXPECT_EQ(read.size, items[i].size) << i;
        EXPECT_EQ(read.onDesktop, items[i].onDesktop) << i;
        EXPECT_EQ(std::memcmp(read.digest, items[i].digest, kDigestSize), 0) << i;
    }
    // The longest line there can be fits the line buffer.
    ListItem longest = makeItem(ListItemKind::shortcut, true, "abcdefghijk.lnk", 2147483647u, 9);
    EXPECT_LT(lineOf(longest).size(), static_cast<size_t>(kListLineSize));
}

// A package with nothing to remove still has its list.
TEST(UninstallList, AListWithNoItemsIsOne) {
    Parsed parsed = parse(listOf({}));
    EXPECT_EQ(parsed.problem, nullptr);
    EXPECT_EQ(parsed.count, 0);
}

// Each bad list, and the line it must be refused at.
TEST(UninstallList, EachWrongListIsRefusedAtItsFirstWrongLine) {
    const std::string good = std::string("file 3 ") + kDigest + " a.txt\n";
    const std::string sized = std::string(" ") + kDigest + " a.txt\n";
    const std::string header = kListHeader;
    struct Case {
        const char* label;
        std::string text;
        int line;
        const char* problem = nullptr;  // what the refusal says, where it matters
    } cases[] = {
        {"no header", "end\n", 1},
        {"another header", "Veltrane uninstall list 2\nend\n", 1},
        {"empty", "", 1},
        {"no end", header + good, 3},
        {"end without its line feed", header + good + "end", 3},
        {"text after end", listOf({good}) + "file", 3},
        {"a second end", listOf({good}) + "end\n", 3},
        {"CRLF", header + std::string("file 3 ") + kDigest + " a.txt\r\nend\n", 2},
        {"CRLF on the end", header + good + "end\r\n", 3},
        {"size with a leading zero", listOf({good, "file 03" + sized}), 3},
        {"size over 2147483647", listOf({"file 2147483648" + sized}), 2},
        {"no size", listOf({"file" + sized}), 2},
        {"uppercase hex", listOf({std::string("file 3 ") + "ABCDEF" + (kDigest + 6) +
                                  " a.txt\n"}), 2},
        {"a short digest", listOf({std::string("file 3 ") + (kDigest + 1) + " a.txt\n"}), 2},
        {"no kind", listOf({good, std::string("a.txt\n")}), 3},
        {"name with ..", listOf({"file 3" + std::string(" ") + kDigest + " ..\\a.txt\n"}), 2},
        {"name with .. in a folder", listOf({"folder a\\..\\b\n"}), 2},
        {"absolute name", listOf({"folder \\windows\n"}), 2},
        {"a drive", listOf({"file 3" + std::string(" ") + kDigest + " c:x\n"}), 2},
        {"a colon", listOf({"file 3" + std::string(" ") + kDigest + " a:b\n"}), 2},
        {"a device name", listOf({"file 3" + std::string(" ") + kDigest + " nul.txt\n"}), 2},
        {"a device name in a folder", listOf({good, "folder data\\COM1\n"}), 3},
        {"a name over 15 bytes", listOf({"folder abcdefghijklmnop\n"}), 2},
        {"no name", listOf({"folder \n"}), 2},
        {"a file without a name", listOf({std::string("file 3 ") + kDigest + "\n"}), 2,
         "an item without a name"},
        {"a digest run into the name", listOf({std::string("file 3 ") + kDigest + "a.txt\n"}),
         2, "a SHA-256 that is not 64 lowercase hex digits"},
        {"a shortcut name with a backslash",
         listOf({std::string("shortcut 3 ") + kDigest + " menu a\\b.lnk\n"}), 2},
        {"a shortcut without its places",
         listOf({std::string("shortcut 3 ") + kDigest + " desktop b.lnk\n"}), 2},
    };
    for (const Case& bad : cases) {
        Parsed parsed = parse(bad.text);
        EXPECT_NE(parsed.problem, nullptr) << bad.label;
        EXPECT_EQ(parsed.badLine, bad.line)
            << bad.label << ": " << (parsed.problem ? parsed.problem : "");
        if (bad.problem != nullptr && parsed.problem != nullptr) {
            EXPECT_STREQ(parsed.problem, bad.problem) << bad.label;
        }
    }
}

// The caller's room: a list with more items than it was given room for is
// refused, not written past.
TEST(UninstallList, MoreItemsThanRoomIsRefused) {
    std::string text = listOf({"folder a\n", "folder b\n"});
    ListItem items[1];
    int count = 0, badLine = 0;
    EXPECT_NE(parseUninstallList(text.data(), text.size(), items, 1, &count, &badLine), nullptr);
    EXPECT_EQ(badLine, 3);
    EXPECT_EQ(count, 1);
}

}  // namespace
