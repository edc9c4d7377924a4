// mkpackage --tree's contents placed as the package is written: each one
// after what is written so far, unless it holds the same bytes as an
// earlier one, whose place it then shares (writeContents).
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mkpackage/tree/tree_items.h"
#include "mkpackage/writing/contents.h"
#include "mkpackage/writing/package_output.h"

namespace {

// A large content as it was written: its place, and the SHA-256 of its
// first 64 KiB and of all of it, each empty until needed.
struct Placed {
    const Item* item;
    uint64_t offset;
    std::string prefix, whole;
};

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
    if (!flushOutput(out, why)) {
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
    return flushOutput(&placing.out, why);
}
