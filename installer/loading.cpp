// Finding the package file and holding it whole in memory, each candidate
// noted for the platform as it is tried.
#include <cstring>

#include "installer/installer.h"
#include "installer/package.h"
#include "installer/release.h"
#include "platform/platform.h"
#include "support/fileio.h"
#include "support/messages.h"

const unsigned char* packageData;

// Tried in this order, relative to the directory the program was started in.
static const char* const packageCandidates[] = {
    "kelvo.dat",
    "backup\\kelvo.dat",
    "..\\kelvo.dat",
};

// The first candidate that was there, of a size the format allows, but for
// which no buffer could be had, and its size: named in the box when no
// candidate loads, so that a sound package too large for this process's
// memory is not reported as a missing one.
static const char* candidateWithoutMemory;
static int32_t sizeWithoutMemory;

// The first candidate that a bound installer passed over because it is not
// the release's package: named in the box when no candidate loads.
static const char* candidateNotRelease;

// Whether the loaded image is the package this installer was released with:
// any package for an unbound build; for a bound one, only a package whose
// SHA-256, taken in one pass over the image in memory, is the release's.
static bool isReleasePackage(const unsigned char* data, int32_t size) {
    if (!kReleaseBound) return true;
    unsigned char digest[kDigestSize];
    static_assert(sizeof kReleaseDigest == kDigestSize, "a SHA-256 digest");
    return platformSha256(data, static_cast<size_t>(size), digest) &&
           std::memcmp(digest, kReleaseDigest, kDigestSize) == 0;
}

// What became of the last candidate tried, for platformNoteCandidate.
static CandidateNote found;

// What became of a candidate whose image the platform would not hold.
static Candidate heldNot(ImageHold how, const char* path, int32_t size) {
    if (how == ImageHold::othersMayWrite) return Candidate::othersMayWrite;
    if (how != ImageHold::noMemory) return Candidate::changed;
    if (candidateWithoutMemory == nullptr) {
        candidateWithoutMemory = path;
        sizeWithoutMemory = size;
    }
    return Candidate::noMemory;
}

// One measurement, then the whole file held as one image by the platform
// (its own pages mapped, or a copy), which measures the open file again,
// so that a file that changed size since is not taken. A bound build asks
// for bytes that stay what it hashes. A candidate that is missing, empty,
// unreadable, too large, that no memory can be had for, that others may
// write, that is not the release's package (in a bound build), or that
// breaks the format's rules is passed over (the caller gives the image
// back). An open file whose size cannot be taken is told as too large: a
// regular file always has one. A record the file does not hold whole is
// no entry to name.
static Candidate tryCandidate(const char* path) {
    int32_t size = fsFileSize(path);
    if (size == 0) return Candidate::unopened;
    if (size < 0) return Candidate::tooLarge;
    found.number = size;
    ImageHold how = ImageHold::changed;
    packageData = platformHoldImage(path, size, kReleaseBound, &how);
    if (packageData == nullptr) return heldNot(how, path, size);
    if (!isReleasePackage(packageData, size)) {
        if (candidateNotRelease == nullptr) candidateNotRelease = path;
        return Candidate::notRelease;
    }
    int bad = -1;
    found.problem = checkPackage(packageData, size, &bad);
    if (found.problem == nullptr) return Candidate::taken;
    found.number = bad;
    // In 32 bits unsigned: the checker stops at most one record past the end.
    bool whole = bad >= 0 && static_cast<uint32_t>(bad + 1) * sizeof(PackageEntry) <=
                                 static_cast<uint32_t>(size);
    found.name = whole ? packageTable(packageData)[bad].name : nullptr;
    return Candidate::refused;
}

// Tries one candidate, and notes what became of it, whatever it was, for
// the platform to tell a player why none loaded; the next one gets an
// image of its own.
bool tryPackageFile(const char* path) {
    found.what = tryCandidate(path);
    platformNoteCandidate(path, found);
    if (found.what == Candidate::taken) return true;
    platformReleaseImage(packageData);
    packageData = nullptr;
    return false;
}

void loadPackage() {
    packageData = nullptr;
    candidateWithoutMemory = nullptr;
    candidateNotRelease = nullptr;
    for (const char* candidate : packageCandidates) {
        if (tryPackageFile(candidate)) return;
    }
    // A package that is not the release's is named before one that found no
    // memory: it is the likelier answer to "why did it not install".
    if (candidateNotRelease != nullptr) {
        fatalError("package '%s' is not the one this installer was made for",
                   candidateNotRelease);
    }
    if (candidateWithoutMemory != nullptr) {
        fatalError("not enough memory to load '%s' (%d bytes)", candidateWithoutMemory,
                   static_cast<int>(sizeWithoutMemory));
    }
    fatalError("Failed to load a kelvo.dat file");
}
