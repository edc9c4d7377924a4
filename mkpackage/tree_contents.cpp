// mkpackage --tree's contents: which files hold the same bytes, found
// without holding any file whole, and the copy of each file's bytes from
// the tree into the package as it is written.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mkpackage/package_writer.h"
#include "mkpackage/tree_items.h"

namespace {

// How much of a file is compared before the whole is: files of one size
// that differ at all mostly differ here.
constexpr uint64_t kPrefixBytes = 64 * 1024;

// The buffer a file is read through, for hashing and for copying where the
// kernel cannot copy it itself.
constexpr size_t kBufferBytes = 1 << 20;

std::vector<char>& buffer() {
    static std::vector<char> bytes(kBufferBytes);
    return bytes;
}

// Opens a tree file as the walk found it: a regular file, not a link, of the
// walk's size, device and inode, unchanged since; -1 with *why otherwise.
int openAsWalked(const Item& item, std::string* why) {
    int file = open(item.hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        *why = errno == ELOOP ? "a symbolic link (refused, not followed)"
                              : std::string("cannot read the file: ") + std::strerror(errno);
        return -1;
    }
    struct stat info;
    if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_dev) != item.device ||
        static_cast<uint64_t>(info.st_ino) != item.inode) {
        *why = "replaced while the package was made";
    } else if (static_cast<uint64_t>(info.st_size) != item.size ||
               info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec != item.modified) {
        *why = "changed while the package was made (" + std::to_string(info.st_size) +
               " bytes now, " + std::to_string(item.size) + " when found)";
    } else {
        return file;
    }
    close(file);
    return -1;
}

// The SHA-256 of the first `limit` bytes of an item (all of them when it
// has fewer), into *digest; false with a problem noted when the file is not
// as the walk found it.
bool digestOf(const Item& item, uint64_t limit, std::string* digest) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    bool read = true;
    if (item.inMemory) {
        EVP_DigestUpdate(context, item.content.data(),
                         std::min<uint64_t>(limit, item.content.size()));
    } else {
        std::string why;
        int file = openAsWalked(item, &why);
        uint64_t wanted = std::min(limit, item.size);
        for (uint64_t done = 0; file >= 0 && done < wanted;) {
            ssize_t got = ::read(file, buffer().data(),
                                 std::min<uint64_t>(buffer().size(), wanted - done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                why = got == 0 ? "changed while the package was made (shorter than found)"
                               : std::string("cannot read the file: ") + std::strerror(errno);
                break;
            }
            EVP_DigestUpdate(context, buffer().data(), static_cast<size_t>(got));
            done += static_cast<uint64_t>(got);
        }
        if (file >= 0) close(file);
        read = why.empty();
        if (!read) problem(item.hostPath, why);
    }
    EVP_DigestFinal_ex(context, out, &length);
    EVP_MD_CTX_free(context);
    digest->assign(reinterpret_cast<char*>(out), length);
    return read;
}

// Groups the items at indices by the key each is given, in the order
// given, and calls same(first, other) for each later member of a group.
template <typename Key, typename KeyOf, typename Same>
void groupBy(const std::vector<size_t>& indices, KeyOf keyOf, Same same) {
    std::map<Key, size_t> first;
    for (size_t index : indices) {
        Key key;
        if (!keyOf(index, &key)) continue;
        auto placed = first.emplace(key, index);
        if (!placed.second) same(placed.first->second, index);
    }
}

}  // namespace

void findSameContents(const std::vector<const Item*>& items, std::vector<size_t>* order) {
    order->resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) (*order)[i] = i;
    std::map<uint64_t, std::vector<size_t>> bySize;
    for (size_t i = 0; i < items.size(); ++i) bySize[items[i]->size].push_back(i);
    for (const auto& sized : bySize) {
        if (sized.second.size() < 2) continue;
        // Alike in their first 64 KiB, then alike whole.
        std::map<size_t, std::vector<size_t>> byPrefix;
        groupBy<std::string>(
            sized.second,
            [&](size_t i, std::string* key) { return digestOf(*items[i], kPrefixBytes, key); },
            [&](size_t first, size_t other) { byPrefix[first].push_back(other); });
        for (auto& alike : byPrefix) {
            std::vector<size_t> members{alike.first};
            members.insert(members.end(), alike.second.begin(), alike.second.end());
            if (sized.first <= kPrefixBytes) {
                for (size_t other : alike.second) (*order)[other] = alike.first;
                continue;
            }
            groupBy<std::string>(
                members,
                [&](size_t i, std::string* key) {
                    return digestOf(*items[i], UINT64_MAX, key);
                },
                [&](size_t first, size_t other) { (*order)[other] = first; });
        }
    }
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
            ssize_t got = ::read(file, buffer().data(), std::min(wanted, buffer().size()));
            put = got;
            for (ssize_t written = 0; got > 0 && written < got;) {
                ssize_t part = write(out, buffer().data() + written,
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
