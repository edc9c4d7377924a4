// The host's rule on who may write a file or folder (writers.cpp): for the
// menu builder's loader and folders and for the package image, which must
// have no writer but the player and root.
#pragma once

#include <sys/stat.h>

// Whether no one but the owner may write the file or folder: not writable
// by others, and by its group only when that is the user's primary group
// and no one else's.
bool onlyOwnerMayWrite(const struct stat& info);

// Whether some process holds the regular file open at `descriptor` (opened
// to read) open to write, or mapped to write, as a read lease tells: one
// that opened it while it could be written keeps writing whatever its mode
// and owner are now. False when the lease cannot tell (a user who may not
// take a lease on the file, a file system without leases).
bool heldOpenToWrite(int descriptor);

// Whether a user other than the player and root may change the regular
// file open at `descriptor`, whose fstat is `info`: it is another user's,
// its mode, its group or an access list lets others write it, or a process
// holds it open to write.
bool othersMayWrite(int descriptor, const struct stat& info);
