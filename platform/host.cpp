// The Linux host platform: a terminal dialogue, and Windows paths mapped onto
// a Wine-style drive folder the way a compatibility layer does it.
#include "platform/host.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/platform.h"

// ---------------------------------------------------------------------------
// Dialogue: one line on standard output per box, "caption: text".

// Reads one line from standard input into line (cut to its size, the rest of
// the line consumed). False at end of input or on a read error.
static bool readAnswerLine(char* line, size_t size) {
    std::fflush(stdout);
    if (std::fgets(line, static_cast<int>(size), stdin) == nullptr) return false;
    size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] != '\n') {
        int c;
        while ((c = std::getchar()) != EOF && c != '\n') {
        }
    }
    return true;
}

// Yes is "y" or "yes" in any letter case, surrounding blanks ignored.
static bool isYes(const char* answer) {
    while (std::isspace(static_cast<unsigned char>(*answer))) ++answer;
    size_t length = std::strlen(answer);
    while (length > 0 && std::isspace(static_cast<unsigned char>(answer[length - 1]))) --length;
    if (length != 1 && length != 3) return false;
    return strncasecmp(answer, "yes", length) == 0;
}

// On a terminal the user's Enter ends the line; otherwise (a pipe, a file, or
// input that ended) the program ends it, so a transcript has one line a box.
static void endBoxLine(bool lineEndedByUser) {
    if (!lineEndedByUser) std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Writes "caption: text", with control characters shown as \xNN: a name in
// a package may hold a line break, and a box must stay one line.
static void putBoxLine(const char* text, const char* caption) {
    std::fputs(caption, stdout);
    std::fputs(": ", stdout);
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0; ++c) {
        if (*c < 0x20 || *c == 0x7F) {
            std::printf("\\x%02X", *c);
        } else {
            std::fputc(*c, stdout);
        }
    }
}

bool platformAskYesNo(const char* text, const char* caption) {
    putBoxLine(text, caption);
    std::fputs(" [y/N] ", stdout);
    char answer[256];
    bool read = readAnswerLine(answer, sizeof answer);
    endBoxLine(read && isatty(STDIN_FILENO));
    return read && isYes(answer);
}

void platformShowMessage(const char* text, const char* caption) {
    putBoxLine(text, caption);
    bool waited = false;
    if (isatty(STDIN_FILENO)) {
        char line[256];
        waited = readAnswerLine(line, sizeof line);
    }
    endBoxLine(waited);
}

// ---------------------------------------------------------------------------
// Paths.

static std::string workingFolder() {
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) != nullptr ? buffer : ".";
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

// Names compare and hash without regard to ASCII letter case, as Windows
// file names do.
static unsigned char foldCase(char c) {
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

struct FoldedHash {
    size_t operator()(const std::string& name) const {
        size_t hash = 14695981039346656037ull;  // FNV-1a
        for (char c : name) hash = (hash ^ foldCase(c)) * 1099511628211ull;
        return hash;
    }
};

struct FoldedEqual {
    bool operator()(const std::string& a, const std::string& b) const {
        return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
    }
};

// What the layer knows of each folder it has looked into: the names in it,
// found regardless of case. A folder is read once, at the first lookup in
// it; the names the installer creates are added as it goes, and a folder it
// created itself starts out known and empty. So unpacking costs no system
// calls beyond the file operations themselves. Keys are absolute host
// paths. Only this process is expected to change these folders while it
// runs.
using FolderNames = std::unordered_set<std::string, FoldedHash, FoldedEqual>;
static std::unordered_map<std::string, FolderNames> knownFolders;

void hostForgetFolders() {
    knownFolders.clear();
    driveFolderCache.clear();
}

static bool existsExactly(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

static FolderNames& folderNames(const std::string& folder) {
    auto known = knownFolders.find(folder);
    if (known != knownFolders.end()) return known->second;
    FolderNames& names = knownFolders[folder];
    if (DIR* listing = opendir(folder.c_str())) {
        while (const dirent* item = readdir(listing)) {
            std::string name = item->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(listing);
    }
    return names;
}

// The actual name under folder for component: the component itself when it
// exists or nothing like it does, else the existing name that differs from it
// only in letter case. *exists tells whether anything was found.
static std::string resolveComponent(const std::string& folder, const std::string& component,
                                    bool* exists) {
    const FolderNames& names = folderNames(folder);
    auto found = names.find(component);
    *exists = found != names.end();
    if (!*exists || *found == component) return component;
    // Linux may hold two names that differ only in case; an exact one wins.
    if (existsExactly(folder + "/" + component)) return component;
    return *found;
}

std::string hostPath(const char* windowsPath) {
    const char* rest = windowsPath;
    std::string path;
    // ".." never climbs above the drive, as on Windows; a relative path may
    // climb above the working directory.
    size_t top = 0;
    if (std::tolower(static_cast<unsigned char>(rest[0])) == 'c' && rest[1] == ':') {
        path = driveFolder();
        top = path.size();
        rest += 2;
    } else if (rest[0] == '\\' || rest[0] == '/') {
        path = driveFolder();
        top = path.size();
    } else {
        path = workingFolder();
    }
    bool exists = true;
    while (*rest != 0) {
        size_t length = std::strcspn(rest, "\\/");
        std::string component(rest, length);
        rest += length;
        if (*rest != 0) ++rest;
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            size_t slash = path.rfind('/');
            if (slash != std::string::npos && slash >= top && slash > 0) path.erase(slash);
            continue;
        }
        // Below a missing component nothing exists, so nothing is looked up.
        if (exists) component = resolveComponent(path, component, &exists);
        path += "/" + component;
    }
    return path;
}

// Records a name this process has just created, so later lookups in its
// folder see it without reading the folder again.
static void rememberCreated(const std::string& path, bool isFolder) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    auto known = knownFolders.find(path.substr(0, slash));
    std::string name = path.substr(slash + 1);
    if (known != knownFolders.end()) known->second.insert(name);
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

// The streams are unbuffered: the installer reads and writes each file in
// one call, which then goes to the system as one read or write, straight
// between the file and the package image, with no copy through a buffer.
FILE* platformOpenFile(const char* path, const char* mode) {
    std::string target = hostPath(path);
    FILE* file = std::fopen(target.c_str(), mode);
    if (file == nullptr) return nullptr;
    std::setvbuf(file, nullptr, _IONBF, 0);
    if (mode[0] == 'w') rememberCreated(target, false);
    return file;
}

// ---------------------------------------------------------------------------
// Memory.

// A large block starts on a 2 MiB boundary and its whole 2 MiB stretches are
// marked for transparent huge pages: reading a package of hundreds of MiB
// then takes hundreds of page faults instead of a hundred thousand. The tail
// keeps ordinary pages, so the block stays within a page of its size.
static const size_t kHugePage = size_t(1) << 21;

void* platformAllocate(size_t size) {
    if (size < kHugePage) return std::malloc(size);
    void* block = nullptr;
    if (posix_memalign(&block, kHugePage, size) != 0) return nullptr;
    madvise(block, size & ~(kHugePage - 1), MADV_HUGEPAGE);
    return block;
}

void platformRelease(void* block) { std::free(block); }
