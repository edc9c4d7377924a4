// Whole-file operations against real files in a scratch folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/host.h"
#include "support/fileio.h"
#include "support/messages.h"
#include "tests/unit/scratch_prefix.h"

namespace {

class FileIo : public ScratchPrefix {
protected:
    // The Windows path the functions are given, and where it lands.
    std::string path(const char* name) const { return std::string("c:\\") + name; }
    std::string host(const char* name) const { return drive + "/" + name; }
    void write(const char* name, const std::string& bytes) const {
        FILE* file = std::fopen(host(name).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    std::string read(const char* name) const {
        std::string bytes;
        FILE* file = std::fopen(host(name).c_str(), "rb");
        if (file == nullptr) return "<missing>";
        int c;
        while ((c = std::fgetc(file)) != EOF) bytes += static_cast<char>(c);
        std::fclose(file);
        return bytes;
    }
};

// Every byte value, and the ones a text mode would translate or stop at.
std::string everyByte() {
    std::string bytes = "\r\n\n\x1a\r";
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    return bytes;
}

TEST_F(FileIo, FileSizeOfMissingEmptyAndFullFiles) {
    write("empty", "");
    write("bytes", everyByte());
    EXPECT_EQ(fsFileSize(path("missing").c_str()), 0);
    EXPECT_EQ(fsFileSize(path("empty").c_str()), 0);
    EXPECT_EQ(fsFileSize(path("bytes").c_str()), static_cast<int32_t>(everyByte().size()));
}

TEST_F(FileIo, LoadReadsExactlyTheMeasuredFile) {
    std::string bytes = everyByte();
    write("bytes", bytes);
    std::string buffer(bytes.size(), '\0');
    int32_t size = static_cast<int32_t>(bytes.size());
    ASSERT_TRUE(fsLoadFile(&buffer[0], size, path("bytes").c_str()));
    EXPECT_EQ(buffer, bytes);

    // Empty, missing, and a file whose size is not the one measured (it grew
    // or shrank since): not read, and nothing past the buffer is touched.
    write("empty", "");
    char guard[8] = "guard";
    EXPECT_FALSE(fsLoadFile(guard, 0, path("empty").c_str()));
    EXPECT_FALSE(fsLoadFile(guard, 4, path("missing").c_str()));
    EXPECT_FALSE(fsLoadFile(guard, 4, path("bytes").c_str()));
    EXPECT_STREQ(guard, "guard");
    EXPECT_FALSE(fsLoadFile(&buffer[0], size + 1, path("bytes").c_str()));
}

TEST_F(FileIo, SaveWritesExactlyTheGivenBytes) {
    std::string bytes = everyByte();
    EXPECT_EQ(fsSaveFile(path("new").c_str(), bytes.data(), static_cast<int32_t>(bytes.size())),
              nullptr);
    EXPECT_EQ(read("new"), bytes);

    // Over an existing file the old content is gone; size 0 empties it.
    write("old", std::string(1000, 'x'));
    EXPECT_EQ(fsSaveFile(path("old").c_str(), "abc", 3), nullptr);
    EXPECT_EQ(read("old"), "abc");
    EXPECT_EQ(fsSaveFile(path("old").c_str(), nullptr, 0), nullptr);
    EXPECT_EQ(read("old"), "");
}

TEST_F(FileIo, SaveFailureLeavesItsTextInTheMessageBuffer) {
    std::snprintf(messageText, sizeof messageText, "something else");
    const char* failure = fsSaveFile(path("no-such-folder\\a").c_str(), "abc", 3);
    EXPECT_EQ(failure, messageText);
    EXPECT_STREQ(messageText, "fsSaveFile failed");
    EXPECT_EQ(read("no-such-folder"), "<missing>");

    // A folder in the way fails the same way.
    ASSERT_EQ(mkdir(host("dir").c_str(), 0777), 0);
    EXPECT_EQ(fsSaveFile(path("dir").c_str(), "abc", 3), messageText);
}

// Windows refuses to open a read-only file for writing, even for an
// administrator; so does the host layer, for root too, and the file keeps
// its content. A file with any write bit is writable as before.
TEST_F(FileIo, SaveRefusesAReadOnlyFileWhoeverRuns) {
    write("read-only", "the user's own");
    ASSERT_EQ(chmod(host("read-only").c_str(), 0444), 0);
    EXPECT_EQ(fsSaveFile(path("read-only").c_str(), "new", 3), messageText);
    EXPECT_EQ(read("read-only"), "the user's own");

    write("group-writable", "old");
    ASSERT_EQ(chmod(host("group-writable").c_str(), 0464), 0);
    EXPECT_EQ(fsSaveFile(path("group-writable").c_str(), "new", 3), geteuid() == 0
                                                                        ? nullptr
                                                                        : messageText);
}

// A file larger than a signed 32-bit size, however its low 32 bits read,
// measures as too large and is never loaded (sparse, so it takes no room).
TEST_F(FileIo, SizesBeyond31BitsAreRefused) {
    write("huge", "");
    for (long long size : {0x80000000LL, 0x100000000LL, 0x100000000LL + 512, 0x120000000LL}) {
        ASSERT_EQ(truncate(host("huge").c_str(), static_cast<off_t>(size)), 0);
        EXPECT_EQ(fsFileSize(path("huge").c_str()), -1) << size;
        char buffer[600];
        EXPECT_FALSE(fsLoadFile(buffer, 512, path("huge").c_str())) << size;
    }
}

// A full disk: the open succeeds, the bytes do not all land. Needs root to
// mount a small tmpfs.
TEST_F(FileIo, SaveReportsAFullDisk) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    std::string mountPoint = host("small");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0777), 0);
    std::string mount = "mount -t tmpfs -o size=64k tmpfs '" + mountPoint + "'";
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "tmpfs mount not allowed here";
    std::string big(256 * 1024, 'b');
    const char* failure =
        fsSaveFile(path("small\\big").c_str(), big.data(), static_cast<int32_t>(big.size()));
    std::string unmount = "umount '" + mountPoint + "'";
    hostForgetFolders();  // the layer holds the folder open
    EXPECT_EQ(std::system(unmount.c_str()), 0);
    EXPECT_EQ(failure, messageText);
    EXPECT_STREQ(messageText, "fsSaveFile failed");
}

}  // namespace
