// The package image on the host: the file's own pages mapped, or a copy
// read where no mapping is had or the bytes must stay fixed, and a file
// that someone other than the player and root may write refused before it
// is mapped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/host/host.h"
#include "platform/platform.h"
#include "tests/unit/scratch_prefix.h"

namespace {

const std::string kBytes = std::string(10000, 'a') + "the end";

// Runs in c:\setup, where kelvo.dat holds kBytes, root's, mode 0644.
class Image : public ScratchPrefix {
protected:
    void SetUp() override {
        ScratchPrefix::SetUp();
        ASSERT_EQ(mkdir((drive + "/setup").c_str(), 0755), 0);
        ASSERT_EQ(chdir((drive + "/setup").c_str()), 0);
        int out = open("kelvo.dat", O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(out, 0);
        ASSERT_EQ(write(out, kBytes.data(), kBytes.size()), static_cast<ssize_t>(kBytes.size()));
        close(out);
    }
    void TearDown() override {
        platformReleaseImage(image);
        hostRefuseMappings(false);
        hostFailAllocationsOver(SIZE_MAX);
        if (writer > 0) {
            kill(writer, SIGKILL);
            waitpid(writer, nullptr, 0);
        }
        ScratchPrefix::TearDown();
    }
    // Holds kelvo.dat, measured as `size` bytes.
    void hold(bool fixedBytes, int32_t size = static_cast<int32_t>(kBytes.size())) {
        image = platformHoldImage("kelvo.dat", size, fixedBytes, &how);
    }
    // Changes the file's first byte in place, as another program would.
    static void rewriteFirstByte() {
        int out = open("kelvo.dat", O_WRONLY);
        ASSERT_GE(out, 0);
        ASSERT_EQ(pwrite(out, "Z", 1, 0), 1);
        close(out);
    }
    const unsigned char* image = nullptr;
    ImageHold how = ImageHold::read;
    pid_t writer = -1;
};

// Which way each build and file system gets its image: a mapping shows a
// later change to the file, which is how it is told from a copy.
struct WayCase {
    const char* label;
    bool mappingsRefused, fixedBytes;
    ImageHold expected;
};
const WayCase kWays[] = {
    {"a development build maps", false, false, ImageHold::mapped},
    {"where no mapping is had, it reads", true, false, ImageHold::read},
    {"a bound build reads a copy, though it could map", false, true, ImageHold::read},
    {"a bound build reads where no mapping is had", true, true, ImageHold::read},
};

TEST_F(Image, EachWayHoldsTheFileWhole) {
    for (const WayCase& c : kWays) {
        SCOPED_TRACE(c.label);
        hostRefuseMappings(c.mappingsRefused);
        hold(c.fixedBytes);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(how, c.expected);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(image), kBytes.size()), kBytes);
        rewriteFirstByte();
        EXPECT_EQ(image[0], c.expected == ImageHold::mapped ? 'Z' : 'a');
        platformReleaseImage(image);
        image = nullptr;
        int out = open("kelvo.dat", O_WRONLY);
        ASSERT_EQ(pwrite(out, "a", 1, 0), 1);
        close(out);
    }
}

// A file that no longer measures what was measured is not taken, and an
// image larger than the address space gives is no memory, mapped or not.
TEST_F(Image, AChangedSizeOrNoRoomIsNoImage) {
    hold(false, static_cast<int32_t>(kBytes.size()) - 1);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(how, ImageHold::changed);
    for (bool refused : {false, true}) {
        hostRefuseMappings(refused);
        hostFailAllocationsOver(4096);
        hold(false);
        EXPECT_EQ(image, nullptr) << refused;
        EXPECT_EQ(how, ImageHold::noMemory) << refused;
    }
}

// Whatever lets a user other than the player and root write the package
// refuses it for the mapping; the group 4242 is no one's here but hers.
struct WriterCase {
    const char* label;
    uid_t owner;
    gid_t group;
    mode_t mode;
};
const WriterCase kWriters[] = {
    {"another user's file", 4242, 0, 0644},
    {"writable by others", 0, 0, 0646},
    {"writable by a group not the player's alone", 0, 4242, 0664},
};

TEST_F(Image, AFileOthersMayWriteIsRefused) {
    for (const WriterCase& c : kWriters) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(chown("kelvo.dat", c.owner, c.group), 0);
        ASSERT_EQ(chmod("kelvo.dat", c.mode), 0);
        hold(false);
        EXPECT_EQ(image, nullptr);
        EXPECT_EQ(how, ImageHold::othersMayWrite);
    }
    // The same file, the player's own again, maps.
    ASSERT_EQ(chown("kelvo.dat", 0, 0), 0);
    ASSERT_EQ(chmod("kelvo.dat", 0644), 0);
    hold(false);
    EXPECT_EQ(how, ImageHold::mapped);
}

// A second user who opened the file while she could write it keeps
// writing after its mode is put right: the lease tells, and the file is
// refused until she lets go of it.
TEST_F(Image, AFileHeldOpenToWriteByAnotherUserIsRefused) {
    ASSERT_EQ(chmod("kelvo.dat", 0666), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    writer = fork();
    if (writer == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(4242, 4242, 4242) != 0 ||
            setresuid(4242, 4242, 4242) != 0) {
            _exit(1);
        }
        int held = open("kelvo.dat", O_WRONLY);
        if (held < 0 || write(ready[1], "r", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char signal = 0;
    ASSERT_EQ(read(ready[0], &signal, 1), 1);
    close(ready[0]);
    ASSERT_EQ(chmod("kelvo.dat", 0644), 0);
    hold(false);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(how, ImageHold::othersMayWrite);

    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    writer = -1;
    hold(false);
    EXPECT_EQ(how, ImageHold::mapped);
}

}  // namespace
