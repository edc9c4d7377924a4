// Loading the package: which candidate is taken, and what the one box says
// when none can be, above all when a sound package is too large for memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "installer/installer.h"
#include "installer/package.h"
#include "platform/host/host.h"
#include "platform/platform.h"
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
        platformRelease(packageData);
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
    // The box loadPackage ends the run with, as the terminal shows it.
    std::string failureBox() {
        std::string transcript = prefix + "/transcript";
        EXPECT_EXIT(
            {
                if (std::freopen(transcript.c_str(), "w", stdout) == nullptr) std::abort();
                loadPackage();
                std::puts("loaded");
                std::exit(3);
            },
            testing::ExitedWithCode(0), "");
        std::string text;
        if (FILE* file = std::fopen(transcript.c_str(), "rb")) {
            for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
            std::fclose(file);
        }
        return text;
    }
};

TEST_F(Loading, APackageTooLargeForMemoryIsNamedWithItsSize) {
    std::string big = packageOf(5000);
    put("kelvo.dat", big);
    hostFailAllocationsOver(4096);
    EXPECT_EQ(failureBox(), "Veltrane installer: not enough memory to load 'kelvo.dat' (" +
                                std::to_string(big.size()) + " bytes)\n");

    // A damaged later candidate changes nothing: the memory is still the
    // reason, and the first candidate it stopped is the one named.
    put("../kelvo.dat", "\x01 damaged");
    put("backup/kelvo.dat", packageOf(6000));
    EXPECT_EQ(failureBox(), "Veltrane installer: not enough memory to load 'kelvo.dat' (" +
                                std::to_string(big.size()) + " bytes)\n");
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
