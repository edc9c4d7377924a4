// Finding the package file and loading it whole into memory.
#include "installer/installer.h"
#include "installer/package.h"
#include "platform/platform.h"
#include "support/fileio.h"
#include "support/messages.h"

unsigned char* packageData;

// Tried in this order, relative to the directory the program was started in.
static const char* const packageCandidates[] = {
    "kelvo.dat",
    "backup\\kelvo.dat",
    "..\\kelvo.dat",
};

// One measurement, one allocation, one read. A candidate that is missing,
// empty, unreadable, too large or that breaks the format's rules is passed
// over; the next one gets a buffer of its own size.
bool tryPackageFile(const char* path) {
    int32_t size = fsFileSize(path);
    if (size <= 0) return false;
    packageData = static_cast<unsigned char*>(platformAllocate(static_cast<size_t>(size)));
    if (packageData != nullptr && fsLoadFile(packageData, size, path) &&
        checkPackage(packageData, size, nullptr) == nullptr) {
        return true;
    }
    platformRelease(packageData);
    packageData = nullptr;
    return false;
}

void loadPackage() {
    packageData = nullptr;
    for (const char* candidate : packageCandidates) {
        if (tryPackageFile(candidate)) return;
    }
    fatalError("Failed to load a kelvo.dat file");
}
