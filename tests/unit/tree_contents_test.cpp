// mkpackage --tree's contents: which small files share a range of the
// package, against files on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mkpackage/tree/tree_items.h"
#include "mkpackage/writing/contents.h"

namespace {

// The hash's own steps, to make contents of one size that it cannot tell
// apart: lane 0 takes the first word of each 32-byte block, starting from
// the size.
constexpr uint64_t kOdd1 = 0x9E3779B97F4A7C15ull, kOdd2 = 0xC2B2AE3D27D4EB4Full;

uint64_t mix(uint64_t lane, uint64_t word) {
    lane ^= word * kOdd2;
    return ((lane << 31) | (lane >> 33)) * kOdd1;
}

uint64_t inverseOf(uint64_t odd) {
    uint64_t inverse = odd;  // Newton's steps, each doubling the bits that are right
    for (int step = 0; step < 6; ++step) inverse *= 2 - odd * inverse;
    return inverse;
}

uint64_t wordAt(const std::string& bytes, size_t at) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + at, 8);
    return word;
}

// A content of 64 bytes that differs from `bytes` in its first and fifth
// words and has the same hash.
std::string hashTwinOf(const std::string& bytes) {
    std::string twin = bytes;
    uint64_t first = wordAt(bytes, 0), changed = first ^ 1;
    uint64_t fifth = wordAt(bytes, 32);
    uint64_t lane = mix(bytes.size(), first), twinLane = mix(bytes.size(), changed);
    uint64_t twinFifth = (lane ^ twinLane ^ fifth * kOdd2) * inverseOf(kOdd2);
    std::memcpy(&twin[0], &changed, 8);
    std::memcpy(&twin[32], &twinFifth, 8);
    return twin;
}

class TreeContents : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/veltrane-contents-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        std::string why;
        ASSERT_TRUE(openGameFolder(folder, &why)) << why;
    }
    void TearDown() override {
        ASSERT_EQ(std::system(("rm -rf '" + folder + "'").c_str()), 0);
    }
    // A tree file with these bytes, as the walk would have found it.
    Item file(const std::string& name, const std::string& bytes) {
        Item item;
        item.hostPath = folder + "/" + name;
        item.name = name;
        item.entryName = name;  // in the game's folder, treeFolders[0]
        int out = open(item.hostPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(out, 0);
        EXPECT_EQ(write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(out);
        struct stat info;
        EXPECT_EQ(stat(item.hostPath.c_str(), &info), 0);
        item.size = bytes.size();
        item.device = info.st_dev;
        item.inode = info.st_ino;
        item.modified = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
        return item;
    }
    std::string folder;
};

// Two small files alike in their hash and not in their bytes keep a range
// each; a copy of either shares its range, whether the earlier one is still
// in the output buffer or only on disk behind more than a buffer's worth.
TEST_F(TreeContents, SmallFilesAlikeOnlyInHashKeepRangesOfTheirOwn) {
    std::mt19937_64 random(41);
    auto randomBytes = [&](size_t size) {
        std::string bytes(size, '\0');
        for (char& byte : bytes) byte = static_cast<char>(random());
        return bytes;
    };
    std::string one = randomBytes(64), other = hashTwinOf(one);
    ASSERT_NE(one, other);
    ASSERT_EQ(smallContentHash(one.data(), one.size()),
              smallContentHash(other.data(), other.size()));

    for (bool behindTheBuffer : {false, true}) {
        SCOPED_TRACE(behindTheBuffer ? "copies after 1.1 MiB" : "copies straight after");
        std::vector<Item> items{file("one", one), file("other", other)};
        std::string expected = one + other;
        for (int filler = 0; behindTheBuffer && filler < 17; ++filler) {
            std::string bytes = randomBytes(64 * 1024);
            items.push_back(file("filler" + std::to_string(filler), bytes));
            expected += bytes;
        }
        items.push_back(file("onecopy", one));
        items.push_back(file("othercopy", other));
        std::vector<const Item*> contents;
        for (const Item& item : items) contents.push_back(&item);

        std::string package = folder + "/package";
        int out = open(package.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(out, 0);
        std::vector<uint64_t> offsets;
        uint64_t end = 0;
        std::string why;
        const Item* failed = nullptr;
        ASSERT_TRUE(writeContents(out, 0, contents, &offsets, &end, &why, &failed)) << why;
        std::string written(end, '\0');
        ASSERT_EQ(pread(out, &written[0], end, 0), static_cast<ssize_t>(end));
        close(out);

        EXPECT_EQ(written, expected);
        EXPECT_EQ(offsets[0], 0u);
        EXPECT_EQ(offsets[1], 64u);
        EXPECT_EQ(offsets[items.size() - 2], 0u);
        EXPECT_EQ(offsets[items.size() - 1], 64u);
    }
}

}  // namespace
