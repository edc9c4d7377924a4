// The Linux host's SHA-256, for the installer bound to a release: OpenSSL's
// libcrypto, which uses the CPU's SHA instructions where it has them.
#include <openssl/evp.h>

#include "platform/platform.h"

bool platformSha256(const void* data, size_t size, unsigned char (&digest)[kDigestSize]) {
    unsigned int length = 0;
    return EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) == 1 &&
           length == kDigestSize;
}
