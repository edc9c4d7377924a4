// The Linux desktop's view of the shortcuts the host build places: in a real
// Wine prefix, Wine's menu builder makes a desktop entry of each, as Wine's
// shell does for a shortcut a program saves through it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "installer/package.h"
#include "platform/host.h"
#include "platform/host_paths.h"
#include "platform/platform.h"

extern char** environ;

// How long the menu builders of one offer are waited for, together: each
// takes well under a second for a target with an icon, and never ends on
// one whose icon it cannot extract.
static const int kMenuBuilderWaitMs = 5000;

// The builders started for the shortcuts placed since the last wait.
static pid_t menuBuilders[kShortcutRunLength];
static int menuBuilderCount;

// The Wine loader that runs the prefix's menu builder, as an absolute path;
// empty when the prefix is not a real one or no loader was found, and then
// no builder runs. Set once, at start (hostFindWineLoader).
static std::string wineLoader;

static bool isRegularFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

static bool isFolder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

static bool isExecutableFile(const std::string& path) {
    return isRegularFile(path) && access(path.c_str(), X_OK) == 0;
}

// The program `name` in the first absolute entry of PATH that has it, or
// empty. An empty or relative entry names the working folder, which the
// installer moves into the drive's folders as it goes, and which holds
// whatever the package put there: it is skipped.
static std::string findOnPath(const char* name) {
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

// A real prefix is told by what wineboot makes at once, long before the
// wine server it leaves running writes the registry files: the menu builder
// itself, in drive_c/windows/system32. A scratch drive laid out by hand has
// no such file, and no desktop reads it. Its architecture is told the same
// way: a 64-bit prefix has drive_c/windows/syswow64, and runs its 64-bit
// menu builder only under the 64-bit loader (Debian keeps it off PATH, in
// /usr/lib/wine). Nothing is opened, so nothing here can wait.
void hostFindWineLoader() {
    const std::string windows = hostDriveFolder() + "/windows";
    wineLoader.clear();
    if (!isRegularFile(windows + "/system32/winemenubuilder.exe")) return;
    if (!isFolder(windows + "/syswow64")) {
        wineLoader = findOnPath("wine");
    } else if (isExecutableFile("/usr/lib/wine/wine64")) {
        wineLoader = "/usr/lib/wine/wine64";
    } else {
        wineLoader = findOnPath("wine64");
    }
}

// Waits up to the bound for every builder started; one that is still
// running then is left to finish on its own.
void platformShortcutsAnnounced() {
    const timespec pause = {0, 20 * 1000 * 1000};
    for (int waited = 0; menuBuilderCount > 0 && waited < kMenuBuilderWaitMs; waited += 20) {
        for (int i = 0; i < menuBuilderCount;) {
            if (waitpid(menuBuilders[i], nullptr, WNOHANG) != 0) {
                menuBuilders[i] = menuBuilders[--menuBuilderCount];
            } else {
                ++i;
            }
        }
        if (menuBuilderCount > 0) nanosleep(&pause, nullptr);
    }
    menuBuilderCount = 0;
}

void platformShortcutPlaced(const char* path) {
    if (wineLoader.empty() || menuBuilderCount == kShortcutRunLength) return;
    // The builder's own output would break into the terminal dialogue.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        posix_spawn_file_actions_addopen(&files, descriptor, "/dev/null",
                                         descriptor == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // The prefix as this process found it, whether from WINEPREFIX or ~/.wine.
    std::string prefixSetting = "WINEPREFIX=" + hostPrefixFolder();
    std::vector<char*> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "WINEPREFIX=", 11) != 0) variables.push_back(*variable);
    }
    variables.push_back(&prefixSetting[0]);
    variables.push_back(nullptr);
    // Wine reads its arguments as UTF-8; the path is the installer's, in 1252.
    std::string windowsPath = utf8From1252(path, std::strlen(path));
    std::string loader = wineLoader;
    char builder[] = "winemenubuilder.exe";
    char wait[] = "-w";
    char* arguments[] = {&loader[0], builder, wait, &windowsPath[0], nullptr};
    pid_t child;
    if (posix_spawn(&child, loader.c_str(), &files, nullptr, arguments, variables.data()) == 0) {
        menuBuilders[menuBuilderCount++] = child;
    }
    posix_spawn_file_actions_destroy(&files);
}
