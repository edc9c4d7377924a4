// The Linux desktop's view of the shortcuts the host build places: in a real
// Wine prefix, Wine's menu builder makes a desktop entry of each, as Wine's
// shell does for a shortcut a program saves through it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/host_paths.h"
#include "platform/platform.h"

extern char** environ;

// How long the menu builder is waited for on each shortcut: well under a
// second for a target with an icon; it never ends on one whose icon it
// cannot extract.
static const int kMenuBuilderWaitMs = 5000;

// The Wine loader that fits the prefix: a prefix wineboot made records its
// architecture in system.reg ("#arch=win64"), and a 64-bit prefix runs its
// 64-bit menu builder only under the 64-bit loader (Debian keeps it off
// PATH, in /usr/lib/wine). Empty when the prefix has no system.reg: a
// scratch drive, which no desktop reads.
static std::string loaderFor(const std::string& prefix) {
    FILE* registry = std::fopen((prefix + "/system.reg").c_str(), "re");
    if (registry == nullptr) return "";
    bool win64 = false;
    char line[256];
    for (int lines = 0; lines < 8 && std::fgets(line, sizeof line, registry); ++lines) {
        if (std::strncmp(line, "#arch=win64", 11) == 0) win64 = true;
    }
    std::fclose(registry);
    if (!win64) return "wine";
    return access("/usr/lib/wine/wine64", X_OK) == 0 ? "/usr/lib/wine/wine64" : "wine64";
}

// Waits up to the bound for the child; one that is still running is left to
// finish on its own.
static void waitBriefly(pid_t child) {
    const timespec pause = {0, 20 * 1000 * 1000};
    for (int waited = 0; waited < kMenuBuilderWaitMs; waited += 20) {
        if (waitpid(child, nullptr, WNOHANG) != 0) return;
        nanosleep(&pause, nullptr);
    }
}

void platformShortcutPlaced(const char* path) {
    const std::string& prefix = hostPrefixFolder();
    std::string loader = loaderFor(prefix);
    if (loader.empty()) return;
    // The builder's own output would break into the terminal dialogue.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        posix_spawn_file_actions_addopen(&files, descriptor, "/dev/null",
                                         descriptor == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // The prefix as this process found it, whether from WINEPREFIX or ~/.wine.
    std::string prefixSetting = "WINEPREFIX=" + prefix;
    std::vector<char*> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "WINEPREFIX=", 11) != 0) variables.push_back(*variable);
    }
    variables.push_back(&prefixSetting[0]);
    variables.push_back(nullptr);
    char builder[] = "winemenubuilder.exe";
    char wait[] = "-w";
    char* arguments[] = {&loader[0], builder, wait, const_cast<char*>(path), nullptr};
    pid_t child;
    if (posix_spawnp(&child, loader.c_str(), &files, nullptr, arguments, variables.data()) == 0) {
        waitBriefly(child);
    }
    posix_spawn_file_actions_destroy(&files);
}
