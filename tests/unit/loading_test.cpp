// Loading the package: which candidate is taken, what the one box says when
// none can be, above all when a sound package is too large for memory, and
// the notes after it that tell why each candidate was passed over.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "installer/installer.h"
#include "installer/package.h"
#include "platform/host/host.h"
#include "platform/platform.h"
#include "support/messages.h"
#include "tests/unit/scratch_prefix.h"

namespace {

// A sound package of one file entry whose content is `size` bytes.
std::string packageOf(uint32_t size) {
    PackageEntry entry = {};
    std::strcpy(entry.name, "a.bin");
    entry.dataOffset = 2 * sizeof(PackageEntry);
    entry.dataSize = size;
    entry.flags = kEntryWriteFile;
    std::string bytes(reinterpret_cast<const char*>(&entry), sizeof entry);
    bytes += std::string(sizeof(PackageEntry), '\0');
    return bytes + std::string(size, 'x');
}

// Runs in c:\setup, with an empty c:\setup\backup beside the candidates.
class Loading : public ScratchPrefix {
protected:
    void SetUp() override {
        ScratchPrefix::SetUp();
        ASSERT_EQ(mkdir((drive + "/setup").c_str(), 0777), 0);
        ASSERT_EQ(mkdir((drive + "/setup/backup").c_str(), 0777), 0);
        ASSERT_EQ(chdir((drive + "/setup").c_str()), 0);
    }
    void TearDown() override {
        hostFailAllocationsOver(SIZE_MAX);
        platformReleaseImage(packageData);
        packageData = nullptr;
        ScratchPrefix::TearDown();
    }
    // Writes a candidate, by its host path relative to the start folder.
    void put(const char* relative, const std::string& bytes) {
        FILE* file = std::fopen(relative, "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    // What a run that ends writes: its boxes on standard output, and the
    // notes on standard error.
    struct Ending {
        std::string box, notes;
    };
    // Runs body in a child process, which must end through platformExit,
    // and reads back what it wrote.
    template <typename Body>
    Ending runToTheEnd(Body body) {
        std::string out = prefix + "/stdout", err = prefix + "/stderr";
        EXPECT_EXIT(
            {
                if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::abort();
                if (std::freopen(err.c_str(), "w", stderr) == nullptr) std::abort();
                body();
                std::puts("returned");
                std::exit(3);
            },
            testing::ExitedWithCode(0), "");
        return Ending{readWhole(out), readWhole(err)};
    }
    // A load that must fail, and the box it ends with alone.
    Ending failedLoad() {
        return runToTheEnd([] { loadPackage(); });
    }
    std::string failureBox() { return failedLoad().box; }
    // A file's bytes, or nothing when it cannot be read.
    static std::string readWhole(const std::string& path) {
        std::string text;
        if (FILE* file = std::fopen(path.c_str(), "rb")) {
            for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
            std::fclose(file);
        }
        return text;
    }
    // The three notes a failed load ends with, each candidate's reason
    // given, by the host paths the candidates lead to from c:\setup (the
    // backup folder's name as it stands on the drive).
    std::string notes(const std::string& first, const std::string& backup,
                      const std::string& parent, const std::string& backupFolder = "backup") {
        char* real = realpath(drive.c_str(), nullptr);
        std::string at = real != nullptr ? real : drive;
        std::free(real);
        std::string program = program_invocation_short_name;
        return program + ": kelvo.dat '" + at + "/setup/kelvo.dat': " + first + "\n" + program +
               ": backup\\kelvo.dat '" + at + "/setup/" + backupFolder + "/kelvo.dat': " +
               backup + "\n" + program + ": ..\\kelvo.dat '" + at + "/kelvo.dat': " + parent +
               "\n";
    }
};

constexpr char kFailed[] = "Veltrane installer: Failed to load a kelvo.dat file\n";
constexpr char kAbsent[] = "no such file";

// One table record, with the name, offset, size and flags given.
std::string record(const char* name, uint32_t offset, uint32_t size, uint32_t flags) {
    PackageEntry entry = {};
    std::memcpy(entry.name, name, std::min(std::strlen(name), sizeof entry.name));
    entry.dataOffset = offset;
    entry.dataSize = size;
    entry.flags = flags;
    return std::string(reinterpret_cast<const char*>(&entry), sizeof entry);
}

// What stands at kelvo.dat for one case: bytes (a file), a folder, a FIFO,
// or a symbolic link to `bytes`; a file may then be made sparse to `size`.
enum class Stands { nothing, file, folder, fifo, link };
struct ReasonCase {
    const char* label;
    Stands stands;
    std::string bytes;
    long long size;
    const char* reason;
};

// The advice after every refusal of the checker's.
#define CHECK_IT "; check it with mkpackage --check"

const ReasonCase kReasonCases[] = {
    {"nothing there", Stands::nothing, "", 0, kAbsent},
    {"an empty file", Stands::file, "", 0, "empty (0 bytes)"},
    {"a folder", Stands::folder, "", 0, "a folder, not a file"},
    {"a FIFO", Stands::fifo, "", 0, "not a regular file (a FIFO or a device)"},
    {"a link to a device", Stands::link, "/dev/null", 0,
     "not a regular file (a FIFO or a device)"},
    {"a dangling link", Stands::link, "gone.dat", 0, kAbsent},
    {"a link to a folder", Stands::link, "backup", 0, "a folder, not a file"},
    {"a file of 2 GiB", Stands::file, "", 1LL << 31,
     "over the 2147483647 bytes the installer can load"},
    // Fewer bytes than the file's measured size (4096), as a file that
    // shrank while it was read.
    {"a file that reads short", Stands::link, "/sys/kernel/uevent_seqnum", 0,
     "changed, or could not be read, while it was read"},
    // Too small for one record: no entry to name.
    {"a record cut off", Stands::file, "\x01 damaged", 0,
     "refused by the installer's checker: entry cut off by the end of the file" CHECK_IT},
    {"a whole record and no terminator", Stands::file, record("a.bin", 0, 0, 0), 0,
     "refused by the installer's checker: table has no terminator" CHECK_IT},
    {"a device name", Stands::file,
     record("nul", 56, 1, kEntryWriteFile) + record("", 0, 0, 0) + "x", 0,
     "refused by the installer's checker: entry 0 'nul': a device name" CHECK_IT},
    {"content past the end", Stands::file,
     record("ok", 0, 0, 0) + record("a.bin", 84, 5000, kEntryWriteFile) + record("", 0, 0, 0),
     0, "refused by the installer's checker: entry 1 'a.bin': content outside the file" CHECK_IT},
    {"a name that fills its field", Stands::file,
     record("0123456789abcdef", 0, 0, 0) + record("", 0, 0, 0), 0,
     "refused by the installer's checker: entry 0 '0123456789abcdef': name not terminated"
     CHECK_IT},
    // Shown as the dialogue shows a control byte, so the line stays one.
    {"a control byte in a name", Stands::file, record("a\nb", 0, 0, 0) + record("", 0, 0, 0), 0,
     "refused by the installer's checker: entry 0 'a\\x0Ab': a character Windows refuses in a "
     "name" CHECK_IT},
};

// Every reason, for kelvo.dat with the other two candidates missing: the box
// is the one it always was, and the notes after it name each candidate,
// where it leads, and why it was passed over.
TEST_F(Loading, EachCandidateIsNotedWithWhyItWasPassedOver) {
    for (const ReasonCase& c : kReasonCases) {
        SCOPED_TRACE(c.label);
        if (c.stands == Stands::link && c.bytes[0] == '/') {
            struct stat info;
            if (stat(c.bytes.c_str(), &info) != 0) {
                std::printf("skipped: %s (no %s here)\n", c.label, c.bytes.c_str());
                continue;
            }
        }
        ASSERT_EQ(rmdir("backup"), 0);
        ASSERT_EQ(std::system("rm -rf kelvo.dat"), 0);
        switch (c.stands) {
        case Stands::nothing: break;
        case Stands::file: put("kelvo.dat", c.bytes); break;
        case Stands::folder: ASSERT_EQ(mkdir("kelvo.dat", 0777), 0); break;
        case Stands::fifo: ASSERT_EQ(mkfifo("kelvo.dat", 0666), 0); break;
        case Stands::link: ASSERT_EQ(symlink(c.bytes.c_str(), "kelvo.dat"), 0); break;
        }
        if (c.size > 0) {
            ASSERT_EQ(truncate("kelvo.dat", static_cast<off_t>(c.size)), 0);
        }
        ASSERT_EQ(mkdir("backup", 0777), 0);
        Ending ending = failedLoad();
        EXPECT_EQ(ending.box, kFailed);
        EXPECT_EQ(ending.notes, notes(c.reason, kAbsent, kAbsent));
    }
}

// Each candidate gets its own reason, in candidate order, and the letter
// case its folder has is the one shown.
TEST_F(Loading, EachCandidateHasItsOwnReason) {
    ASSERT_EQ(rmdir("backup"), 0);
    ASSERT_EQ(mkdir("Backup", 0777), 0);
    ASSERT_EQ(mkdir("Backup/kelvo.dat", 0777), 0);
    put("kelvo.dat", "");
    put("../kelvo.dat", "\x01 damaged");
    Ending ending = failedLoad();
    EXPECT_EQ(ending.box, kFailed);
    EXPECT_EQ(ending.notes, notes("empty (0 bytes)", "a folder, not a file",
                                  "refused by the installer's checker: entry cut off by the end "
                                  "of the file" CHECK_IT, "Backup"));
}

// A candidate passed over before the one that loads is no failure: a later
// end of the run writes no note of it.
TEST_F(Loading, ALoadedPackageLeavesNoNotes) {
    put("kelvo.dat", "\x01 damaged");
    put("backup/kelvo.dat", packageOf(100));
    Ending ending = runToTheEnd([] {
        loadPackage();
        if (packageData != nullptr) fatalError("a later failure");
    });
    EXPECT_EQ(ending.box, "Veltrane installer: a later failure\n");
    EXPECT_EQ(ending.notes, "");
}

TEST_F(Loading, APackageTooLargeForMemoryIsNamedWithItsSize) {
    std::string big = packageOf(5000);
    put("kelvo.dat", big);
    hostFailAllocationsOver(4096);
    EXPECT_EQ(failureBox(), "Veltrane installer: not enough memory to load 'kelvo.dat' (" +
                                std::to_string(big.size()) + " bytes)\n");

    // A damaged later candidate changes nothing: the memory is still the
    // reason, and the first candidate it stopped is the one named.
    // The notes name each candidate's own size.
    put("../kelvo.dat", "\x01 damaged");
    std::string bigger = packageOf(6000);
    put("backup/kelvo.dat", bigger);
    Ending ending = failedLoad();
    EXPECT_EQ(ending.box, "Veltrane installer: not enough memory to load 'kelvo.dat' (" +
                              std::to_string(big.size()) + " bytes)\n");
    EXPECT_EQ(ending.notes,
              notes("not enough memory to load its " + std::to_string(big.size()) + " bytes",
                    "not enough memory to load its " + std::to_string(bigger.size()) + " bytes",
                    "refused by the installer's checker: entry cut off by the end of the "
                    "file" CHECK_IT));
}

TEST_F(Loading, LaterCandidatesAreTriedBeforeMemoryIsBlamed) {
    put("kelvo.dat", packageOf(5000));
    put("backup/kelvo.dat", packageOf(100));
    hostFailAllocationsOver(4096);
    loadPackage();
    ASSERT_NE(packageData, nullptr);
    EXPECT_EQ(packageTable(packageData)[0].dataSize, 100u);
}

TEST_F(Loading, WithEnoughMemoryNothingChanges) {
    EXPECT_EQ(failureBox(), "Veltrane installer: Failed to load a kelvo.dat file\n");
    put("kelvo.dat", "\x01 damaged");
    EXPECT_EQ(failureBox(), "Veltrane installer: Failed to load a kelvo.dat file\n");
    put("kelvo.dat", packageOf(5000));
    loadPackage();
    ASSERT_NE(packageData, nullptr);
    EXPECT_EQ(packageTable(packageData)[0].dataSize, 5000u);
}

}  // namespace
