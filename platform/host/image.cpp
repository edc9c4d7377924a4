// The Linux host's memory: the package image, the file's own pages mapped
// read-only where the file has no writer but the player and root and the
// bytes need not stay fixed, else read into a block; and the blocks of
// platformAllocate.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/host/host.h"
#include "platform/host/writers.h"
#include "platform/platform.h"

static size_t largestAllocation = SIZE_MAX;

void hostFailAllocationsOver(size_t size) { largestAllocation = size; }

// A block as malloc gives it, with no advice about huge pages: measured on
// a 1.5 GiB package here, marking the block for transparent huge pages made
// the install 1.38 times slower (median of 7 paired runs, 4.40 s against
// 3.20 s), the kernel spending the time in setting up and clearing the huge
// pages it then had to find.
void* platformAllocate(size_t size) {
    if (size > largestAllocation) return nullptr;
    return std::malloc(size);
}

void platformRelease(void* block) { std::free(block); }

// The one image held (platformHoldImage): where it starts, its length, and
// whether it is a mapping (else a block of platformAllocate's).
static const unsigned char* heldImage;
static size_t heldLength;
static bool heldMapped;

static bool mappingsRefused;

void hostRefuseMappings(bool refused) { mappingsRefused = refused; }

// The file's own pages, read-only, shared with the page cache: no memory
// of the process's own is zeroed or filled, and the kernel may drop the
// pages again once written out. nullptr where the file system gives no
// mapping (or a test refuses it): the caller reads instead.
//
// The page tables are filled at once (MADV_POPULATE_READ; a kernel before
// 5.14 refuses it, and the pages are then faulted in as the writes read
// them): measured here on the 1.5 GiB shape (bench/make_tree.py large),
// already in the page cache, installs took 0.92 [0.80, 0.97] and then
// 0.96 [0.83, 1.22] times as long as with no advice (paired runs, 7 and
// 11). MAP_POPULATE did no better (1.04 [0.81, 1.38] to no advice, 1.00
// [0.61, 1.79] to this), nor did MADV_SEQUENTIAL (1.00 [0.97, 1.03]),
// MADV_WILLNEED (1.00 [0.98, 1.03]) or MADV_HUGEPAGE (1.00 [0.86, 1.38]),
// which the page cache of most file systems has no huge pages for.
static const unsigned char* mapped(int descriptor, size_t length) {
    if (mappingsRefused) return nullptr;
    void* pages = mmap(nullptr, length, PROT_READ, MAP_SHARED, descriptor, 0);
    if (pages == MAP_FAILED) return nullptr;
    madvise(pages, length, MADV_POPULATE_READ);
    return static_cast<const unsigned char*>(pages);
}

// The whole file read into a new block, by pread from its start until
// `length` bytes are in; false, the block given back, when the file ends
// sooner or a read fails.
static unsigned char* readWhole(int descriptor, size_t length, ImageHold* how) {
    auto* block = static_cast<unsigned char*>(platformAllocate(length));
    if (block == nullptr) {
        *how = ImageHold::noMemory;
        return nullptr;
    }
    for (size_t done = 0; done < length;) {
        ssize_t got = pread(descriptor, block + done, length - done, static_cast<off_t>(done));
        if (got <= 0) {
            platformRelease(block);
            *how = ImageHold::changed;
            return nullptr;
        }
        done += static_cast<size_t>(got);
    }
    *how = ImageHold::read;
    return block;
}

// The image of the open file, of `length` bytes as fstat gives it now. A
// mapping shows whatever is written to the file while it is held, so it is
// taken only for a file no one but the player and root may write; for
// another, the candidate is refused, as a copy of it could be torn. With
// fixedBytes, a copy: nothing keeps another writer, even the player's
// own programs, out of a mapped file on Linux.
static const unsigned char* imageOf(int descriptor, const struct stat& info, bool fixedBytes,
                                    ImageHold* how) {
    size_t length = static_cast<size_t>(info.st_size);
    if (length > largestAllocation) {
        *how = ImageHold::noMemory;  // a mapping needs the address space too
        return nullptr;
    }
    if (fixedBytes) return readWhole(descriptor, length, how);
    if (othersMayWrite(descriptor, info)) {
        *how = ImageHold::othersMayWrite;
        return nullptr;
    }
    const unsigned char* pages = mapped(descriptor, length);
    if (pages == nullptr) return readWhole(descriptor, length, how);
    *how = ImageHold::mapped;
    return pages;
}

// Opened as every file the installer reads (platformOpenFile: a regular
// file, links followed by the rule, never waited on), measured again on
// the open descriptor, and closed once the image is had: a mapping keeps
// the file's pages without it.
const unsigned char* platformHoldImage(const char* path, int32_t size, bool fixedBytes,
                                       ImageHold* how) {
    *how = ImageHold::changed;
    FILE* file = platformOpenFile(path, "rb");
    if (file == nullptr) return nullptr;
    struct stat info;
    const unsigned char* image = nullptr;
    if (size > 0 && fstat(fileno(file), &info) == 0 && info.st_size == size) {
        image = imageOf(fileno(file), info, fixedBytes, how);
    }
    std::fclose(file);
    if (image == nullptr) return nullptr;
    heldImage = image;
    heldLength = static_cast<size_t>(size);
    heldMapped = *how == ImageHold::mapped;
    return image;
}

void platformReleaseImage(const unsigned char* image) {
    if (image == nullptr || image != heldImage) return;
    if (heldMapped) {
        munmap(const_cast<unsigned char*>(image), heldLength);
    } else {
        platformRelease(const_cast<unsigned char*>(image));
    }
    heldImage = nullptr;
}
