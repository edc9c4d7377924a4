// Memory for the few large tables of a run over a big package: the table
// --check and --list read, and the tables of names the rules look names up
// in. Each is taken from the kernel in one piece, zeroed, and asked for in
// huge pages where it spans one: each fresh 4 KiB page costs the kernel
// more to set up than the rules spend on the 146 entries it holds, and
// those page faults were a fifth of --check on 100,000 entries.
#pragma once

#include <cstddef>

struct Bulk {
    unsigned char* bytes = nullptr;
    size_t size = 0;
    // The mapping the bytes lie in, which starts before them when they were
    // moved up to a huge page's start.
    void* mapped = nullptr;
    size_t mappedLength = 0;

    Bulk() = default;
    Bulk(const Bulk&) = delete;
    Bulk& operator=(const Bulk&) = delete;
    ~Bulk();
};

// Gives *bulk `size` bytes, the first `keep` of them what it held and the
// rest zero; false, with *bulk as it was, when there is no memory for it.
bool resizeBulk(Bulk* bulk, size_t size, size_t keep);

// Exchanges what two blocks hold.
void swapBulks(Bulk* a, Bulk* b);
