// The Linux host's path mapping: Windows paths mapped onto the drive_c
// folder of a Wine-style prefix the way Wine maps them (letter case as
// Windows compares names, names in code page 1252), with the tables of each
// folder's names that make it cheap. The operations on the mapped paths are
// in files.cpp.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/host/host.h"
#include "platform/host/descriptors.h"
#include "platform/host/folder_names.h"
#include "platform/host/paths.h"
#include "platform/host/prefix.h"
#include "platform/platform.h"

// What the layer knows of each folder on the drive it has looked into. A
// folder is read once, at the first lookup in it; the names the installer
// creates are added as it goes, and a folder it created itself starts out
// known and empty. So unpacking costs no system calls beyond the file
// operations themselves. Keys are absolute host paths. Only this process is
// expected to change these folders while it runs.
static std::unordered_map<std::string, FolderNames> knownFolders;

// The folder of the last path mapped, when all of it exists on the drive.
// The installer writes a folder's files one after another, so the next path
// usually lies in the same folder, and then only its last component needs
// looking up. What the layer creates never changes how an existing component
// resolves, so this holds until the layer forgets what it knows.
struct LastFolder {
    std::string windows;           // the Windows path up to its last separator; empty: none
    std::string host;              // where that folder is
    FolderNames* names = nullptr;  // what the layer knows of it
};
static LastFolder lastFolder;

// The host path of the last Windows path mapped for an operation here, and
// of its last component: the names of the folder it was looked up in
// (nullptr where the layer knows nothing: a relative path, a missing
// folder, a path that ends in ".."), where it starts in the path, its hash,
// and whether it was found there. So what the operation creates is
// recorded without taking the path apart or hashing again. The path is kept
// so that its buffer is reused: mapping a path in the last folder then
// allocates nothing.
static std::string mappedPath;
static struct {
    FolderNames* folder;
    size_t at;
    uint64_t hash;
    bool found;
} mappedName;

void hostForgetFolders() {
    forgetDescriptors();
    knownFolders.clear();
    forgetPrefixFolder();
    lastFolder = LastFolder();
    mappedName.folder = nullptr;
}

// The names of a folder: remembered for absolute paths, which are read
// through the drive's descriptors, so that a folder the installer may not
// enter shows no names; a relative folder (only the package candidates use
// one, before the working directory moves) is read afresh into *scratch.
static FolderNames* folderNames(const std::string& folder, FolderNames* scratch) {
    FolderNames* names = scratch;
    if (folder[0] == '/') {
        auto known = knownFolders.find(folder);
        if (known != knownFolders.end()) return &known->second;
        names = &knownFolders[folder];
    }
    int descriptor = openDriveFolder(folder);
    if (descriptor >= 0) {
        readFolderNames(descriptor, names);
        close(descriptor);
    }
    return names;
}

// Appends to *path, which names the folder whose names are `names`, a slash
// and the actual name there of component: the component itself when it
// exists or nothing like it does, else the existing name that is the same
// on Windows. *exists tells whether anything was found.
static void appendResolved(std::string* path, const FolderNames& names,
                           std::string_view component, bool* exists) {
    uint64_t hash = windowsNameHash(component);
    std::string_view found = findName(names, component, hash);
    *exists = found.data() != nullptr;
    std::string_view actual = component;
    if (*exists && found != component) {
        // Linux may hold two names that differ only in case; an exact one
        // wins.
        struct stat info;
        std::string exact = *path + "/";
        exact += component;
        if (lstat(exact.c_str(), &info) != 0) actual = found;
    }
    *path += '/';
    mappedName.at = path->size();
    mappedName.hash = hash;
    mappedName.found = *exists;
    *path += actual;
}

// Maps a Windows path in lastFolder with a plain last component into *path;
// false when the path is not one.
static bool mapInLastFolder(const char* windowsPath, std::string* path) {
    size_t folderLength = lastFolder.windows.size();
    // strncmp stops at the end of a shorter path; the folder holds no NUL.
    if (folderLength == 0 ||
        std::strncmp(windowsPath, lastFolder.windows.c_str(), folderLength) != 0) {
        return false;
    }
    const char* name = windowsPath + folderLength;
    size_t length = std::strcspn(name, "\\/");
    if (length == 0 || name[length] != 0 || (name[0] == '.' && (length == 1 ||
                                                                (length == 2 && name[1] == '.')))) {
        return false;
    }
    bool exists = false;
    *path = lastFolder.host;
    std::string_view given(name, length);
    if (isAscii(given)) {
        appendResolved(path, *lastFolder.names, given, &exists);
    } else {
        appendResolved(path, *lastFolder.names, utf8From1252(name, length), &exists);
    }
    mappedName.folder = lastFolder.names;
    return true;
}

// The work of hostPath, into *path, whose buffer it reuses; sets
// mappedName.
static void mapPath(const char* windowsPath, std::string* path) {
    if (mapInLastFolder(windowsPath, path)) return;
    mappedName.folder = nullptr;
    const char* rest = windowsPath;
    // ".." never climbs above the drive, as on Windows; a relative path may
    // climb above the working directory. `depth` counts the components that
    // a ".." may take back off the path.
    size_t depth = 0;
    if (std::tolower(static_cast<unsigned char>(rest[0])) == 'c' && rest[1] == ':') {
        *path = hostDriveFolder();
        rest += 2;
    } else if (rest[0] == '\\' || rest[0] == '/') {
        *path = hostDriveFolder();
    } else {
        *path = ".";
    }
    bool onDrive = (*path)[0] == '/';
    // Whether everything so far exists, and the depth of the first missing
    // component: a ".." that takes it back off makes the rest found again,
    // since Windows drops "x\.." before it looks anything up.
    bool exists = true;
    size_t missingDepth = 0;
    while (*rest != 0) {
        size_t length = std::strcspn(rest, "\\/");
        const char* start = rest;
        std::string component = utf8From1252(rest, length);
        rest += length;
        bool last = *rest == 0;
        if (*rest != 0) ++rest;
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            mappedName.folder = nullptr;
            if (depth > 0) {
                path->erase(path->rfind('/'));
                --depth;
                if (!exists && depth < missingDepth) exists = true;
            } else if (!onDrive) {
                *path += "/..";
            }
            continue;
        }
        ++depth;
        // Below a missing component nothing exists, so nothing is looked up.
        if (!exists) {
            mappedName.folder = nullptr;
            *path += '/';
            *path += component;
            continue;
        }
        FolderNames scratch;
        FolderNames* names = folderNames(*path, &scratch);
        mappedName.folder = onDrive ? names : nullptr;
        // The folder of a plain last component, all of it there, is the next
        // path's likely folder; its names have just been read.
        if (last && onDrive) {
            lastFolder.windows.assign(windowsPath, start - windowsPath);
            lastFolder.host = *path;
            lastFolder.names = names;
        }
        appendResolved(path, *names, component, &exists);
        if (!exists) missingDepth = depth;
    }
}

std::string hostPath(const char* windowsPath) {
    std::string path;
    mapPath(windowsPath, &path);
    return path;
}

const std::string& mapForOperation(const char* windowsPath) {
    mapPath(windowsPath, &mappedPath);
    return mappedPath;
}

void rememberCreated(bool isFolder) {
    if (mappedName.folder != nullptr && !mappedName.found) {
        addName(mappedName.folder, std::string_view(mappedPath).substr(mappedName.at),
                mappedName.hash);
    }
    if (isFolder && mappedPath[0] == '/') knownFolders[mappedPath];
}

// Whether the host path `path` is `folder` or lies in it.
static bool isAtOrBelow(const std::string& path, const std::string& folder) {
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

void rememberRemoved(bool isFolder) {
    if (mappedName.folder != nullptr && mappedName.found) {
        removeName(mappedName.folder, std::string_view(mappedPath).substr(mappedName.at),
                   mappedName.hash);
        mappedName.found = false;
    }
    if (!isFolder || mappedPath[0] != '/') return;
    for (auto known = knownFolders.begin(); known != knownFolders.end();) {
        known = isAtOrBelow(known->first, mappedPath) ? knownFolders.erase(known) : ++known;
    }
    if (isAtOrBelow(lastFolder.host, mappedPath)) lastFolder = LastFolder();
    forgetDriveFolder(mappedPath);
}
