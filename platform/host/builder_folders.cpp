// The folders Wine's menu builder writes into on the Linux host: HOME and
// the XDG data and configuration folders, each the user's own and writable
// by no one else, checked (and a missing one made) by descriptor before
// each builder starts. The builder then opens them by path, following
// whatever links it finds, as the user running the program.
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
#include "platform/host/writers.h"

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
static void refuseFolder(const BuilderFolder& folder, const char* why) {
    std::fprintf(stderr, "%s: %s '%s' %s: Wine's menu builder is not started\n",
                 program_invocation_short_name, folder.what, folder.path.c_str(), why);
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
                   info.st_uid == geteuid() && onlyOwnerMayWrite(info);
        closeIfOpen(current);
        if (!own) closeIfOpen(&next);
        *current = next;
    }
    return *current >= 0;
}

// Why the folder open at `folder` will not do, or null: it must be a
// folder of the user's own that no one else may write, as must the folder
// a missing one would be made in (`exists` false): a folder others may
// write, as /tmp, or a name another user can swap, would let her put her
// links where root's builder then writes.
static const char* whyNotOwn(int folder, bool exists) {
    struct stat info = {};
    if (fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        return exists ? "is not a folder of the user's own"
                      : "does not exist, and would be made in a folder not the user's own";
    }
    if (onlyOwnerMayWrite(info)) return nullptr;
    if (!exists) return "does not exist, and would be made where others may write";
    return (info.st_mode & S_IWOTH) != 0
               ? "may be written by others"
               : "may be written by its group, which is not the user's alone";
}

// Whether the builder may write under the folder: its way passes the rule,
// and it, or where its missing part would be made, is the user's own and
// writable by no one else (whyNotOwn). An existing folder is opened again
// with its last link, if any, the user's own: a link of root's in a folder
// she may write could be swapped. A missing part is made when `make` is
// set.
static bool folderIsSafe(const BuilderFolder& folder, bool make) {
    std::string missing;
    int current = walkAsFarAsExists(folder.path, &missing);
    if (current < 0) {
        refuseFolder(folder, "passes through another user's folder or link");
        return false;
    }
    const char* why = nullptr;
    if (missing.empty()) {
        closeIfOpen(&current);
        current = openLastByRule(folder.path, true);
        if (current < 0) why = "is a link that is not the user's own, or leads to one";
    }
    if (why == nullptr) why = whyNotOwn(current, missing.empty());
    if (why == nullptr && !missing.empty() && make && !makeMissing(&current, missing)) {
        why = "could not be made as a folder of the user's own";
    }
    if (why != nullptr) refuseFolder(folder, why);
    closeIfOpen(&current);
    return why == nullptr;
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
