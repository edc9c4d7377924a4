// The benchmark's floors under Wine: the installer's file work with nothing
// around it, as a Windows program. Reads the package in one read into one
// block, then makes each folder and writes each file straight from that
// block: no checks, no dialogue, no name mapping (an entry's name, with its
// backslashes, is the Windows path below the target). Built twice: with
// FLOOR_STDIO the files are written with fopen/fwrite/fclose in binary
// mode, as the installer writes them (bench-floor-stdio.exe); without it,
// with CreateFileA/WriteFile/CloseHandle (bench-floor-win32.exe).
//
//   bench-floor-*.exe PACKAGE TARGET_FOLDER
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "installer/package.h"

static bool writeFile(const char* path, const unsigned char* data, DWORD size) {
#ifdef FLOOR_STDIO
    FILE* out = std::fopen(path, "wb");
    if (out == nullptr) return false;
    bool written = std::fwrite(data, 1, size, out) == size;
    return std::fclose(out) == 0 && written;
#else
    HANDLE out = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    bool written = size == 0 || (WriteFile(out, data, size, &put, nullptr) && put == size);
    return CloseHandle(out) && written;
#endif
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench-floor PACKAGE TARGET_FOLDER\n");
        return 2;
    }
    HANDLE in = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER length;
    if (in == INVALID_HANDLE_VALUE || !GetFileSizeEx(in, &length)) return 1;
    DWORD size = static_cast<DWORD>(length.QuadPart);
    unsigned char* image = static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
    DWORD got = 0;
    if (image == nullptr || !ReadFile(in, image, size, &got, nullptr) || got != size) return 1;
    CloseHandle(in);

    CreateDirectoryA(argv[2], nullptr);
    char path[MAX_PATH + 32];
    size_t folderLength = std::strlen(argv[2]);
    std::memcpy(path, argv[2], folderLength);
    path[folderLength] = '\\';
    const PackageEntry* table = packageTable(image);
    for (int i = 0; !isEndOfTable(image, i); ++i) {
        const PackageEntry& entry = table[i];
        char* name = path + folderLength + 1;
        std::memcpy(name, entry.name, sizeof entry.name);
        name[sizeof entry.name] = 0;
        if (entryMakesDirectory(entry) && !CreateDirectoryA(path, nullptr)) return 1;
        if (entryWritesFile(entry) && !writeFile(path, image + entry.dataOffset, entry.dataSize)) {
            return 1;
        }
    }
    std::free(image);
    return 0;
}
