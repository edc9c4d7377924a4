// Where the shortcut offers put their files: the classic folders where they
// exist, the system's all-users folders otherwise, and never a cut path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "installer/installer.h"
#include "platform/host/host.h"
#include "tests/unit/scratch_prefix.h"

namespace {

class ShortcutFolder : public ScratchPrefix {
protected:
    void makeFolders(const std::string& relative) {
        std::string command = "mkdir -p '" + drive + "/" + relative + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // The choice for the start menu, with `shared` as the system's folder.
    std::string choose(const char* shared, bool* fits) {
        char folder[kPathSize];
        *fits = chooseShortcutFolder(folder, "c:\\windows\\start menu\\programs\\",
                                     startMenuFolder, shared, "Veltrane\\");
        return folder;
    }
};

TEST_F(ShortcutFolder, ClassicFirstThenSharedThenClassic) {
    const char* shared = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
    bool fits = false;
    // Neither layout: the classic folder, whose making then fails.
    EXPECT_EQ(choose(shared, &fits), startMenuFolder);
    EXPECT_TRUE(fits);
    EXPECT_EQ(choose(nullptr, &fits), startMenuFolder);
    EXPECT_EQ(choose("", &fits), startMenuFolder);

    makeFolders("ProgramData/Microsoft/Windows/Start Menu/Programs");
    hostForgetFolders();
    EXPECT_EQ(choose(shared, &fits), std::string(shared) + "\\Veltrane\\");
    EXPECT_TRUE(fits);
    // A folder given with its closing backslash gets no second one.
    EXPECT_EQ(choose("C:\\ProgramData\\", &fits), "C:\\ProgramData\\Veltrane\\");

    makeFolders("windows/start menu/programs");
    hostForgetFolders();
    EXPECT_EQ(choose(shared, &fits), startMenuFolder);
    EXPECT_TRUE(fits);
}

TEST_F(ShortcutFolder, ASharedFolderTooLongForItsPathsIsRefusedWhole) {
    // "c:\" and 99 letters is 102 bytes: with "\Veltrane\" and a 15-byte
    // name, exactly the 127 that a path may hold. One more does not fit.
    std::string longest(99, 'a'), tooLong(100, 'b');
    makeFolders(longest);
    makeFolders(tooLong);
    bool fits = false;
    std::string chosen = choose(("c:\\" + longest).c_str(), &fits);
    EXPECT_TRUE(fits);
    EXPECT_EQ(chosen, "c:\\" + longest + "\\Veltrane\\");
    EXPECT_EQ(chosen.size() + kLongestEntryName, size_t(kPathSize - 1));

    EXPECT_EQ(choose(("c:\\" + tooLong).c_str(), &fits), "");
    EXPECT_FALSE(fits);
    // Too long but missing: not chosen, so nothing to refuse.
    EXPECT_EQ(choose(("c:\\" + std::string(200, 'c')).c_str(), &fits), startMenuFolder);
    EXPECT_TRUE(fits);
    // The desktop adds no folder of its own, so it has 10 bytes more room.
    char folder[kPathSize];
    EXPECT_TRUE(chooseShortcutFolder(folder, desktopFolder, desktopFolder,
                                     ("c:\\" + tooLong).c_str(), ""));
    EXPECT_EQ(std::string(folder), "c:\\" + tooLong + "\\");
}

}  // namespace
