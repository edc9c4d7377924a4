// The Windows platform's package image: the file opened with no write
// sharing and a read-only view of it mapped, held until the process ends,
// or, where no view can be had, read into a block.
#include <windows.h>
#include <io.h>
#include <share.h>

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

// The stream whose handle keeps other writers out while the image is held.
static FILE* heldFile;

// A read-only view of the whole file; nullptr when the system gives none
// (no free stretch of address space that large, a file that cannot be
// mapped), and the caller reads instead. The mapping object may go at
// once: the view keeps it.
static const unsigned char* viewOf(FILE* file) {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    HANDLE mapping = CreateFileMappingA(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) return nullptr;
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    CloseHandle(mapping);
    return static_cast<const unsigned char*>(view);
}

// The file read whole into a block of its size, in one fread; nullptr,
// with *how telling why, when no block is had or the read falls short.
static const unsigned char* copyOf(FILE* file, size_t size, ImageHold* how) {
    auto* block = static_cast<unsigned char*>(std::malloc(size));
    *how = block == nullptr ? ImageHold::noMemory : ImageHold::read;
    if (block == nullptr || std::fread(block, 1, size, file) == size) return block;
    std::free(block);
    *how = ImageHold::changed;
    return nullptr;
}

// _SH_DENYWR opens the file sharing reads only: while the stream stays
// open, no other program's open for writing succeeds (and one that holds
// it open to write already makes this open fail), so the view, a bound
// build's hash of it included, is exactly what the install writes. The
// file is measured again on the open handle. The stream stays open with
// the image: a view alone would not keep writers out. fixedBytes needs
// nothing more here.
const unsigned char* platformHoldImage(const char* path, int32_t size, bool,
                                       ImageHold* how) {
    *how = ImageHold::changed;
    FILE* file = _fsopen(path, "rb", _SH_DENYWR);
    if (file == nullptr) return nullptr;
    const unsigned char* image = nullptr;
    if (_filelengthi64(_fileno(file)) == size) {
        *how = ImageHold::mapped;
        image = viewOf(file);
        if (image == nullptr) image = copyOf(file, static_cast<size_t>(size), how);
    }
    if (image == nullptr) {
        std::fclose(file);
        return nullptr;
    }
    heldFile = file;
    return image;
}

// One image is held at a time. A block is no view: UnmapViewOfFile refuses
// its address, and it goes back to the heap.
void platformReleaseImage(const unsigned char* image) {
    if (image == nullptr) return;
    if (!UnmapViewOfFile(image)) std::free(const_cast<unsigned char*>(image));
    std::fclose(heldFile);
}
