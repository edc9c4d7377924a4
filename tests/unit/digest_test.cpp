// The host's SHA-256, against the published test vectors (FIPS 180-2) and a
// block larger than any buffer a one-pass hash might split it into.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace {

std::string hex(const unsigned char (&digest)[kDigestSize]) {
    std::string text;
    char byte[3];
    for (unsigned char b : digest) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        text += byte;
    }
    return text;
}

TEST(Digest, Sha256MatchesTheStandardVectors) {
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        unsigned char digest[kDigestSize] = {};
        ASSERT_TRUE(platformSha256(c.input.data(), c.input.size(), digest));
        EXPECT_EQ(hex(digest), c.digest) << c.input.size() << " bytes";
    }
}

}  // namespace
