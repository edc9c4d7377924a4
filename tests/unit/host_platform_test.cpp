// The Linux host platform: drive mapping, letter case, and the terminal
// dialogue's reading of answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/host.h"
#include "platform/platform.h"
#include "tests/unit/scratch_prefix.h"

namespace {

class HostPlatform : public ScratchPrefix {
protected:
    void makeFolder(const std::string& relative) {
        ASSERT_EQ(mkdir((drive + "/" + relative).c_str(), 0777), 0) << relative;
    }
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
    EXPECT_EQ(hostPath("kelvo.dat"), "./kelvo.dat");
    EXPECT_EQ(hostPath("backup\\kelvo.dat"), "./Backup/kelvo.dat");
    EXPECT_EQ(hostPath("..\\kelvo.dat"), "./../kelvo.dat");
    EXPECT_EQ(hostPath("backup\\..\\..\\kelvo.dat"), "./../kelvo.dat");
}

// A start folder deeper than any fixed buffer: the package one level up is
// still found, since relative paths never go through the working folder's
// absolute name.
TEST_F(HostPlatform, StartFolderOfAnyDepth) {
    ASSERT_EQ(chdir(drive.c_str()), 0);
    const std::string level(200, 'd');
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(mkdir(level.c_str(), 0777), 0);
        ASSERT_EQ(chdir(level.c_str()), 0);
        if (i == 28) {
            FILE* package = std::fopen("kelvo.dat", "wb");
            ASSERT_NE(package, nullptr);
            std::fputs("up", package);
            std::fclose(package);
        }
    }
    FILE* found = platformOpenFile("..\\kelvo.dat", "rb");
    ASSERT_NE(found, nullptr);
    char content[3] = {};
    EXPECT_EQ(std::fread(content, 1, 2, found), 2u);
    std::fclose(found);
    EXPECT_STREQ(content, "up");
    EXPECT_EQ(platformOpenFile("kelvo.dat", "rb"), nullptr);
}

// Only regular files are opened: a FIFO would block, a folder is no file.
TEST_F(HostPlatform, OnlyRegularFilesOpen) {
    makeFolder("start");
    ASSERT_EQ(mkfifo((drive + "/start/kelvo.dat").c_str(), 0666), 0);
    makeFolder("start/folder");
    for (const char* mode : {"rb", "wb"}) {
        EXPECT_EQ(platformOpenFile("c:\\start\\kelvo.dat", mode), nullptr) << mode;
        EXPECT_EQ(platformOpenFile("c:\\start\\folder", mode), nullptr) << mode;
    }
}

// Why an open for reading failed, for the installer's notes on the
// package candidates: each kind of thing at a path, and the rule's refusal
// of another user's link or folder told apart from a plain denial. Root
// reads whatever the mode says, so the denial is met only by another user,
// and only root can give a link to another user: each skips the other's
// rows.
TEST_F(HostPlatform, AFailedOpenSaysWhy) {
    const uid_t her = 4242;
    bool root = geteuid() == 0;
    makeFolder("start");
    makeFolder("start/folder");
    makeFolder("start/hers");
    ASSERT_EQ(mkfifo((drive + "/start/fifo").c_str(), 0666), 0);
    FILE* made = std::fopen((drive + "/start/file.txt").c_str(), "wb");
    ASSERT_NE(made, nullptr);
    std::fclose(made);
    ASSERT_EQ(symlink("file.txt", (drive + "/start/link").c_str()), 0);
    ASSERT_EQ(symlink("file.txt", (drive + "/start/her-link").c_str()), 0);
    made = std::fopen((drive + "/start/hers/file.txt").c_str(), "wb");
    ASSERT_NE(made, nullptr);
    std::fclose(made);
    if (root) {
        ASSERT_EQ(lchown((drive + "/start/her-link").c_str(), her, her), 0);
        ASSERT_EQ(chown((drive + "/start/hers").c_str(), her, her), 0);
    } else {
        ASSERT_EQ(chmod((drive + "/start/file.txt").c_str(), 0), 0);
    }
    struct Case {
        const char* path;
        OpenFailure failure;
        bool rootOnly, othersOnly;
    } cases[] = {
        {"c:\\start\\missing", OpenFailure::absent, false, false},
        {"c:\\nowhere\\kelvo.dat", OpenFailure::absent, false, false},
        {"c:\\start\\link\\kelvo.dat", OpenFailure::absent, false, false},
        {"c:\\start\\folder", OpenFailure::folder, false, false},
        {"c:\\start\\fifo", OpenFailure::notAFile, false, false},
        {"c:\\start\\link", OpenFailure::none, true, false},
        {"c:\\start\\her-link", OpenFailure::othersWay, true, false},
        {"c:\\start\\hers\\file.txt", OpenFailure::othersWay, true, false},
        {"c:\\start\\file.txt", OpenFailure::denied, false, true},
    };
    for (const Case& c : cases) {
        if ((c.rootOnly && !root) || (c.othersOnly && root)) continue;
        FILE* file = platformOpenFile(c.path, "rb");
        EXPECT_EQ(hostLastOpenFailure(), c.failure) << c.path;
        EXPECT_EQ(file != nullptr, c.failure == OpenFailure::none) << c.path;
        if (file != nullptr) std::fclose(file);
    }
}

// Entry names are 1252 bytes; on the host they are UTF-8, as Wine stores
// them, and they are found whatever the case of their letters.
TEST_F(HostPlatform, NamesAreCodePage1252) {
    struct Case {
        unsigned char byte;
        const char* utf8;
    } cases[] = {
        {0x41, "A"},          {0x7F, "\x7F"},        {0x80, "\u20AC"},  {0x81, "\u0081"},
        {0x8D, "\u008D"},     {0x8F, "\u008F"},      {0x90, "\u0090"},  {0x9D, "\u009D"},
        {0x8A, "\u0160"},     {0x9F, "\u0178"},      {0xA3, "\u00A3"},  {0xE9, "\u00E9"},
        {0xFF, "\u00FF"},
    };
    for (const Case& c : cases) {
        char byte = static_cast<char>(c.byte);
        EXPECT_EQ(utf8From1252(&byte, 1), c.utf8) << int(c.byte);
    }
    // Every byte but 0 goes there and back.
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    std::string back;
    ASSERT_TRUE(utf8To1252(utf8From1252(all.data(), all.size()), &back));
    EXPECT_EQ(back, all);
    // No 1252 form: a letter 1252 lacks, and bytes that are not UTF-8.
    EXPECT_FALSE(utf8To1252("\u0101", &back));
    EXPECT_FALSE(utf8To1252("caf\xE9", &back));
    // Overlong forms, which decoders that accept them turn into '/', '.' or
    // a NUL, are not UTF-8: no name has them.
    for (const char* overlong : {"\xC0\xAF", "\xC1\xA9", "\xC0\x80", "\xE0\x80\xAE",
                                 "\xE0\x83\xA9", "\xF0\x80\x80\xAF"}) {
        EXPECT_FALSE(utf8To1252(overlong, &back)) << overlong;
    }
    ASSERT_TRUE(utf8To1252("\xC2\xA0\xE2\x82\xAC", &back));  // the shortest forms of U+00A0, U+20AC
    EXPECT_EQ(back, "\xA0\x80");

    makeFolder("CAF\u00C9");
    makeFolder("\u0160\u0152\u017D\u0178\u00D6");
    EXPECT_EQ(hostPath("c:\\caf\xE9\\x.txt"), drive + "/CAF\u00C9/x.txt");
    EXPECT_EQ(hostPath("c:\\\x9A\x9C\x9E\xFF\xF6"), drive + "/\u0160\u0152\u017D\u0178\u00D6");
    // Letters that only look alike stay apart: e is not é, ß is not SS.
    EXPECT_EQ(hostPath("c:\\cafe"), drive + "/cafe");
    makeFolder("STRASSE");
    EXPECT_EQ(hostPath("c:\\stra\xDF" "e"), drive + "/stra\u00DFe");
    EXPECT_EQ(foldedName("\u00E0\u00F7\u00FE"), "\u00C0\u00F7\u00DE");
    EXPECT_EQ(foldedName("a\xFFz"), "A\xFFZ");
}

// The folder tables find names by hash and sameness, which take ASCII names
// in place and fold the rest: both must agree with foldedName, or a lookup
// misses a name that is there.
TEST(WindowsNames, HashAndSamenessAgreeWithFolding) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"readme.txt", "README.TXT", true},  {"Data.bin", "data.bim", false},
        {"ab", "abc", false},                {"caf\u00E9", "CAF\u00C9", true},
        {"\u00FF\u0161", "\u0178\u0160", true}, {"cafe", "caf\u00E9", false},
        {"a\xFFz", "A\xFFZ", true},          {"a\xFFz", "A\xFEZ", false},
        {"[_@`{~]", "[_@`{~]", true},         {"@", "`", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sameOnWindows(c.a, c.b), c.same) << c.a << " " << c.b;
        EXPECT_EQ(foldedName(c.a) == foldedName(c.b), c.same) << c.a << " " << c.b;
        if (c.same) {
            EXPECT_EQ(windowsNameHash(c.a), windowsNameHash(c.b)) << c.a;
        }
    }
}

// The whole stretch 0x80-0x9F, where 1252 differs from Latin-1, written out
// here from the code page's own chart rather than taken from the program's
// table: a slip in one entry of that table shows.
TEST(CodePage1252, TheStretchWhereItDiffersFromLatin1) {
    const uint32_t chart[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
        0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
    };
    for (int byte = 0x80; byte <= 0x9F; ++byte) {
        EXPECT_EQ(codePointOf1252(static_cast<unsigned char>(byte)), chart[byte - 0x80])
            << std::hex << byte;
        EXPECT_EQ(byteOf1252(chart[byte - 0x80]), byte) << std::hex << byte;
    }
    // Outside that stretch 1252 is Latin-1.
    for (int byte : {0x20, 0x7F, 0xA0, 0xC9, 0xFF}) {
        EXPECT_EQ(codePointOf1252(static_cast<unsigned char>(byte)), uint32_t(byte));
    }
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
    // A ".." that takes back a missing component, or one below it, leaves
    // the rest looked up as ever: Windows drops "x\\.." before it looks.
    EXPECT_EQ(hostPath("c:\\nope\\..\\program files\\x"), drive + "/PROGRAM FILES/x");
    EXPECT_EQ(hostPath("c:\\nope\\deeper\\..\\..\\WINDOWS\\README.txt"),
              drive + "/windows/ReadMe.TXT");
    EXPECT_EQ(hostPath("c:\\nope\\deeper\\..\\readme.txt"), drive + "/nope/readme.txt");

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

// A folder's names survive the growth of its table, whether the installer
// made them or they were on the drive when the folder was first read; a
// name that is not there is not found in their place.
TEST_F(HostPlatform, ManyNamesInOneFolderAreAllFound) {
    makeFolder("Made");
    makeFolder("Read");
    const int kNames = 300;
    for (int i = 0; i < kNames; ++i) {
        std::string name = "File" + std::to_string(i) + ".Bin";
        FILE* made = platformOpenFile(("c:\\made\\" + name).c_str(), "wb");
        ASSERT_NE(made, nullptr) << name;
        std::fclose(made);
        FILE* onDisk = std::fopen((drive + "/Read/" + name).c_str(), "wb");
        ASSERT_NE(onDisk, nullptr) << name;
        std::fclose(onDisk);
    }
    EXPECT_EQ(hostPath("c:\\read\\file0.bin"), drive + "/Read/File0.Bin");
    for (int i = 0; i < kNames; ++i) {
        std::string upper = "FILE" + std::to_string(i) + ".BIN";
        std::string name = "File" + std::to_string(i) + ".Bin";
        EXPECT_EQ(hostPath(("c:\\MADE\\" + upper).c_str()), drive + "/Made/" + name);
        EXPECT_EQ(hostPath(("c:\\READ\\" + upper).c_str()), drive + "/Read/" + name);
    }
    EXPECT_EQ(hostPath("c:\\made\\FILE300.BIN"), drive + "/Made/FILE300.BIN");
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
    using namespace std::string_literals;  // "\0" inside a literal
    struct Case {
        std::string input;
        bool yes;
    } cases[] = {
        {"y\n", true},      {"Y\n", true},       {"yes\n", true},   {"  YeS \t\n", true},
        {"y", true},        {"n\n", false},      {"\n", false},     {"", false},
        {"yeah\n", false},  {"ye\n", false},     {"yes please\n", false},
        {"no\ny\n", false},  {"y\0\n"s, false},  {"\0y\n"s, false},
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
    // A NUL byte does not end a line: "n\0" is one answer, and "y" the next.
    EXPECT_FALSE(ask("n\0\ny\n"s, &shown, prefix));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(platformAskYesNo("again ?", "c"));
    testing::internal::GetCapturedStdout();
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

// The terminal reads UTF-8: the 1252 letters of a name are shown as such,
// and the bytes 1252 leaves undefined, which are controls, as \xNN.
TEST_F(HostPlatform, ABoxShowsCodePage1252AsUtf8) {
    testing::internal::CaptureStdout();
    platformShowMessage("failed to save file 'caf\xE9\\x.txt' \x80\xA3\x81\x9D", "c");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "c: failed to save file 'caf\u00E9\\x.txt' \u20AC\u00A3\\x81\\x9D\n");
}

}  // namespace
