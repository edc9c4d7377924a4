// The benchmark's floor: the installer's file work with nothing around it.
// Reads the package in one read into one block, then makes each folder and writes each
// file straight from that buffer with plain mkdir/open/write/close: no
// checks, no dialogue, no stdio, no path mapping.
//
//   bench-floor PACKAGE TARGET_FOLDER
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "installer/package.h"

static bool readAll(int fd, unsigned char* buffer, size_t size) {
    while (size > 0) {
        ssize_t got = read(fd, buffer, size);
        if (got <= 0) return false;
        buffer += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench-floor PACKAGE TARGET_FOLDER\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) return 1;
    size_t size = static_cast<size_t>(info.st_size);
    // The same kind of block as the installer's host layer takes: malloc's,
    // with no advice about huge pages.
    unsigned char* image = static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
    if (image == nullptr) return 1;
    if (!readAll(fd, image, size)) return 1;
    close(fd);

    mkdir(argv[2], 0777);
    char path[4096];
    size_t folderLength = std::strlen(argv[2]);
    std::memcpy(path, argv[2], folderLength);
    path[folderLength] = '/';
    const PackageEntry* table = packageTable(image);
    for (int i = 0; !isEndOfTable(image, i); ++i) {
        const PackageEntry& entry = table[i];
        char* name = path + folderLength + 1;
        for (size_t c = 0; c < sizeof entry.name; ++c) {
            name[c] = entry.name[c] == '\\' ? '/' : entry.name[c];
            if (entry.name[c] == 0) break;
        }
        if (entryMakesDirectory(entry) && mkdir(path, 0777) != 0) return 1;
        if (entryWritesFile(entry)) {
            int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (out < 0) return 1;
            const unsigned char* data = image + entry.dataOffset;
            size_t left = entry.dataSize;
            while (left > 0) {
                ssize_t put = write(out, data, left);
                if (put <= 0) return 1;
                data += put;
                left -= static_cast<size_t>(put);
            }
            if (close(out) != 0) return 1;
        }
    }
    std::free(image);
    return 0;
}
