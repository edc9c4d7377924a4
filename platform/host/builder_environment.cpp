// The environment Wine's menu builder is given on the Linux host: the loader
// found on PATH, the variables passed on by the rule, and the folders it
// writes into, checked and made by descriptor before each builder starts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/desktop.h"
#include "platform/host/descriptors.h"
#include "platform/host/prefix.h"

extern char** environ;

bool isRegularFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isFolder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isExecutableFile(const std::string& path) {
    return isRegularFile(path) && access(path.c_str(), X_OK) == 0;
}

// The program `name` in the first absolute entry of PATH that has it, or
// empty. An empty or relative entry names the working folder, which the
// installer moves into the drive's folders as it goes, and which holds
// whatever the package put there: it is skipped.
std::string findOnPath(const char* name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return "";
    for (const char* entry = path; *entry != 0;) {
        const char* end = std::strchr(entry, ':');
        size_t length = end != nullptr ? static_cast<size_t>(end - entry) : std::strlen(entry);
        if (length > 0 && entry[0] == '/') {
            std::string candidate = std::string(entry, length) + "/" + name;
            if (isExecutableFile(candidate)) return candidate;
        }
        if (end == nullptr) break;
        entry = end + 1;
    }
    return "";
}

// The folders the builder writes its entries, icons and menu files under,
// by the XDG rules: HOME, XDG_DATA_HOME (else ~/.local/share) and
// XDG_CONFIG_HOME (else ~/.config), each as the variable names it;
// empty when HOME is not an absolute path.
std::vector<BuilderFolder> builderFolders() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return {};
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* config = std::getenv("XDG_CONFIG_HOME");
    return {
        {"HOME", home},
        {data != nullptr && data[0] == '/' ? "XDG_DATA_HOME" : "HOME's data folder",
         data != nullptr && data[0] == '/' ? data : std::string(home) + "/.local/share"},
        {config != nullptr && config[0] == '/' ? "XDG_CONFIG_HOME" : "HOME's configuration folder",
         config != nullptr && config[0] == '/' ? config : std::string(home) + "/.config"},
    };
}

// One line on standard error: why no menu builder runs.
static void refuseFolder(const BuilderFolder& folder, const std::string& why) {
    std::fprintf(stderr, "%s: %s '%s' %s: Wine's menu builder is not started\n",
                 program_invocation_short_name, folder.what, folder.path.c_str(), why.c_str());
}

// Makes each missing folder of `missing` below the open folder *current,
// 0700 and the caller's own, by descriptor, and enters it: made by the
// program itself, no one else can have put anything inside. One that
// appears meanwhile is entered only when it is a folder of the caller's
// own. False, *current closed, when a step cannot be made or taken.
static bool makeMissing(int* current, const std::string& missing) {
    size_t start = 0;
    while (*current >= 0 && start < missing.size()) {
        size_t end = missing.find('/', start);
        if (end == std::string::npos) end = missing.size();
        std::string name = missing.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == ".." || (mkdirat(*current, name.c_str(), 0700) != 0 && errno != EEXIST)) {
            closeIfOpen(current);
            return false;
        }
        int next = openComponent(*current, name.c_str());
        struct stat info = {};
        bool own = next >= 0 && fstat(next, &info) == 0 && S_ISDIR(info.st_mode) &&
                   info.st_uid == geteuid();
        closeIfOpen(current);
        if (!own) closeIfOpen(&next);
        *current = next;
    }
    return *current >= 0;
}

// Whether the builder may write under the folder: its way passes the rule,
// and it is the caller's own, found by descriptor. A missing part is made
// first when `make` is set, and otherwise passes only when the folder it
// would be made in is the caller's or root's and no one else may write
// there: in a folder others may write, as /tmp, another user could make
// it first, with her links inside, while the first question waits.
static bool folderIsSafe(const BuilderFolder& folder, bool make) {
    std::string missing;
    int current = walkAsFarAsExists(folder.path, &missing);
    if (current < 0) {
        refuseFolder(folder, "passes through another user's folder or link");
        return false;
    }
    struct stat info = {};
    bool safe = fstat(current, &info) == 0;
    if (safe && !missing.empty() && !make) {
        safe = isOwnedSafely(info) && (info.st_mode & 022) == 0;
        if (!safe) refuseFolder(folder, "does not exist, and would be made where others may write");
    } else if (safe) {
        safe = (missing.empty() || makeMissing(&current, missing)) && fstat(current, &info) == 0 &&
               info.st_uid == geteuid();
        if (!safe) refuseFolder(folder, "is not a folder of the user's own");
    }
    closeIfOpen(&current);
    return safe;
}

bool builderFoldersAreSafe(bool make) {
    std::vector<BuilderFolder> folders = builderFolders();
    if (folders.empty()) return false;
    for (size_t index = 0; index < folders.size(); ++index) {
        // HOME itself is never made: a missing home is no user's.
        if (!folderIsSafe(folders[index], make && index > 0)) return false;
    }
    return true;
}
// A variable's value with each absolute path in it ("a:b" lists too) whose
// way passes the rule of the drive's steps; for a list (PATH, XDG_*_DIRS)
// the refused parts are left out, any other is dropped whole (empty).
// Wine, run as root, would otherwise read and write where another user's
// folders and links lead.
static std::string valueByRule(const std::string& name, const std::string& value) {
    bool isList = name == "PATH" ||
                  (name.size() > 5 && name.compare(name.size() - 5, 5, "_DIRS") == 0);
    std::string kept;
    bool first = true;
    size_t start = 0;
    for (;;) {
        size_t end = value.find(':', start);
        std::string part = value.substr(start, end == std::string::npos ? std::string::npos
                                                                        : end - start);
        if (part.empty() || part[0] != '/' || wayPassesRule(part)) {
            kept += (first ? "" : ":") + part;
            first = false;
        } else {
            std::fprintf(stderr, "%s: %s names '%s', which passes through another "
                                 "user's folder or link: %s\n", program_invocation_short_name,
                         name.c_str(), part.c_str(),
                         isList ? "left out of it for Wine's menu builder"
                                : "not given to Wine's menu builder");
            if (!isList) return "";
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return kept;
}

// The variables the builder is given, "NAME=value" each: the prefix as this
// process found it, HOME, the XDG folders and the display it writes for,
// the locale (Wine stores names outside ASCII only under a UTF-8 one),
// TMPDIR, under which Wine finds the prefix's running server (without it a
// second server would start for the same prefix), Wine's own WINESERVER,
// WINELOADER and WINEDEBUG, and PATH as found, each folder or file they
// name by the rule (valueByRule). Nothing else of the installer's
// environment is passed on. Made once an install, when the loader is found.
std::vector<std::string> builderVariables;

void findBuilderEnvironment() {
    static const char* const kept[] = {
        "HOME=", "PATH=", "DISPLAY=", "WAYLAND_DISPLAY=", "XAUTHORITY=", "LANG=", "LANGUAGE=",
        "TMPDIR=", "WINESERVER=", "WINELOADER=", "WINEDEBUG=", "XDG_", "LC_",
    };
    std::vector<std::string>& variables = builderVariables;
    variables.assign(1, "WINEPREFIX=" + hostPrefixFolder());
    for (char** variable = environ; *variable != nullptr; ++variable) {
        for (const char* prefix : kept) {
            if (std::strncmp(*variable, prefix, std::strlen(prefix)) != 0) continue;
            const char* equals = std::strchr(*variable, '=');
            if (equals == nullptr) break;
            std::string name(*variable, static_cast<size_t>(equals - *variable));
            std::string value = valueByRule(name, equals + 1);
            if (!value.empty() || equals[1] == 0) variables.push_back(name + "=" + value);
            break;
        }
    }
}

