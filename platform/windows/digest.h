// CNG's SHA-256 taken in pieces (digest.cpp), for a bound installer's
// one-shot hash of the package and the uninstaller's hash of a file read in
// pieces of bounded size (removal.cpp).
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <cstddef>

#include "platform/platform.h"

// One hash under way: the algorithm, the hash and the memory CNG keeps it
// in.
struct Sha256 {
    BCRYPT_ALG_HANDLE algorithm;
    BCRYPT_HASH_HANDLE hash;
    void* object;
};

// Starts a hash; false, with nothing to end, when CNG cannot be had.
bool sha256Begin(Sha256& state);

// Adds size bytes at data; false when CNG refuses them.
bool sha256Add(Sha256& state, const void* data, size_t size);

// Ends the hash, into digest when finish is true (false when that fails),
// and gives back everything it held. Every begun hash is ended once.
bool sha256End(Sha256& state, bool finish, unsigned char (&digest)[kDigestSize]);
