#include "mkpackage/base/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "installer/package.h"

bool readRegularFile(const std::string& path, const FileRead& how, std::string* bytes,
                     std::string* error) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (how.followLinks ? 0 : O_NOFOLLOW);
    int file = open(path.c_str(), flags);
    if (file < 0) {
        *error = errno == ELOOP ? "a symbolic link (refused, not followed)"
                                : std::string("cannot read the file: ") + std::strerror(errno);
        return false;
    }
    struct stat info;
    bool ok = false;
    if (fstat(file, &info) != 0) {
        *error = std::string("cannot read the file: ") + std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        *error = "not a regular file (a folder, device, FIFO or socket)";
    } else if (static_cast<uint64_t>(info.st_size) > how.largest) {
        *error = "the file is " + std::to_string(info.st_size) + " bytes, over the " +
                 std::to_string(how.largest) + " a package can hold";
    } else if (how.expectedSize >= 0 && info.st_size != how.expectedSize) {
        *error = "the file changed size while the package was made";
    } else {
        bytes->resize(static_cast<size_t>(info.st_size));
        size_t done = 0;
        while (done < bytes->size()) {
            ssize_t got = read(file, &(*bytes)[done], bytes->size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        // One byte more would mean the file grew after it was measured.
        char extra;
        ok = done == bytes->size() && read(file, &extra, 1) == 0;
        if (!ok) *error = "the file changed size while it was read";
    }
    close(file);
    return ok;
}

// The records of the table read so far (its first `length` bytes): the
// first byte of each, from `from` on, until one is 0; the index of that
// one, or -1 when none is.
static int64_t terminatorFrom(const unsigned char* table, size_t length, size_t from) {
    for (size_t at = from; at < length; at += sizeof(PackageEntry)) {
        if (table[at] == 0) return static_cast<int64_t>(at / sizeof(PackageEntry));
    }
    return -1;
}

// Room in *table for its first `wanted` bytes, keeping the `length` read:
// 4 MiB at first (no more than the file), which holds 149,796 records, and
// doubled each time, so that a larger table is copied at most about once.
static bool roomFor(PackageTable* table, size_t wanted, uint64_t fileSize) {
    if (wanted <= table->bytes.size) return true;
    size_t room = table->bytes.size > 0
                      ? table->bytes.size
                      : static_cast<size_t>(std::min<uint64_t>(fileSize, 4 << 20));
    while (room < wanted) room *= 2;
    return resizeBulk(&table->bytes, room, table->length);
}

bool readPackageTable(const std::string& path, uint64_t largest, PackageTable* table,
                      std::string* error) {
    int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        *error = std::string("cannot read the file: ") + std::strerror(errno);
        return false;
    }
    struct stat info;
    bool ok = false;
    table->length = 0;
    if (fstat(file, &info) != 0) {
        *error = std::string("cannot read the file: ") + std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        *error = "not a regular file (a folder, device, FIFO or socket)";
    } else if (static_cast<uint64_t>(info.st_size) > largest) {
        *error = "the file is " + std::to_string(info.st_size) + " bytes, over the " +
                 std::to_string(largest) + " a package can hold";
    } else {
        // Pieces of 2,048 records (56 KiB), until the terminator or the end.
        const size_t piece = 2048 * sizeof(PackageEntry);
        uint64_t fileSize = static_cast<uint64_t>(info.st_size);
        int64_t terminator = -1;
        ok = true;
        while (terminator < 0 && table->length < fileSize && ok) {
            size_t from = table->length;
            size_t wanted = static_cast<size_t>(std::min<uint64_t>(piece, fileSize - from));
            if (!roomFor(table, from + wanted, fileSize)) {
                *error = "no memory for its table";
                close(file);
                return false;
            }
            ssize_t got = pread(file, table->bytes.bytes + from, wanted, static_cast<off_t>(from));
            if (got < 0 && errno == EINTR) continue;
            ok = got == static_cast<ssize_t>(wanted);
            if (ok) table->length += wanted;
            terminator = terminatorFrom(table->bytes.bytes, table->length,
                                        from - from % sizeof(PackageEntry));
        }
        // The terminator record whole, where the file holds it; no byte past
        // the size the file gave.
        if (ok && terminator >= 0) {
            size_t end = std::min<size_t>((terminator + 1) * sizeof(PackageEntry), fileSize);
            if (end > table->length) {
                size_t from = table->length;
                ok = roomFor(table, end, fileSize) &&
                     pread(file, table->bytes.bytes + from, end - from,
                           static_cast<off_t>(from)) == static_cast<ssize_t>(end - from);
            }
            if (ok) table->length = end;
        }
        char extra;
        if (ok && pread(file, &extra, 1, static_cast<off_t>(fileSize)) != 0) ok = false;
        if (!ok) *error = "the file changed size while it was read";
        table->fileSize = static_cast<int64_t>(fileSize);
    }
    close(file);
    return ok;
}
