// mkpackage --tree's contents found alike before anything is written, for
// a package over the limit unless some of them share: which files hold the
// same bytes, found without holding any file whole (findSameContents).
#include <openssl/evp.h>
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

namespace {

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
            ssize_t got = ::read(file, contentBuffer().data(),
                                 std::min<uint64_t>(contentBuffer().size(), wanted - done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                why = got == 0 ? "changed while the package was made (shorter than found)"
                               : std::string("cannot read the file: ") + std::strerror(errno);
                break;
            }
            EVP_DigestUpdate(context, contentBuffer().data(), static_cast<size_t>(got));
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
