// The Windows platform's SHA-256, by CNG's bcrypt.dll from the system
// folder.
#include <windows.h>
#include <bcrypt.h>

#include "platform/platform.h"
#include "platform/windows/loading.h"

// CNG's SHA-256 (Vista and later; Wine's bcrypt hashes through GnuTLS),
// loaded from the system folder only by a bound installer, when it checks a
// candidate. The hash object's memory is asked for by size, as Vista needs.
bool platformSha256(const void* data, size_t size, unsigned char (&digest)[kDigestSize]) {
    static HMODULE bcrypt;
    if (bcrypt == nullptr) bcrypt = loadSystemLibrary("bcrypt.dll");
    auto open = findFunction<decltype(&BCryptOpenAlgorithmProvider)>(
        bcrypt, "BCryptOpenAlgorithmProvider");
    auto property = findFunction<decltype(&BCryptGetProperty)>(bcrypt, "BCryptGetProperty");
    auto create = findFunction<decltype(&BCryptCreateHash)>(bcrypt, "BCryptCreateHash");
    auto hash = findFunction<decltype(&BCryptHashData)>(bcrypt, "BCryptHashData");
    auto finish = findFunction<decltype(&BCryptFinishHash)>(bcrypt, "BCryptFinishHash");
    auto destroy = findFunction<decltype(&BCryptDestroyHash)>(bcrypt, "BCryptDestroyHash");
    auto close = findFunction<decltype(&BCryptCloseAlgorithmProvider)>(
        bcrypt, "BCryptCloseAlgorithmProvider");
    if (!open || !property || !create || !hash || !finish || !destroy || !close) return false;
    static_assert(sizeof(size_t) <= sizeof(ULONG), "a 32-bit program: any size fits a ULONG");
    BCRYPT_ALG_HANDLE algorithm;
    if (!BCRYPT_SUCCESS(open(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return false;
    bool hashed = false;
    DWORD objectSize = 0;
    ULONG got = 0;
    void* object = nullptr;
    BCRYPT_HASH_HANDLE handle;
    if (BCRYPT_SUCCESS(property(algorithm, BCRYPT_OBJECT_LENGTH,
                                reinterpret_cast<PUCHAR>(&objectSize), sizeof objectSize, &got, 0)) &&
        (object = std::malloc(objectSize)) != nullptr &&
        BCRYPT_SUCCESS(create(algorithm, &handle, static_cast<PUCHAR>(object), objectSize,
                              nullptr, 0, 0))) {
        hashed = BCRYPT_SUCCESS(hash(handle, static_cast<PUCHAR>(const_cast<void*>(data)),
                                     static_cast<ULONG>(size), 0)) &&
                 BCRYPT_SUCCESS(finish(handle, digest, kDigestSize, 0));
        destroy(handle);
    }
    std::free(object);
    close(algorithm, 0);
    return hashed;
}
