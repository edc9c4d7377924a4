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

#include "mkpackage/tree/tree_items.h"
#include "mkpackage/writing/contents.h"

int openAsWalked(const Item& item, std::string* why) {
    int folder = treeFolderDescriptor(item.folderIndex);
    int file = folder < 0 ? -1
                          : openat(folder, item.entryName.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        *why = folder < 0 ? "its folder " + treeFolders[item.folderIndex].shown + ": " +
                                openProblem(errno)
               : errno == ELOOP ? "a symbolic link (refused, not followed)"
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
        if (!read) problem(hostPathOf(item), why);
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

namespace {

// A large content as it was written: its place, and the SHA-256 of its
// first 64 KiB and of all of it, each empty until needed.
struct Placed {
    const Item* item;
    uint64_t offset;
    std::string prefix, whole;
};

// Output through a buffer, so that many small contents go out in a few
// large writes; flushed before anything else touches the file.
struct Output {
    int file;
    uint64_t end;  // where the next byte goes
    std::string pending;
};

bool flush(Output* out, std::string* why) {
    size_t done = 0;
    while (done < out->pending.size()) {
        ssize_t put = write(out->file, out->pending.data() + done, out->pending.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            *why = std::string("cannot write the package: ") +
                   std::strerror(put < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<size_t>(put);
    }
    out->pending.clear();
    return true;
}

bool appendOutput(Output* out, const char* bytes, size_t size, std::string* why) {
    out->pending.append(bytes, size);
    out->end += size;
    return out->pending.size() < kBufferBytes || flush(out, why);
}

std::string sha256(const char* bytes, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes, size, digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

// The SHA-256 of `size` bytes at offset of the package written so far.
bool digestOfWritten(Output* out, uint64_t offset, uint64_t size, std::string* digest,
                     std::string* why) {
    if (!flush(out, why)) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    bool read = true;
    for (uint64_t done = 0; done < size;) {
        ssize_t got = pread(out->file, buffer().data(),
                            std::min<uint64_t>(buffer().size(), size - done),
                            static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            *why = std::string("cannot read back the package: ") + std::strerror(errno);
            read = false;
            break;
        }
        EVP_DigestUpdate(context, buffer().data(), static_cast<size_t>(got));
        done += static_cast<uint64_t>(got);
    }
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, bytes, &length);
    EVP_MD_CTX_free(context);
    digest->assign(reinterpret_cast<char*>(bytes), length);
    return read;
}

// A content small enough to be read whole, exactly its walked size: its
// bytes in memory, or read now into a buffer kept from file to file, into
// *bytes (valid until the next call).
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

// Whether `size` bytes at offset of the package written so far are the
// same as bytes, into *same: compared in the output buffer where they
// still are, read back otherwise. False when they cannot be read back.
bool sameAsWritten(Output* out, uint64_t offset, const char* bytes, size_t size, bool* same,
                   std::string* why) {
    uint64_t buffered = out->end - out->pending.size();
    if (offset >= buffered) {
        *same = std::memcmp(out->pending.data() + (offset - buffered), bytes, size) == 0;
        return true;
    }
    for (size_t done = 0; done < size;) {
        ssize_t got = pread(out->file, buffer().data(), size - done,
                            static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            *why = std::string("cannot read back the package: ") + std::strerror(errno);
            return false;
        }
        if (std::memcmp(buffer().data(), bytes + done, static_cast<size_t>(got)) != 0) {
            *same = false;
            return true;
        }
        done += static_cast<size_t>(got);
    }
    *same = true;
    return true;
}

// Which of the earlier contents (indices into *placed) holds the same
// bytes as one of `size` bytes whose SHA-256 is digest, into *found
// (placed->size() for none); a digest an earlier one lacks is taken from
// the package written so far. False when that cannot be read back.
bool sameAsEarlier(Output* out, std::vector<Placed>* placed, const std::vector<size_t>& earlier,
                   uint64_t size, const std::string& digest, size_t* found, std::string* why) {
    *found = placed->size();
    for (size_t index : earlier) {
        Placed& other = (*placed)[index];
        if (other.whole.empty() &&
            !digestOfWritten(out, other.offset, size, &other.whole, why)) {
            return false;
        }
        if (other.whole == digest) {
            *found = index;
            return true;
        }
    }
    return true;
}

}  // namespace

// Four lanes of multiply and rotate, independent of each other, keep it far
// ahead of the disk; SHA-256 took a sixth of mkpackage's time on a tree of
// small files.
uint64_t smallContentHash(const char* bytes, size_t size) {
    constexpr uint64_t kOdd1 = 0x9E3779B97F4A7C15ull, kOdd2 = 0xC2B2AE3D27D4EB4Full;
    auto mix = [](uint64_t lane, uint64_t word) {
        lane ^= word * kOdd2;
        return ((lane << 31) | (lane >> 33)) * kOdd1;
    };
    uint64_t lanes[4] = {size, kOdd1, kOdd2, size ^ kOdd1 ^ kOdd2};
    size_t at = 0;
    for (; at + 32 <= size; at += 32) {
        for (int lane = 0; lane < 4; ++lane) {
            uint64_t word;
            std::memcpy(&word, bytes + at + 8 * lane, 8);
            lanes[lane] = mix(lanes[lane], word);
        }
    }
    for (; at < size; ++at) lanes[0] = mix(lanes[0], static_cast<unsigned char>(bytes[at]));
    uint64_t hash = size;
    for (uint64_t lane : lanes) hash = mix(hash, lane);
    return hash ^ (hash >> 29);
}

namespace {

// A small content as it was written: compared byte for byte with a later
// one of the same hash and size.
struct SmallPlaced {
    const Item* item;
    uint64_t offset;
    uint64_t hash;  // smallContentHash
};

// What writeContents knows as it goes: the output, the contents placed so
// far, and where to look for the earlier ones a new content may equal.
// A small content never equals a large one, being of another size.
struct Placing {
    Output out;
    std::vector<Placed> placed;                      // the large contents
    std::map<uint64_t, std::vector<size_t>> bySize;  // large: size -> indices in placed
    // How many small contents there are of each size: one alone in its
    // size can equal no other, and is neither hashed nor kept.
    std::vector<uint32_t> smallOfSize;
    std::vector<SmallPlaced> small;
    // The small contents by their hash, open addressing: each slot an
    // index in small plus one, 0 when free; a power of two long, at most
    // half used. Nothing is allocated per content: a package may have
    // hundreds of thousands.
    std::vector<uint32_t> smallSlots;
};

// The small contents counted by size, and room in their table for those
// that share a size.
void countSmall(Placing* placing, const std::vector<const Item*>& contents) {
    placing->smallOfSize.assign(kPrefixBytes + 1, 0);
    for (const Item* item : contents) {
        if (item->size <= kPrefixBytes) ++placing->smallOfSize[item->size];
    }
    size_t shared = 0;
    for (uint32_t count : placing->smallOfSize) shared += count > 1 ? count : 0;
    size_t length = 16;
    while (length < 2 * shared) length *= 2;
    placing->smallSlots.assign(length, 0);
    placing->small.reserve(shared);
}

// A small content: read whole, and compared with the earlier contents of
// its hash and size, which are nearly always none; written after them
// unless it is one of them. *offset gets its place. False with *why,
// *failed the item when it is not as the walk found it, nullptr when
// writing failed.
bool placeSmall(Placing* placing, const Item& item, uint64_t* offset, std::string* why,
                const Item** failed) {
    const char* bytes = nullptr;
    if (!readSmall(item, &bytes, why)) return false;
    size_t size = static_cast<size_t>(item.size);
    bool alone = placing->smallOfSize[size] < 2;
    uint64_t hash = 0;
    size_t at = 0;
    if (!alone) {
        hash = smallContentHash(bytes, size);
        size_t mask = placing->smallSlots.size() - 1;
        for (at = static_cast<size_t>(hash) & mask; placing->smallSlots[at] != 0;
             at = (at + 1) & mask) {
            const SmallPlaced& earlier = placing->small[placing->smallSlots[at] - 1];
            if (earlier.hash != hash || earlier.item->size != item.size) continue;
            bool equal = false;
            if (!sameAsWritten(&placing->out, earlier.offset, bytes, size, &equal, why)) {
                *failed = nullptr;
                return false;
            }
            if (equal) {
                *offset = earlier.offset;
                return true;
            }
        }
    }
    *offset = placing->out.end;
    if (!alone) {
        placing->small.push_back(SmallPlaced{&item, placing->out.end, hash});
        placing->smallSlots[at] = static_cast<uint32_t>(placing->small.size());
    }
    if (!appendOutput(&placing->out, bytes, size, why)) {
        *failed = nullptr;
        return false;
    }
    return true;
}

// The earlier large contents of the item's size whose first 64 KiB have the
// SHA-256 of the item's own, into *candidates, with that digest in *prefix;
// nothing is read when there are none of its size.
bool prefixCandidates(Placing* placing, const Item& item, const std::vector<size_t>& alike,
                      std::vector<size_t>* candidates, std::string* prefix, std::string* why,
                      const Item** failed) {
    if (alike.empty()) return true;
    std::string head(kPrefixBytes, '\0');
    int probe = openAsWalked(item, why);
    if (probe < 0) return false;
    ssize_t got = pread(probe, &head[0], kPrefixBytes, 0);
    close(probe);
    if (got != static_cast<ssize_t>(kPrefixBytes)) {
        *why = "changed while the package was made (shorter than found)";
        return false;
    }
    *prefix = sha256(head.data(), head.size());
    for (size_t earlier : alike) {
        Placed& other = placing->placed[earlier];
        if (other.prefix.empty() &&
            !digestOfWritten(&placing->out, other.offset, kPrefixBytes, &other.prefix, why)) {
            *failed = nullptr;
            return false;
        }
        if (other.prefix == *prefix) candidates->push_back(earlier);
    }
    return true;
}

// A large content: written straight from the tree, then compared with the
// earlier ones of its size where their first 64 KiB agree, and taken back
// when it is one of them. As placeSmall.
bool placeLarge(Placing* placing, const Item& item, uint64_t* offset, std::string* why,
                const Item** failed) {
    Output* out = &placing->out;
    std::vector<size_t>& alike = placing->bySize[item.size];
    if (!flush(out, why)) {
        *failed = nullptr;
        return false;
    }
    uint64_t here = out->end;
    std::vector<size_t> candidates;
    std::string prefix, whole;
    if (!prefixCandidates(placing, item, alike, &candidates, &prefix, why, failed)) return false;
    if (!copyTreeFile(out->file, item, why)) {
        if (why->compare(0, 24, "cannot write the package") == 0) *failed = nullptr;
        return false;
    }
    out->end += item.size;
    if (!candidates.empty()) {
        size_t same = 0;
        if (!digestOfWritten(out, here, item.size, &whole, why) ||
            !sameAsEarlier(out, &placing->placed, candidates, item.size, whole, &same, why)) {
            *failed = nullptr;
            return false;
        }
        if (same < placing->placed.size()) {
            *offset = placing->placed[same].offset;
            if (ftruncate(out->file, static_cast<off_t>(here)) != 0 ||
                lseek(out->file, static_cast<off_t>(here), SEEK_SET) < 0) {
                *why = std::string("cannot write the package: ") + std::strerror(errno);
                *failed = nullptr;
                return false;
            }
            out->end = here;
            return true;
        }
    }
    placing->placed.push_back(Placed{&item, here, prefix, whole});
    *offset = here;
    alike.push_back(placing->placed.size() - 1);
    return true;
}

}  // namespace

bool writeContents(int file, uint64_t start, const std::vector<const Item*>& contents,
                   std::vector<uint64_t>* offsets, uint64_t* end, std::string* why,
                   const Item** failed) {
    Placing placing{Output{file, start, std::string()}, {}, {}, {}, {}, {}};
    if (lseek(file, static_cast<off_t>(start), SEEK_SET) < 0) {
        *why = std::string("cannot write the package: ") + std::strerror(errno);
        return false;
    }
    countSmall(&placing, contents);
    offsets->assign(contents.size(), 0);
    for (size_t c = 0; c < contents.size(); ++c) {
        const Item& item = *contents[c];
        *failed = &item;
        bool placed = item.size <= kPrefixBytes
                          ? placeSmall(&placing, item, &(*offsets)[c], why, failed)
                          : placeLarge(&placing, item, &(*offsets)[c], why, failed);
        if (!placed) return false;
    }
    *failed = nullptr;
    *end = placing.out.end;
    return flush(&placing.out, why);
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
