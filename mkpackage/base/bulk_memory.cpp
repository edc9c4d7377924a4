#include "mkpackage/base/bulk_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <utility>

// The huge page the kernel gives for anonymous memory on x86-64 and arm64.
static const size_t kHugePage = size_t(2) << 20;

Bulk::~Bulk() {
    if (mapped != nullptr) munmap(mapped, mappedLength);
}

bool resizeBulk(Bulk* bulk, size_t size, size_t keep) {
    // A block that spans a huge page is made of whole ones, mapped one
    // longer so that it can start on one.
    bool huge = size >= kHugePage;
    size_t whole = (size + kHugePage - 1) & ~(kHugePage - 1);
    size_t length = huge ? whole + kHugePage : size;
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
    if (mapped == MAP_FAILED) return false;
    uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    if (huge) {
        start = (start + kHugePage - 1) & ~(kHugePage - 1);
        // Only advice: where the system gives no huge pages, small ones serve.
        madvise(reinterpret_cast<void*>(start), whole, MADV_HUGEPAGE);
    }
    unsigned char* bytes = reinterpret_cast<unsigned char*>(start);
    if (keep > bulk->size) keep = bulk->size;
    if (keep > size) keep = size;
    if (keep > 0) std::memcpy(bytes, bulk->bytes, keep);
    if (bulk->mapped != nullptr) munmap(bulk->mapped, bulk->mappedLength);
    bulk->bytes = bytes;
    bulk->size = size;
    bulk->mapped = mapped;
    bulk->mappedLength = length;
    return true;
}

void swapBulks(Bulk* a, Bulk* b) {
    std::swap(a->bytes, b->bytes);
    std::swap(a->size, b->size);
    std::swap(a->mapped, b->mapped);
    std::swap(a->mappedLength, b->mappedLength);
}
