// The Linux host's process: its end, the formatting of messages, and the
// one large block the package is read into.
#include <sys/mman.h>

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

// A large block starts on a 2 MiB boundary and its whole 2 MiB stretches are
// marked for transparent huge pages: reading a package of hundreds of MiB
// then takes hundreds of page faults instead of a hundred thousand. The tail
// keeps ordinary pages, so the block stays within a page of its size.

static size_t largestAllocation = SIZE_MAX;

void hostFailAllocationsOver(size_t size) { largestAllocation = size; }

void* platformAllocate(size_t size) {
    if (size > largestAllocation) return nullptr;
    if (size < kHugePage) return std::malloc(size);
    void* block = nullptr;
    if (posix_memalign(&block, kHugePage, size) != 0) return nullptr;
    madvise(block, size & ~(kHugePage - 1), MADV_HUGEPAGE);
    return block;
}

void platformRelease(void* block) { std::free(block); }
