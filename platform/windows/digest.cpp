// The Windows platform's SHA-256, by CNG's bcrypt.dll from the system
// folder.
#include "platform/windows/digest.h"

#include <cstdlib>

#include "platform/windows/loading.h"

// CNG's functions, found once, the first time a hash is begun: by a bound
// installer when it checks a candidate, by the uninstaller for the first
// file it checks.
struct CngFunctions {
    decltype(&BCryptOpenAlgorithmProvider) open;
    decltype(&BCryptGetProperty) property;
    decltype(&BCryptCreateHash) create;
    decltype(&BCryptHashData) hash;
    decltype(&BCryptFinishHash) finish;
    decltype(&BCryptDestroyHash) destroy;
    decltype(&BCryptCloseAlgorithmProvider) close;
};

// CNG's SHA-256 (Vista and later; Wine's bcrypt hashes through GnuTLS),
// loaded from the system folder only; nullptr when a function is missing.
static const CngFunctions* cng() {
    static CngFunctions functions;
    static bool found;
    if (found) return &functions;
    static HMODULE bcrypt;
    if (bcrypt == nullptr) bcrypt = loadSystemLibrary("bcrypt.dll");
    functions.open = findFunction<decltype(functions.open)>(bcrypt, "BCryptOpenAlgorithmProvider");
    functions.property = findFunction<decltype(functions.property)>(bcrypt, "BCryptGetProperty");
    functions.create = findFunction<decltype(functions.create)>(bcrypt, "BCryptCreateHash");
    functions.hash = findFunction<decltype(functions.hash)>(bcrypt, "BCryptHashData");
    functions.finish = findFunction<decltype(functions.finish)>(bcrypt, "BCryptFinishHash");
    functions.destroy = findFunction<decltype(functions.destroy)>(bcrypt, "BCryptDestroyHash");
    functions.close = findFunction<decltype(functions.close)>(bcrypt,
                                                              "BCryptCloseAlgorithmProvider");
    found = functions.open && functions.property && functions.create && functions.hash &&
            functions.finish && functions.destroy && functions.close;
    return found ? &functions : nullptr;
}

// The hash object's memory is asked for by size, as Vista needs.
bool sha256Begin(Sha256& state) {
    const CngFunctions* f = cng();
    if (f == nullptr) return false;
    if (!BCRYPT_SUCCESS(f->open(&state.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        return false;
    }
    DWORD objectSize = 0;
    ULONG got = 0;
    state.object = nullptr;
    if (BCRYPT_SUCCESS(f->property(state.algorithm, BCRYPT_OBJECT_LENGTH,
                                   reinterpret_cast<PUCHAR>(&objectSize), sizeof objectSize,
                                   &got, 0)) &&
        (state.object = std::malloc(objectSize)) != nullptr &&
        BCRYPT_SUCCESS(f->create(state.algorithm, &state.hash, static_cast<PUCHAR>(state.object),
                                 objectSize, nullptr, 0, 0))) {
        return true;
    }
    std::free(state.object);
    f->close(state.algorithm, 0);
    return false;
}

bool sha256Add(Sha256& state, const void* data, size_t size) {
    static_assert(sizeof(size_t) <= sizeof(ULONG), "a 32-bit program: any size fits a ULONG");
    return BCRYPT_SUCCESS(cng()->hash(state.hash, static_cast<PUCHAR>(const_cast<void*>(data)),
                                      static_cast<ULONG>(size), 0));
}

bool sha256End(Sha256& state, bool finish, unsigned char (&digest)[kDigestSize]) {
    const CngFunctions* f = cng();
    bool finished = finish && BCRYPT_SUCCESS(f->finish(state.hash, digest, kDigestSize, 0));
    f->destroy(state.hash);
    std::free(state.object);
    f->close(state.algorithm, 0);
    return finished;
}

bool platformSha256(const void* data, size_t size, unsigned char (&digest)[kDigestSize]) {
    Sha256 state;
    if (!sha256Begin(state)) return false;
    return sha256End(state, sha256Add(state, data, size), digest);
}
