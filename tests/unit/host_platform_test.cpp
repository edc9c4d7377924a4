// The Linux host platform: drive mapping, letter case, and the terminal
// dialogue's reading of answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host.h"
#include "platform/platform.h"

namespace {

class HostPlatform : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/veltrane-host-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        prefix = pattern;
        drive = prefix + "/drive_c";
        ASSERT_EQ(mkdir(drive.c_str(), 0777), 0);
        setenv("WINEPREFIX", prefix.c_str(), 1);
        hostForgetFolders();
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        startFolder = cwd;
    }
    void TearDown() override {
        ASSERT_EQ(chdir(startFolder.c_str()), 0);
        std::string command = "rm -rf '" + prefix + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        hostForgetFolders();
    }
    void makeFolder(const std::string& relative) {
        ASSERT_EQ(mkdir((drive + "/" + relative).c_str(), 0777), 0) << relative;
    }
    std::string prefix, drive, startFolder;
};

TEST_F(HostPlatform, DriveCMapsIntoThePrefix) {
    makeFolder("Program Files");
    EXPECT_EQ(hostPath("c:\\Program Files\\Veltrane\\"), drive + "/Program Files/Veltrane");
    EXPECT_EQ(hostPath("C:\\Program Files\\Veltrane\\a.txt"),
              drive + "/Program Files/Veltrane/a.txt");
    // ".." never climbs out of the drive.
    EXPECT_EQ(hostPath("c:\\..\\..\\x"), drive + "/x");
}

TEST_F(HostPlatform, PrefixDefaultsToDotWineInHome) {
    std::string home = prefix + "/home";
    const char* savedHome = std::getenv("HOME");
    std::string keptHome = savedHome != nullptr ? savedHome : "";
    setenv("HOME", home.c_str(), 1);
    for (bool unset : {true, false}) {
        if (unset) {
            unsetenv("WINEPREFIX");
        } else {
            setenv("WINEPREFIX", "", 1);
        }
        hostForgetFolders();
        EXPECT_EQ(hostPath("c:\\windows"), home + "/.wine/drive_c/windows");
    }
    setenv("HOME", keptHome.c_str(), 1);
}

TEST_F(HostPlatform, RelativePathsStayRelativeToTheWorkingDirectory) {
    makeFolder("start");
    makeFolder("start/Backup");
    ASSERT_EQ(chdir((drive + "/start").c_str()), 0);
    EXPECT_EQ(hostPath("kelvo.dat"), drive + "/start/kelvo.dat");
    EXPECT_EQ(hostPath("backup\\kelvo.dat"), drive + "/start/Backup/kelvo.dat");
    EXPECT_EQ(hostPath("..\\kelvo.dat"), drive + "/kelvo.dat");
}

TEST_F(HostPlatform, LetterCaseFollowsWhatExists) {
    makeFolder("PROGRAM FILES");
    makeFolder("windows");
    makeFolder("windows/Start Menu");
    FILE* file = std::fopen((drive + "/windows/ReadMe.TXT").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fclose(file);

    EXPECT_EQ(hostPath("c:\\Program Files\\Veltrane\\New.txt"),
              drive + "/PROGRAM FILES/Veltrane/New.txt");
    EXPECT_EQ(hostPath("c:\\WINDOWS\\start menu\\programs\\"),
              drive + "/windows/Start Menu/programs");
    EXPECT_EQ(hostPath("c:\\windows\\readme.txt"), drive + "/windows/ReadMe.TXT");

    // Creating through the platform: new names are made as given, and a
    // later lookup in another case finds them.
    ASSERT_TRUE(platformCreateDirectory("c:\\Program Files\\Veltrane\\"));
    struct stat info;
    EXPECT_EQ(stat((drive + "/PROGRAM FILES/Veltrane").c_str(), &info), 0);
    FILE* created = platformOpenFile("c:\\Program Files\\Veltrane\\Data.bin", "wb");
    ASSERT_NE(created, nullptr);
    std::fclose(created);
    EXPECT_EQ(hostPath("c:\\program files\\VELTRANE\\DATA.BIN"),
              drive + "/PROGRAM FILES/Veltrane/Data.bin");

    // An exact name wins where Linux holds two that differ only in case.
    makeFolder("Twin");
    makeFolder("twin");
    hostForgetFolders();
    EXPECT_EQ(hostPath("c:\\twin\\x"), drive + "/twin/x");
    EXPECT_EQ(hostPath("c:\\Twin\\x"), drive + "/Twin/x");
}

TEST_F(HostPlatform, DirectoriesAreEnteredAndCreated) {
    makeFolder("windows");
    EXPECT_TRUE(platformEnterDirectory("c:\\windows\\"));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), drive + "/windows");

    EXPECT_FALSE(platformEnterDirectory("c:\\windows\\desktop\\"));
    EXPECT_TRUE(platformCreateDirectory("c:\\windows\\desktop\\"));
    EXPECT_TRUE(platformEnterDirectory("c:\\windows\\desktop\\"));
    // Only the last component is created.
    EXPECT_FALSE(platformCreateDirectory("c:\\windows\\start menu\\programs\\Veltrane\\"));
    EXPECT_FALSE(platformCreateDirectory("c:\\windows\\desktop\\"));
}

// Runs one question with `input` as standard input; returns the answer and
// the line it printed.
bool ask(const std::string& input, std::string* shown, const std::string& scratch) {
    std::string inputPath = scratch + "/answers";
    FILE* file = std::fopen(inputPath.c_str(), "wb");
    std::fwrite(input.data(), 1, input.size(), file);
    std::fclose(file);
    if (std::freopen(inputPath.c_str(), "rb", stdin) == nullptr) std::abort();
    testing::internal::CaptureStdout();
    bool yes = platformAskYesNo("Do you want to install Veltrane ?", "Veltrane installer");
    *shown = testing::internal::GetCapturedStdout();
    return yes;
}

TEST_F(HostPlatform, OnlyYOrYesIsYes) {
    struct Case {
        const char* input;
        bool yes;
    } cases[] = {
        {"y\n", true},      {"Y\n", true},       {"yes\n", true},   {"  YeS \t\n", true},
        {"y", true},        {"n\n", false},      {"\n", false},     {"", false},
        {"yeah\n", false},  {"ye\n", false},     {"yes please\n", false},
        {"no\ny\n", false},
    };
    for (const Case& c : cases) {
        std::string shown;
        EXPECT_EQ(ask(c.input, &shown, prefix), c.yes) << '"' << c.input << '"';
        EXPECT_EQ(shown, "Veltrane installer: Do you want to install Veltrane ? [y/N] \n");
    }
    // A line longer than the read buffer is consumed whole, so the next
    // question reads the next line.
    std::string shown;
    std::string longLine = std::string(1000, 'y') + "\ny\n";
    EXPECT_FALSE(ask(longLine, &shown, prefix));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(platformAskYesNo("again ?", "c"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "c: again ? [y/N] \n");
    if (std::freopen("/dev/null", "r", stdin) == nullptr) std::abort();
}

// A package's names reach the messages; a line break in one must not split
// the box's line, or forge one.
TEST_F(HostPlatform, ABoxStaysOneLineWhateverItsText) {
    testing::internal::CaptureStdout();
    platformShowMessage("failed to save file 'c:\\a\nVeltrane installer: Finished\t\x7f'",
                        "Veltrane installer");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Veltrane installer: failed to save file "
              "'c:\\a\\x0AVeltrane installer: Finished\\x09\\x7F'\n");
}

}  // namespace
