// Formatting into the shared message buffer and the one-line terminal box.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/messages.h"

namespace {

TEST(ShowMessage, FormatsIntoTheSharedBufferAndShowsOneLine) {
    testing::internal::CaptureStdout();
    showMessage("Finished");
    // The doubled backslash is one byte in the string, so the path must come out unchanged, with
    // the quotes supplied by the format.
    showMessage("failed to save file '%s'", "c:\\x");
    std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_EQ(shown,
              "Veltrane installer: Finished\n"
              "Veltrane installer: failed to save file 'c:\\x'\n");
    // The buffer holds the last message only.
    EXPECT_STREQ(messageText, "failed to save file 'c:\\x'");
}

// The full text would be 433 bytes: 31 up to the quote, two quotes and 400 letters.
TEST(ShowMessage, OverlongTextIsCutToTheBuffer) {
    std::string path(400, 'p');
    testing::internal::CaptureStdout();
    showMessage("failed to create new directory '%s'", path.c_str());
    // The text is dropped, but this call is still needed to give stdout back.
    testing::internal::GetCapturedStdout();
    // The last byte of the buffer holds the terminating NUL.
    EXPECT_EQ(std::strlen(messageText), static_cast<size_t>(kMessageTextSize - 1));
    EXPECT_EQ(std::string(messageText, 31), "failed to create new directory ");
}

// A file that cannot be opened reads as empty, so the caller's comparison fails.
std::string readFile(const std::string& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        // An int keeps EOF apart from a 0xFF byte.
        int c;
        while ((c = std::fgetc(file)) != EOF) text += static_cast<char>(c);
        std::fclose(file);
    }
    return text;
}

TEST(FatalError, ShowsOneBoxFlushesAndExitsWithStatusZero) {
    std::string transcript = testing::TempDir() + "fatal_transcript.txt";
    // A transcript left by an earlier run must not satisfy the comparison below.
    std::remove(transcript.c_str());
    // The block runs in a child process, so only the child's stdout is redirected and the file
    // carries its output back.
    EXPECT_EXIT(
        {
            if (std::freopen(transcript.c_str(), "w", stdout) == nullptr) std::abort();
            showMessage("first");
            fatalError("failed to create new directory '%s'", "c:\\a\\");
            std::puts("never reached");
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile(transcript),
              "Veltrane installer: first\n"
              "Veltrane installer: failed to create new directory 'c:\\a\\'\n");
}

}  // namespace
