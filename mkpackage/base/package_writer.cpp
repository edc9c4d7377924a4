#include "mkpackage/base/package_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "installer/package.h"
#include "platform/host/host.h"

void die(const std::string& message) {
    std::fprintf(stderr, "mkpackage: %s\n", shownPath(message).c_str());
    std::exit(1);
}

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

// The temporary file being written, for the signal handler to remove; empty
// when there is none. Set and cleared with the signals blocked.
static char pendingTemporary[4096];
static const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

static void removePendingAndEnd(int signal) {
    if (pendingTemporary[0] != 0) unlink(pendingTemporary);
    std::signal(signal, SIG_DFL);
    raise(signal);
}

// Blocks (or unblocks) the cleanup signals around a change of the pending
// file, so that the handler never sees half a path.
static void blockCleanupSignals(bool block) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kCleanupSignals) sigaddset(&set, signal);
    sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Catches the cleanup signals, except one that was ignored when the program
// started: a caller that ignores SIGHUP (nohup) or SIGINT (a background
// job) means the run to go on through it, and so it does.
static void installCleanupHandlers() {
    for (int signal : kCleanupSignals) {
        struct sigaction current;
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        struct sigaction handler = {};
        handler.sa_handler = removePendingAndEnd;
        sigemptyset(&handler.sa_mask);
        sigaction(signal, &handler, nullptr);
    }
}

static void setPending(const std::string& temporary) {
    blockCleanupSignals(true);
    std::snprintf(pendingTemporary, sizeof pendingTemporary, "%s", temporary.c_str());
    blockCleanupSignals(false);
}

// Writes all of bytes to out; 0, or the errno of the failure.
static int writeAll(int out, const char* bytes, size_t size) {
    for (size_t done = 0; done < size;) {
        ssize_t put = write(out, bytes + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        if (put == 0) return EIO;
        done += static_cast<size_t>(put);
    }
    return 0;
}

bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string* error) {
    return writeStreamAtomically(
        path,
        [&](int out, std::string* why) {
            int failure = writeAll(out, bytes.data(), bytes.size());
            if (failure != 0) *why = std::string("cannot write: ") + std::strerror(failure);
            return failure == 0;
        },
        error);
}

bool writeStreamAtomically(const std::string& path,
                           const std::function<bool(int out, std::string* error)>& writeParts,
                           std::string* error) {
    std::string temporary = path + ".partial-XXXXXX";
    if (temporary.size() >= sizeof pendingTemporary) {
        *error = "the path is too long";
        return false;
    }
    installCleanupHandlers();
    blockCleanupSignals(true);
    int out = mkstemp(&temporary[0]);
    int created = errno;
    if (out >= 0) std::memcpy(pendingTemporary, temporary.c_str(), temporary.size() + 1);
    blockCleanupSignals(false);
    if (out < 0) {
        size_t slash = path.rfind('/');
        std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
        *error = created == ENOENT
                     ? "the folder " + folder + " does not exist"
                     : "cannot write in the folder " + folder + ": " + std::strerror(created);
        return false;
    }
    // The mode a plain create would give, not mkstemp's owner-only one.
    mode_t mask = umask(0);
    umask(mask);
    int failure = fchmod(out, 0666 & ~mask) == 0 ? 0 : errno;
    std::string why;
    bool written = failure == 0 && writeParts(out, &why);
    if (failure == 0 && written && fsync(out) != 0) failure = errno;
    if (close(out) != 0 && failure == 0 && written) failure = errno;
    if (failure == 0 && written && rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
    if (failure != 0 || !written) unlink(temporary.c_str());
    setPending("");
    if (!written && failure == 0) {
        *error = why;
        return false;
    }
    if (failure != 0) {
        *error = std::string("cannot write: ") + std::strerror(failure);
        return false;
    }
    return true;
}

std::string shownName(const std::string& name) {
    std::string shown;
    for (unsigned char c : name) {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        shown += c > 0x20 && c < 0x7F && c != '%' ? std::string(1, static_cast<char>(c)) : escaped;
    }
    return shown;
}

std::string shownPath(const std::string& path) { return terminalFormOfHostText(path); }

std::string entryName(const PackageEntry& entry) {
    const void* end = std::memchr(entry.name, 0, sizeof entry.name);
    size_t length = end != nullptr ? static_cast<const char*>(end) - entry.name : sizeof entry.name;
    return std::string(entry.name, length);
}

const char* nameProblem(const std::string& name) {
    static const std::string tooLong =
        "longer than " + std::to_string(kLongestEntryName) + " bytes";
    if (name.size() > static_cast<size_t>(kLongestEntryName)) return tooLong.c_str();
    char field[sizeof(PackageEntry::name)] = {};
    std::memcpy(field, name.data(), name.size());
    return entryNameProblem(field);
}

static void putLittleEndian(std::string* out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void putRecord(std::string* image, size_t index, const PackageRecord& record) {
    size_t at = index * sizeof(PackageEntry);
    std::memcpy(&(*image)[at + offsetof(PackageEntry, name)], record.name.data(),
                record.name.size());
    putLittleEndian(image, at + offsetof(PackageEntry, dataOffset), record.offset);
    putLittleEndian(image, at + offsetof(PackageEntry, dataSize), record.size);
    putLittleEndian(image, at + offsetof(PackageEntry, flags), record.flags);
}

std::string layOutPackage(const std::vector<PackageRecord>& records,
                          const std::vector<const std::string*>& contents) {
    std::string image((records.size() + 1) * sizeof(PackageEntry), '\0');
    for (size_t i = 0; i < records.size(); ++i) putRecord(&image, i, records[i]);
    for (const std::string* content : contents) image += *content;
    return image;
}
