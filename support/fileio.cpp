#include "support/fileio.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "support/messages.h"

// The file's size as a 32-bit count, or -1 when it cannot be taken or is
// too large for the installer's sizes. Measured in 64 bits, so that a file
// of 4 GiB and more is never taken for the small one its low 32 bits name.
static int32_t sizeOfOpenFile(FILE* file) {
    int64_t length = platformFileLength(file);
    if (length < 0 || length > kLargestFileSize) return -1;
    return static_cast<int32_t>(length);
}

int32_t fsFileSize(const char* path) {
    FILE* file = platformOpenFile(path, "rb");
    if (file == nullptr) return 0;
    int32_t size = sizeOfOpenFile(file);
    std::fclose(file);
    return size;
}

bool fsLoadFile(void* buffer, int32_t size, const char* path) {
    FILE* file = platformOpenFile(path, "rb");
    if (file == nullptr) return false;
    bool read = false;
    // Measuring leaves the position where the open put it, at the start.
    if (size > 0 && sizeOfOpenFile(file) == size) {
        read = std::fread(buffer, 1, static_cast<size_t>(size), file) == static_cast<size_t>(size);
    }
    std::fclose(file);
    return read;
}

const char* fsSaveFile(const char* path, const void* data, int32_t size) {
    FILE* file = platformOpenFile(path, "wb");
    bool saved = false;
    if (file != nullptr) {
        size_t length = size > 0 ? static_cast<size_t>(size) : 0;
        saved = length == 0 || std::fwrite(data, 1, length, file) == length;
        // Both platforms open a file for writing with no runtime buffer, so
        // the write itself tells of a full disk. The flush stays for a stream
        // left buffered all the same (platformOpenFile does not insist when
        // setvbuf fails), and must come before the close: Wine's msvcrt
        // buffers 4 KiB, writes whole buffers as they fill, and its close
        // reports success when the flush it does itself fails, so a last
        // part under 4 KiB would be lost without a word. After this flush has
        // failed, the stream carries the error and that close reports it as
        // well; the result check below stays for a runtime whose close
        // forgets it.
        saved = std::fflush(file) == 0 && saved;
        saved = std::fclose(file) == 0 && saved;
    }
    if (saved) return nullptr;
    static const char failure[] = "fsSaveFile failed";
    static_assert(sizeof failure <= sizeof messageText, "the failure text fits the buffer");
    std::memcpy(messageText, failure, sizeof failure);
    return messageText;
}
