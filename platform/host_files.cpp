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
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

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

// What the layer knows of each folder on the drive it has looked into: its
// names, keyed by their folded form (foldedName), so that a lookup finds a
// name whatever its letter case, as Windows does. A folder is read once, at
// the first lookup in it; the names the installer creates are added as it
// goes, and a folder it created itself starts out known and empty. So
// unpacking costs no system calls beyond the file operations themselves.
// Keys are absolute host paths. Only this process is expected to change
// these folders while it runs.
using FolderNames = std::unordered_map<std::string, std::string>;
static std::unordered_map<std::string, FolderNames> knownFolders;

void hostForgetFolders() {
    knownFolders.clear();
    driveFolderCache.clear();
}

static bool existsExactly(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

static void readFolderNames(const std::string& folder, FolderNames* names) {
    if (DIR* listing = opendir(folder.c_str())) {
        while (const dirent* item = readdir(listing)) {
            std::string name = item->d_name;
            if (name != "." && name != "..") names->emplace(foldedName(name), name);
        }
        closedir(listing);
    }
}

// The names of a folder: remembered for absolute paths; a relative folder
// (only the package candidates use one, before the working directory
// moves) is read afresh into *scratch.
static const FolderNames& folderNames(const std::string& folder, FolderNames* scratch) {
    if (folder[0] != '/') {
        readFolderNames(folder, scratch);
        return *scratch;
    }
    auto known = knownFolders.find(folder);
    if (known != knownFolders.end()) return known->second;
    FolderNames& names = knownFolders[folder];
    readFolderNames(folder, &names);
    return names;
}

// The actual name under folder for component: the component itself when it
// exists or nothing like it does, else the existing name that is the same
// on Windows. *exists tells whether anything was found.
static std::string resolveComponent(const std::string& folder, const std::string& component,
                                    bool* exists) {
    FolderNames scratch;
    const FolderNames& names = folderNames(folder, &scratch);
    auto found = names.find(foldedName(component));
    *exists = found != names.end();
    if (!*exists || found->second == component) return component;
    // Linux may hold two names that differ only in case; an exact one wins.
    if (existsExactly(folder + "/" + component)) return component;
    return found->second;
}

std::string hostPath(const char* windowsPath) {
    const char* rest = windowsPath;
    std::string path;
    // ".." never climbs above the drive, as on Windows; a relative path may
    // climb above the working directory. `depth` counts the components that
    // a ".." may take back off the path.
    size_t depth = 0;
    if (std::tolower(static_cast<unsigned char>(rest[0])) == 'c' && rest[1] == ':') {
        path = driveFolder();
        rest += 2;
    } else if (rest[0] == '\\' || rest[0] == '/') {
        path = driveFolder();
    } else {
        path = ".";
    }
    bool onDrive = path[0] == '/';
    bool exists = true;
    while (*rest != 0) {
        size_t length = std::strcspn(rest, "\\/");
        std::string component = utf8From1252(rest, length);
        rest += length;
        if (*rest != 0) ++rest;
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (depth > 0) {
                path.erase(path.rfind('/'));
                --depth;
            } else if (!onDrive) {
                path += "/..";
            }
            continue;
        }
        // Below a missing component nothing exists, so nothing is looked up.
        if (exists) component = resolveComponent(path, component, &exists);
        path += "/" + component;
        ++depth;
    }
    return path;
}

// Records a name this process has just created, so later lookups in its
// folder see it without reading the folder again.
static void rememberCreated(const std::string& path, bool isFolder) {
    size_t slash = path.rfind('/');
    if (path[0] != '/' || slash == std::string::npos) return;
    auto known = knownFolders.find(path.substr(0, slash));
    std::string name = path.substr(slash + 1);
    if (known != knownFolders.end()) known->second.emplace(foldedName(name), name);
    if (isFolder) knownFolders[path];
}

bool platformEnterDirectory(const char* path) { return chdir(hostPath(path).c_str()) == 0; }

bool platformCreateDirectory(const char* path) {
    std::string target = hostPath(path);
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    if (mkdir(target.c_str(), 0777) != 0) return false;
    rememberCreated(target, true);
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

// Opens a file for writing as Windows does: a new file is created and an
// existing one emptied, but one whose mode has no write bit (what Wine shows
// as the read-only attribute) is refused whoever asks, root included, and
// keeps its content. Most files the installer writes are new, so the common
// case stays one open (O_EXCL); only an existing file is looked at before it
// is emptied.
static int openForWriting(const std::string& target) {
    int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC;
    int descriptor = open(target.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (descriptor >= 0 || errno != EEXIST) return descriptor;
    descriptor = open(target.c_str(), flags);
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

// Opens a file without ever waiting: a FIFO at the path is not waited on
// for a reader or writer (O_NONBLOCK, which a regular file ignores). What is
// read must be a regular file, the only kind Windows has, so a FIFO, a
// device or a folder named like the package is passed over, not read. A
// write opens only what can be written without waiting, a folder not at
// all, and a read-only file not at all (openForWriting). The streams are unbuffered: the installer reads and writes each
// file in one call, which then goes to the system as one read or write,
// straight between the file and the package image, with no copy through a
// buffer.
FILE* platformOpenFile(const char* path, const char* mode) {
    std::string target = hostPath(path);
    bool writing = mode[0] == 'w';
    int descriptor = writing ? openForWriting(target)
                             : open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    struct stat info;
    if (!writing && (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode))) {
        close(descriptor);
        return nullptr;
    }
    FILE* file = fdopen(descriptor, mode);
    if (file == nullptr) {
        close(descriptor);
        return nullptr;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    if (writing) rememberCreated(target, false);
    return file;
}

int64_t platformFileLength(FILE* file) {
    struct stat info;
    if (fstat(fileno(file), &info) != 0) return -1;
    return static_cast<int64_t>(info.st_size);
}
