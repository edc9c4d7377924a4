// The Linux host's Wine prefix: where the environment says it is, taken
// once and made absolute. Both the path mapping (paths.cpp) and the
// descriptors (descriptors.cpp) start from it; it calls neither.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/host/prefix.h"

// The working directory as an absolute path, however deep; "." if it cannot
// be had.
static std::string workingFolder() {
    std::string buffer(4096, '\0');
    for (;;) {
        if (getcwd(&buffer[0], buffer.size()) != nullptr) return buffer.c_str();
        if (errno != ERANGE) return ".";
        buffer.resize(buffer.size() * 2);
    }
}

// The prefix and its drive c:, taken once from the environment and made
// absolute, so that moving the working directory cannot move them.
static std::string prefixFolderCache;
static std::string driveFolderCache;

const std::string& hostPrefixFolder() {
    if (!prefixFolderCache.empty()) return prefixFolderCache;
    const char* prefix = std::getenv("WINEPREFIX");
    std::string folder;
    if (prefix != nullptr && prefix[0] != 0) {
        folder = prefix;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == 0) {
            const passwd* user = getpwuid(getuid());
            home = user != nullptr ? user->pw_dir : "";
        }
        folder = std::string(home) + "/.wine";
    }
    if (folder[0] != '/') folder = workingFolder() + "/" + folder;
    prefixFolderCache = folder;
    return prefixFolderCache;
}

const std::string& hostDriveFolder() {
    if (driveFolderCache.empty()) driveFolderCache = hostPrefixFolder() + "/drive_c";
    return driveFolderCache;
}

void forgetPrefixFolder() {
    driveFolderCache.clear();
    prefixFolderCache.clear();
}
