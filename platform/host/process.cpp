// The Linux host's process: its end, the formatting of messages, and the
// one large block the package is read into.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/host/host.h"
#include "platform/platform.h"

static void (*exitHandler)(int);

void hostHandleExit(void (*handler)(int status)) { exitHandler = handler; }

// A run that ends in the middle of an offer first waits for the menu
// builders already started, as a finished offer does.
void platformExit(int status) {
    platformShortcutsAnnounced();
    std::fflush(stdout);
    if (exitHandler != nullptr) exitHandler(status);
    std::exit(status);
}

// vsnprintf never writes past the buffer and always terminates it; the
// length is what was written, not what would have been.
int platformFormat(char* buffer, size_t size, const char* format, va_list arguments) {
    if (size == 0) return 0;
    int length = std::vsnprintf(buffer, size, format, arguments);
    if (length < 0) {
        buffer[0] = 0;
        return 0;
    }
    return length < static_cast<int>(size) ? length : static_cast<int>(size) - 1;
}

// A block as malloc gives it, with no advice about huge pages: measured on
// a 1.5 GiB package here, marking the block for transparent huge pages made
// the install 1.38 times slower (median of 7 paired runs, 4.40 s against
// 3.20 s), the kernel spending the time in setting up and clearing the huge
// pages it then had to find.

static size_t largestAllocation = SIZE_MAX;

void hostFailAllocationsOver(size_t size) { largestAllocation = size; }

void* platformAllocate(size_t size) {
    if (size > largestAllocation) return nullptr;
    return std::malloc(size);
}

void platformRelease(void* block) { std::free(block); }
