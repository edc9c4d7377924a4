// A tree file's bytes, read or copied into the package exactly as the walk
// found them: a small one read whole, any one copied by the kernel where it
// can, through one buffer where it cannot.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "mkpackage/tree/tree_items.h"
#include "mkpackage/writing/contents.h"

std::vector<char>& contentBuffer() {
    static std::vector<char> bytes(kBufferBytes);
    return bytes;
}

bool readSmall(const Item& item, const char** bytes, std::string* why) {
    if (item.inMemory) {
        *bytes = item.content.data();
        return true;
    }
    static std::string held;
    int file = openAsWalked(item, why);
    if (file < 0) return false;
    if (held.size() < item.size + 1) held.resize(item.size + 1);
    // One byte more than found is asked for: getting it means the file
    // grew. A read of a regular file that stops short of what was asked
    // has met its end, so the size found, once read, ends the read without
    // another call to see the end (7 % of mkpackage's time on a tree of
    // 100,000 small files).
    size_t wanted = item.size + 1;
    size_t done = 0;
    for (;;) {
        ssize_t got = ::read(file, &held[done], wanted - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *why = std::string("cannot read the file: ") + std::strerror(errno);
            close(file);
            return false;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
        if (done == wanted || done == item.size) break;
    }
    close(file);
    if (done != item.size) {
        *why = done > item.size ? "changed while the package was made (longer than found)"
                                : "changed while the package was made (shorter than found)";
        return false;
    }
    *bytes = held.data();
    return true;
}


bool copyTreeFile(int out, const Item& item, std::string* why) {
    int file = openAsWalked(item, why);
    if (file < 0) return false;
    uint64_t done = 0;
    bool kernelCopies = true;
    while (done < item.size) {
        size_t wanted = static_cast<size_t>(std::min<uint64_t>(item.size - done, 1u << 30));
        ssize_t put = -1;
        if (kernelCopies) {
            put = copy_file_range(file, nullptr, out, nullptr, wanted, 0);
            if (put < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                            errno == EOPNOTSUPP)) {
                kernelCopies = false;
                continue;
            }
        } else {
            ssize_t got = ::read(file, contentBuffer().data(), std::min(wanted, contentBuffer().size()));
            put = got;
            for (ssize_t written = 0; got > 0 && written < got;) {
                ssize_t part = write(out, contentBuffer().data() + written,
                                     static_cast<size_t>(got - written));
                if (part < 0 && errno == EINTR) continue;
                if (part <= 0) {
                    put = -2;
                    break;
                }
                written += part;
            }
        }
        if (put < 0 && errno == EINTR) continue;
        if (put == -2 || (put < 0 && errno == ENOSPC)) {
            *why = std::string("cannot write the package: ") + std::strerror(errno);
            close(file);
            return false;
        }
        if (put <= 0) {
            *why = put == 0 ? "changed while the package was made (shorter than found)"
                            : std::string("cannot read the file: ") + std::strerror(errno);
            close(file);
            return false;
        }
        done += static_cast<uint64_t>(put);
    }
    // Exactly the size found: a byte more means it grew.
    char more;
    ssize_t extra = ::read(file, &more, 1);
    struct stat info;
    bool unchanged = extra == 0 && fstat(file, &info) == 0 &&
                     info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec == item.modified;
    close(file);
    if (!unchanged) *why = "changed while the package was made (written to since it was found)";
    return unchanged;
}
