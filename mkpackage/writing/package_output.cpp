/*
 * Gathers bytes in pending and writes them at the descriptor's current position, so that end, the
 * buffer and that position must move together. Every appended byte counts in end at once, which
 * puts the file's own length at end minus pending.size(). Reading back relies on that split:
 * hashing flushes first, while comparing looks in the buffer or the file, whichever holds the
 * range.
 */
#include "mkpackage/writing/package_output.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "mkpackage/writing/contents.h"

bool flushOutput(Output* out, std::string* why) {
    size_t done = 0;
    while (done < out->pending.size()) {
        ssize_t put = write(out->file, out->pending.data() + done, out->pending.size() - done);
        if (put < 0 && errno == EINTR) continue;
        // A write of 0 sets no errno, so EIO stands in for it; going round again could loop
        // forever.
        if (put <= 0) {
            *why = std::string("cannot write the package: ") +
                   std::strerror(put < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<size_t>(put);
    }
    // Reached only once every byte is out; after a failure pending still holds them all, even
    // those already written.
    out->pending.clear();
    return true;
}

bool appendOutput(Output* out, const char* bytes, size_t size, std::string* why) {
    out->pending.append(bytes, size);
    out->end += size;
    return out->pending.size() < kBufferBytes || flushOutput(out, why);
}

std::string sha256(const char* bytes, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes, size, digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

bool digestOfWritten(Output* out, uint64_t offset, uint64_t size, std::string* digest,
                     std::string* why) {
    // pread sees only the file, so buffered bytes must go out first.
    if (!flushOutput(out, why)) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    bool read = true;
    for (uint64_t done = 0; done < size;) {
        // pread leaves the file position alone, so the next flush still appends.
        ssize_t got = pread(out->file, contentBuffer().data(),
                            std::min<uint64_t>(contentBuffer().size(), size - done),
                            static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            *why = std::string("cannot read back the package: ") + std::strerror(errno);
            read = false;
            break;
        }
        EVP_DigestUpdate(context, contentBuffer().data(), static_cast<size_t>(got));
        done += static_cast<uint64_t>(got);
    }
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, bytes, &length);
    EVP_MD_CTX_free(context);
    digest->assign(reinterpret_cast<char*>(bytes), length);
    return read;
}

bool sameAsWritten(Output* out, uint64_t offset, const char* bytes, size_t size, bool* same,
                   std::string* why) {
    // The offset where the buffer begins: with end 1000 and 300 bytes pending it is 700, and
    // offset 750 is pending's byte 50.
    uint64_t buffered = out->end - out->pending.size();
    // A flush empties the whole buffer, so bytes added by one appendOutput call are never split
    // between file and buffer.
    if (offset >= buffered) {
        *same = std::memcmp(out->pending.data() + (offset - buffered), bytes, size) == 0;
        return true;
    }
    for (size_t done = 0; done < size;) {
        ssize_t got = pread(out->file, contentBuffer().data(), size - done,
                            static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            *why = std::string("cannot read back the package: ") + std::strerror(errno);
            return false;
        }
        if (std::memcmp(contentBuffer().data(), bytes + done, static_cast<size_t>(got)) != 0) {
            *same = false;
            return true;
        }
        done += static_cast<size_t>(got);
    }
    *same = true;
    return true;
}
