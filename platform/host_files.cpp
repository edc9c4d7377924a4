// The Linux host's files: Windows paths mapped onto the drive_c folder of a
// Wine-style prefix the way Wine maps them (letter case as Windows compares
// names, names in code page 1252), the folders the installer enters and
// makes, and the file opens behind the whole-file operations.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/host.h"
#include "platform/platform.h"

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

// The host folder that is drive c:, taken once from the environment and made
// absolute, so that moving the working directory cannot move it.
static std::string driveFolderCache;

static const std::string& driveFolder() {
    if (!driveFolderCache.empty()) return driveFolderCache;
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
    driveFolderCache = folder + "/drive_c";
    return driveFolderCache;
}

// The names of one folder as they are on the drive, found as Windows finds
// names, whatever their letter case: an open-addressing table of their
// hashes (windowsNameHash), with the names end to end in one string. A
// lookup hashes its name once, and the hash serves again to add the name
// once it is made; adding one allocates nothing but the table's occasional
// growth.
struct FolderNames {
    struct Slot {
        uint64_t hash;
        uint32_t at;      // where the name starts in text
        uint32_t length;  // 0: the slot is free
    };
    std::vector<Slot> slots;  // a power of two of them, at most three quarters used
    std::string text;
    size_t count = 0;
};

static std::string_view nameIn(const FolderNames& names, const FolderNames::Slot& slot) {
    return std::string_view(names.text).substr(slot.at, slot.length);
}

// The name in the folder that is the same on Windows as `name`, whose hash
// is `hash`; an empty view (data() nullptr) when there is none.
static std::string_view findName(const FolderNames& names, std::string_view name,
                                 uint64_t hash) {
    if (names.slots.empty()) return std::string_view();
    size_t mask = names.slots.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        const FolderNames::Slot& slot = names.slots[at];
        if (slot.length == 0) return std::string_view();
        if (slot.hash == hash && sameOnWindows(nameIn(names, slot), name)) {
            return nameIn(names, slot);
        }
    }
}

static void placeSlot(std::vector<FolderNames::Slot>* slots, const FolderNames::Slot& slot) {
    size_t mask = slots->size() - 1;
    size_t at = slot.hash & mask;
    while ((*slots)[at].length != 0) at = (at + 1) & mask;
    (*slots)[at] = slot;
}

// Adds a name that findName does not find. An empty name is never added:
// no component is empty.
static void addName(FolderNames* names, std::string_view name, uint64_t hash) {
    if (name.empty()) return;
    if ((names->count + 1) * 4 > names->slots.size() * 3) {
        std::vector<FolderNames::Slot> grown(names->slots.empty() ? 16 : names->slots.size() * 2,
                                             FolderNames::Slot{0, 0, 0});
        for (const FolderNames::Slot& slot : names->slots) {
            if (slot.length != 0) placeSlot(&grown, slot);
        }
        names->slots.swap(grown);
    }
    FolderNames::Slot slot{hash, static_cast<uint32_t>(names->text.size()),
                           static_cast<uint32_t>(name.size())};
    names->text += name;
    placeSlot(&names->slots, slot);
    ++names->count;
}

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
    knownFolders.clear();
    driveFolderCache.clear();
    lastFolder = LastFolder();
    mappedName.folder = nullptr;
}

static void readFolderNames(const std::string& folder, FolderNames* names) {
    if (DIR* listing = opendir(folder.c_str())) {
        while (const dirent* item = readdir(listing)) {
            const char* name = item->d_name;
            bool dots = name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
            if (dots) continue;
            uint64_t hash = windowsNameHash(name);
            // Of two names that differ only in case, the first read stands.
            if (findName(*names, name, hash).data() == nullptr) addName(names, name, hash);
        }
        closedir(listing);
    }
}

// The names of a folder: remembered for absolute paths; a relative folder
// (only the package candidates use one, before the working directory
// moves) is read afresh into *scratch.
static FolderNames* folderNames(const std::string& folder, FolderNames* scratch) {
    if (folder[0] != '/') {
        readFolderNames(folder, scratch);
        return scratch;
    }
    auto known = knownFolders.find(folder);
    if (known != knownFolders.end()) return &known->second;
    FolderNames* names = &knownFolders[folder];
    readFolderNames(folder, names);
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
        *path = driveFolder();
        rest += 2;
    } else if (rest[0] == '\\' || rest[0] == '/') {
        *path = driveFolder();
    } else {
        *path = ".";
    }
    bool onDrive = (*path)[0] == '/';
    bool exists = true;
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
    }
}

std::string hostPath(const char* windowsPath) {
    std::string path;
    mapPath(windowsPath, &path);
    return path;
}

// Records the name the operation on mappedPath has just created, so that
// later lookups in its folder see it without reading the folder again.
static void rememberCreated(bool isFolder) {
    if (mappedName.folder != nullptr && !mappedName.found) {
        addName(mappedName.folder, std::string_view(mappedPath).substr(mappedName.at),
                mappedName.hash);
    }
    if (isFolder && mappedPath[0] == '/') knownFolders[mappedPath];
}

bool platformEnterDirectory(const char* path) {
    mapPath(path, &mappedPath);
    return chdir(mappedPath.c_str()) == 0;
}

bool platformCreateDirectory(const char* path) {
    mapPath(path, &mappedPath);
    if (mkdir(mappedPath.c_str(), 0777) != 0) return false;
    rememberCreated(true);
    return true;
}

// The folders exactly as Wine's shell spells them in a fresh prefix, so that
// a box naming one reads the same on both builds. Whether the folder exists
// is for the caller to find out, as for any other path.
bool platformSharedFolder(SharedFolder which, char (&folder)[kSystemPathSize]) {
    const char* path = which == SharedFolder::programs
                           ? "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"
                           : "C:\\users\\Public\\Desktop";
    std::snprintf(folder, sizeof folder, "%s", path);
    return true;
}

// Opens an existing file for writing as Windows does: it is emptied, but one
// whose mode has no write bit (what Wine shows as the read-only attribute)
// is refused whoever asks, root included, and keeps its content. What is not
// a regular file (a FIFO with a reader, a device) is opened as it is, never
// waited on.
static int openExistingForWriting(const std::string& target) {
    int descriptor = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return -1;
    struct stat info;
    bool refused = fstat(descriptor, &info) != 0 ||
                   (S_ISREG(info.st_mode) &&
                    ((info.st_mode & 0222) == 0 || ftruncate(descriptor, 0) != 0));
    if (refused) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// A stream on an open descriptor, unbuffered; nullptr (and the descriptor
// closed) when none can be had.
static FILE* unbufferedStream(int descriptor, const char* mode) {
    FILE* file = fdopen(descriptor, mode);
    if (file == nullptr) {
        close(descriptor);
        return nullptr;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// Opens a file without ever waiting, as a stream with no buffer: the
// installer reads and writes each file in one call, which then goes to the
// system as one read or write, straight between the file and the package
// image, with no copy through a buffer.
//   - Reading: a FIFO at the path is not waited on (O_NONBLOCK, which a
//     regular file ignores), and what is read must be a regular file, the
//     only kind Windows has, so a FIFO, a device or a folder named like the
//     package is passed over.
//   - Writing a new file, the common case: one open that creates it
//     (O_EXCL, "x"), with no other call, since nothing can be in the way.
//   - Writing over what exists: openExistingForWriting, which refuses a
//     read-only file; a folder cannot be opened for writing at all.
FILE* platformOpenFile(const char* path, const char* mode) {
    mapPath(path, &mappedPath);
    const std::string& target = mappedPath;
    if (mode[0] == 'w') {
        FILE* file = std::fopen(target.c_str(), "wbxe");
        if (file == nullptr && errno == EEXIST) {
            int descriptor = openExistingForWriting(target);
            file = descriptor < 0 ? nullptr : unbufferedStream(descriptor, mode);
        } else if (file != nullptr) {
            std::setvbuf(file, nullptr, _IONBF, 0);
        }
        if (file != nullptr) rememberCreated(false);
        return file;
    }
    int descriptor = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    struct stat info;
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(descriptor);
        return nullptr;
    }
    return unbufferedStream(descriptor, mode);
}

int64_t platformFileLength(FILE* file) {
    struct stat info;
    if (fstat(fileno(file), &info) != 0) return -1;
    return static_cast<int64_t>(info.st_size);
}
