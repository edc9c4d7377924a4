// The Windows platform's folders and files: the current directory, new
// folders, and the C runtime's streams, on a disk only.
#include <windows.h>
#include <io.h>

#include <cstdio>

#include "platform/platform.h"

bool platformEnterDirectory(const char* path) { return SetCurrentDirectoryA(path) != 0; }

bool platformCreateDirectory(const char* path) { return CreateDirectoryA(path, nullptr) != 0; }

// Only a file on a disk is written: under Wine a path may name what Windows
// has not, a Unix FIFO, which opens as a pipe (GetFileType says so), takes
// the bytes and drops them when no one reads it, and the run would say
// "Finished" over a file never saved. The host build refuses the same.
//
// A file opened for writing has no runtime buffer: the installer writes
// each file in one fwrite, which msvcrt then hands to the system as one
// write, straight from the package image. With its 4 KiB buffer, msvcrt
// (Wine's, traced) writes the whole 4 KiB multiples of a large block in
// one write, copies the rest into the buffer and writes it at the flush:
// two writes and a copy for every file whose size is no multiple of 4 KiB.
// A full disk still shows as a short write.
FILE* platformOpenFile(const char* path, const char* mode) {
    FILE* file = std::fopen(path, mode);
    if (file != nullptr && mode[0] == 'w' &&
        GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)))) != FILE_TYPE_DISK) {
        std::fclose(file);
        return nullptr;
    }
    if (file != nullptr && mode[0] == 'w') std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// msvcrt's ftell gives a long, 32 bits here, and under Wine only the low 32
// bits of the position: a file of 4.5 GiB would measure 512 MiB. The
// descriptor's 64-bit length has no such limit.
int64_t platformFileLength(FILE* file) { return _filelengthi64(_fileno(file)); }
