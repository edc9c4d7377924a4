// Fuzz target: the package checker and the table walk, fed raw images.
//
// For every image the checker accepts it asserts what the installer relies
// on: the table can be walked to its terminator inside the image; every
// entry's full path under each target folder fits in 127 characters and,
// resolved the way Windows resolves "." and "..", stays inside that folder;
// every name is one Windows stores as given; and every content range that
// will be handed to file writing (flag bit 1, and the shortcut run) lies
// inside the image.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "installer/installer.h"
#include "installer/package.h"

namespace {

[[noreturn]] void propertyFailed(const char* what, int entry) {
    std::fprintf(stderr, "property failed: %s (entry %d)\n", what, entry);
    std::abort();
}

// True when `rest`, appended to a folder, names the folder or something in
// it: every "..", counted against the components before it, stays at or
// below the folder, and nothing turns the path into another drive or root.
bool staysInside(const std::string& rest) {
    if (rest.empty() || rest[0] == '\\' || rest[0] == '/') return false;
    if (rest.find(':') != std::string::npos || rest.find('/') != std::string::npos) return false;
    std::vector<std::string> stack;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('\\', start);
        if (end == std::string::npos) end = rest.size();
        std::string component = rest.substr(start, end - start);
        if (component == "..") {
            if (stack.empty()) return false;
            stack.pop_back();
        } else if (!component.empty() && component != ".") {
            stack.push_back(component);
        }
        start = end + 1;
    }
    return true;
}

void checkAcceptedImage(const unsigned char* image, size_t size) {
    const char* folders[] = {installFolder, startMenuFolder, desktopFolder};
    int shortcut = -1;
    int index = 0;
    for (;; ++index) {
        size_t start = static_cast<size_t>(index) * sizeof(PackageEntry);
        if (start >= size) propertyFailed("walk ran off the image", index);
        if (image[start] == 0) break;
        if (start + sizeof(PackageEntry) > size) propertyFailed("record cut off", index);
        PackageEntry entry;
        std::memcpy(&entry, image + start, sizeof entry);
        if (std::memchr(entry.name, 0, sizeof entry.name) == nullptr) {
            propertyFailed("name not terminated", index);
        }
        if (!isStorableOnWindows(entry.name, std::strlen(entry.name))) {
            propertyFailed("name Windows would not store as given", index);
        }
        for (const char* folder : folders) {
            char path[kPathSize];
            if (!buildEntryPath(path, folder, entry)) propertyFailed("path does not fit", index);
            size_t length = std::strlen(path);
            size_t folderLength = std::strlen(folder);
            if (length > 127 || std::strncmp(path, folder, folderLength) != 0) {
                propertyFailed("path not folder + name", index);
            }
            if (!staysInside(path + folderLength)) propertyFailed("path leaves its folder", index);
        }
        if (shortcut < 0 && std::strcmp(entry.name, kShortcutEntryName) == 0) shortcut = index;
        bool written = entryWritesFile(entry) ||
                       (shortcut >= 0 && index < shortcut + kShortcutRunLength);
        if (written && static_cast<uint64_t>(entry.dataOffset) + entry.dataSize > size) {
            propertyFailed("content outside the image", index);
        }
    }
    if (findShortcutEntry(image) != shortcut) propertyFailed("wrong shortcut entry", shortcut);
    if (entriesUntilEnd(image, 0) != index) propertyFailed("wrong entry count", index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    // An exactly sized copy, so that AddressSanitizer flags any read past it.
    unsigned char* image = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
    if (size > 0) std::memcpy(image, data, size);
    if (checkPackage(image, static_cast<int64_t>(size), nullptr) == nullptr) {
        if (size == 0) propertyFailed("empty image accepted", 0);
        checkAcceptedImage(image, size);
    }
    std::free(image);
    return 0;
}
