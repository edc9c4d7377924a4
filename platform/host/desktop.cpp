// The Linux desktop's view of the shortcuts the host build places: in a real
// Wine prefix, Wine's menu builder makes a desktop entry of each, as Wine's
// shell does for a shortcut a program saves through it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/descriptors.h"
#include "platform/host/prefix.h"
#include "platform/platform.h"

extern char** environ;

// How long the menu builders of one offer are waited for, together: each
// takes well under a second.
static const int kMenuBuilderWaitMs = 5000;

// The builders started for the shortcuts placed since the last wait, each
// the leader of a process group of its own, which holds whatever it starts.
static pid_t menuBuilders[kMenuBuildersPerOffer];
static int menuBuilderCount;

// The Wine loader that runs the prefix's menu builder, as an absolute path;
// empty when the prefix is not a real one, no loader was found, or the
// builder would write outside the user's own home, and then no builder
// runs. Set once, at start (hostFindWineLoader).
static std::string wineLoader;

// The builder, by its full Windows path: Wine looks for a bare program name
// in the working folder first, which would run a winemenubuilder.exe the
// package or a download put there.
static const char kMenuBuilder[] = "C:\\windows\\system32\\winemenubuilder.exe";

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

// Whether what stands at path, if anything, is the user's own, the link
// there too: the builder writes its entries, icons and menu files under
// HOME and the XDG folders, following the links it finds. Run by root with
// another user's HOME (as sudo -E leaves it), it would write into her home
// and wherever her links lead.
static bool isOwnFolderOrMissing(const std::string& path) {
    struct stat link, info;
    if (lstat(path.c_str(), &link) != 0) return true;
    return link.st_uid == geteuid() && stat(path.c_str(), &info) == 0 &&
           info.st_uid == geteuid();
}

// HOME, and the folders under which the builder writes, by the XDG rules:
// XDG_DATA_HOME (else ~/.local/share) and XDG_CONFIG_HOME (else ~/.config).
static bool builderWritesOnlyOwnFolders() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return false;
    struct stat info;
    if (stat(home, &info) != 0 || !isOwnFolderOrMissing(home)) return false;
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string dataFolder =
        data != nullptr && data[0] == '/' ? data : std::string(home) + "/.local/share";
    std::string configFolder =
        config != nullptr && config[0] == '/' ? config : std::string(home) + "/.config";
    return isOwnFolderOrMissing(dataFolder) && isOwnFolderOrMissing(configFolder);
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
            std::fprintf(stderr, "veltrane-setup: %s names '%s', which passes through another "
                                 "user's folder or link: %s\n", name.c_str(), part.c_str(),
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
static std::vector<std::string> builderVariables;

static void findBuilderEnvironment() {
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
    if (!builderWritesOnlyOwnFolders()) return;
    findBuilderEnvironment();
    if (!isFolder(windows + "/syswow64")) {
        wineLoader = findOnPath("wine");
    } else if (isExecutableFile("/usr/lib/wine/wine64")) {
        wineLoader = "/usr/lib/wine/wine64";
    } else {
        wineLoader = findOnPath("wine64");
    }
}

// Whether the builder has ended, leaving it unreaped, so that its process
// id, and the group's, stays taken until the group has been ended.
static bool hasEnded(pid_t builder) {
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(builder), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid != 0;
}

// Waits up to the bound for every builder started, then ends the process
// group of each, with whatever it started that is still running (a builder
// past the bound; the desktop process a builder's Wine started), and
// collects it: nothing of theirs outlives the offer. Wine's own server and
// services are not in those groups, and end by themselves.
void platformShortcutsAnnounced() {
    const timespec pause = {0, 10 * 1000 * 1000};
    for (int waited = 0; waited < kMenuBuilderWaitMs; waited += 10) {
        int running = 0;
        for (int i = 0; i < menuBuilderCount; ++i) running += hasEnded(menuBuilders[i]) ? 0 : 1;
        if (running == 0) break;
        nanosleep(&pause, nullptr);
    }
    for (int i = 0; i < menuBuilderCount; ++i) {
        kill(-menuBuilders[i], SIGKILL);
        waitpid(menuBuilders[i], nullptr, 0);
    }
    menuBuilderCount = 0;
}

// The builder starts in the prefix's system folder, reached as every folder
// of the drive is, never in the installer's working folder: a shortcut
// folder, or the folder the player started from.
void platformShortcutPlaced(const char* path) {
    if (wineLoader.empty() || menuBuilderCount == kMenuBuildersPerOffer) return;
    // Wine opens the prefix again by its path: it must still lead to the
    // folder checked and opened at the start.
    if (!prefixStillLeadsToOpened()) {
        std::fprintf(stderr, "veltrane-setup: the Wine prefix '%s' no longer leads to the folder "
                             "the installer opened: Wine's menu builder is not started for %s\n",
                     hostPrefixFolder().c_str(), path);
        return;
    }
    int systemFolder = openDriveFolder(hostDriveFolder() + "/windows/system32");
    if (systemFolder < 0) return;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The builder's own output would break into the terminal dialogue.
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        posix_spawn_file_actions_addopen(&files, descriptor, "/dev/null",
                                         descriptor == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawn_file_actions_addfchdir_np(&files, systemFolder);
    // A process group of its own, so that what the loader starts can be
    // ended with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<std::string> settings = builderVariables;  // a copy: the pointers are mutable
    std::vector<char*> variables;
    for (std::string& setting : settings) variables.push_back(&setting[0]);
    variables.push_back(nullptr);
    // Wine reads its arguments as UTF-8; the path is the installer's, in
    // 1252. No -w: with it, a builder that cannot extract the target's icon
    // waits for its parent to end before it makes the entry.
    std::string windowsPath = utf8From1252(path, std::strlen(path));
    std::string loader = wineLoader;
    std::string builder = kMenuBuilder;
    char* arguments[] = {&loader[0], &builder[0], &windowsPath[0], nullptr};
    pid_t child;
    if (posix_spawn(&child, loader.c_str(), &files, &attributes, arguments, variables.data()) ==
        0) {
        menuBuilders[menuBuilderCount++] = child;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    close(systemFolder);
}
