// Unpacking the package into the install folder.
#include "installer/installer.h"
#include "installer/package.h"
#include "support/fileio.h"
#include "support/messages.h"

void buildPathOrFail(char (&path)[kPathSize], const char* folder, const PackageEntry& entry) {
    if (!buildEntryPath(path, folder, entry)) {
        fatalError("path too long for entry '%.16s'", entry.name);
    }
}

void saveEntry(const char* path, const PackageEntry& entry) {
    if (fsSaveFile(path, packageData + entry.dataOffset, static_cast<int32_t>(entry.dataSize)) !=
        nullptr) {
        fatalError("failed to save file '%s'", path);
    }
}

// Acts on each entry's flags in table order, the folder first; the content
// is written straight from the package image. The package has passed
// checkPackage, so every path fits and every content range is inside it.
void installFiles() {
    ensureDirectory(installFolder);
    const PackageEntry* table = packageTable(packageData);
    for (int index = 0; !isEndOfTable(packageData, index); ++index) {
        const PackageEntry& entry = table[index];
        char path[kPathSize];
        buildPathOrFail(path, installFolder, entry);
        if (entryMakesDirectory(entry)) ensureDirectory(path);
        if (entryWritesFile(entry)) saveEntry(path, entry);
    }
    showMessage("Veltrane succesfully installed to '%s'", installFolder);
}
