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

#include "platform/host/desktop.h"
#include "platform/host/host.h"
#include "platform/host/descriptors.h"
#include "platform/host/prefix.h"
#include "platform/platform.h"

// How long the menu builders of one offer are waited for, together. Each
// takes a fraction of a second when it joins a prefix's running session,
// but one started in the seconds after `wineboot -i` returns, while that
// session winds down, finds the desktop process going, starts one of its
// own that cannot reach Wine's RPC service yet, and goes on only when Wine
// has waited 10 s for that desktop: 10.2 to 11.8 s a builder, measured
// here on two busy cores. A builder ended at the bound leaves no entry, so
// the bound is well past that wait; only a builder that never ends meets it.
static const int kMenuBuilderWaitMs = 30000;

// The builders started for the shortcuts placed since the last wait, each
// the leader of a process group of its own, which holds whatever it starts.
static pid_t menuBuilders[kMenuBuildersPerOffer];
static int menuBuilderCount;

// The Wine loader that runs the prefix's menu builder, as an absolute path,
// and opened (openLoader): each builder is started from the descriptor.
// Empty and -1 when the prefix is not a real one, no loader was taken, or
// the builder would write outside the user's own home, and then no builder
// runs. Set once, at start (hostFindWineLoader).
static std::string wineLoader;
static int wineLoaderFile = -1;

// The builder, by its full Windows path: Wine looks for a bare program name
// in the working folder first, which would run a winemenubuilder.exe the
// package or a download put there.
static const char kMenuBuilder[] = "C:\\windows\\system32\\winemenubuilder.exe";

// A real prefix is told by what wineboot makes at once, long before the
// wine server it leaves running writes the registry files: the menu builder
// itself, in drive_c/windows/system32. A scratch drive laid out by hand has
// no such file, and no desktop reads it. Its architecture is told the same
// way: a 64-bit prefix has drive_c/windows/syswow64, and runs its 64-bit
// menu builder only under the 64-bit loader (Debian keeps it off PATH, in
// /usr/lib/wine). Nothing is read: the loader is opened O_PATH only, so
// nothing here can wait. Either loader is taken only as openLoader allows.
void hostFindWineLoader() {
    static const char kDebianLoader64[] = "/usr/lib/wine/wine64";
    const std::string windows = hostDriveFolder() + "/windows";
    wineLoader.clear();
    closeIfOpen(&wineLoaderFile);
    if (!isRegularFile(windows + "/system32/winemenubuilder.exe")) return;
    if (!builderFoldersAreSafe(false)) return;
    findBuilderEnvironment();
    if (!isFolder(windows + "/syswow64")) {
        wineLoaderFile = findLoaderOnPath("wine", &wineLoader);
        return;
    }
    if (isExecutableFile(kDebianLoader64)) wineLoaderFile = openLoader(kDebianLoader64);
    if (wineLoaderFile >= 0) {
        wineLoader = kDebianLoader64;
    } else {
        wineLoaderFile = findLoaderOnPath("wine64", &wineLoader);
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

// Starts the prefix's menu builder with one argument (a shortcut's path, in
// UTF-8, or -r), in a process group of its own, for the next wait to
// collect. The builder starts in the prefix's system folder, reached as
// every folder of the drive is, never in the program's working folder: a
// shortcut folder, or the folder the player started from. Right before it
// starts, the prefix must still lead to the folder opened at the start, and
// the folders it writes under must still be the user's own, their missing
// parts made first by this process (builderFoldersAreSafe). The loader
// runs from the descriptor opened at the start, through /proc/self/fd: a
// file put at its path since then is not what starts. That descriptor is
// left open across the exec, so that the interpreter of a loader that is a
// script (Debian's wine) can read it by the same name.
static void startBuilder(const std::string& argument, const char* what) {
    if (wineLoader.empty() || menuBuilderCount == kMenuBuildersPerOffer) return;
    if (!prefixStillLeadsToOpened()) {
        std::fprintf(stderr, "%s: the Wine prefix '%s' no longer leads to the folder the %s "
                             "opened: Wine's menu builder is not started for %s\n",
                     program_invocation_short_name, hostPrefixFolder().c_str(), programNoun, what);
        return;
    }
    if (!builderFoldersAreSafe(true)) return;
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
    posix_spawn_file_actions_adddup2(&files, wineLoaderFile, wineLoaderFile);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<std::string> settings = builderVariables;  // a copy: the pointers are mutable
    std::vector<char*> variables;
    for (std::string& setting : settings) variables.push_back(&setting[0]);
    variables.push_back(nullptr);
    std::string loader = wineLoader;
    std::string builder = kMenuBuilder;
    std::string given = argument;
    char* arguments[] = {&loader[0], &builder[0], &given[0], nullptr};
    const std::string opened = "/proc/self/fd/" + std::to_string(wineLoaderFile);
    pid_t child;
    if (posix_spawn(&child, opened.c_str(), &files, &attributes, arguments, variables.data()) ==
        0) {
        menuBuilders[menuBuilderCount++] = child;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    close(systemFolder);
}

// Wine reads its arguments as UTF-8; the path is the installer's, in 1252.
// No -w: with it, a builder that cannot extract the target's icon waits for
// its parent to end before it makes the entry.
void platformShortcutPlaced(const char* path) {
    startBuilder(utf8From1252(path, std::strlen(path)), path);
}

// Removes the empty folder `name` from the folder at `way`, or the file
// `name` there, by descriptor from the folder reached by the rule; a link
// in its place is never followed, and a folder that holds anything stays.
// Whether nothing of that name is left there.
static bool removeByRule(const std::string& way, const std::string& name, bool folder) {
    int links = kMostLinks;
    int parent = walkFromRoot(way, &links);
    if (parent < 0) return errno == ENOENT;
    struct stat info = {};
    bool there = fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    bool gone = !there && errno == ENOENT;
    if (there && (folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode))) {
        gone = unlinkat(parent, name.c_str(), folder ? AT_REMOVEDIR : 0) == 0;
    }
    close(parent);
    return gone;
}

// The builder's -r drops the entries and menu files of shortcuts that are
// gone, but leaves the game's menu folder in the data folder's
// applications/wine/Programs and the .directory file that names it in
// desktop-directories: they go here, the folder only when empty, the
// .directory only once the folder is gone.
void platformShortcutsRemoved(const char* menuFolder) {
    if (wineLoader.empty()) return;
    startBuilder("-r", "the removed shortcuts");
    platformShortcutsAnnounced();
    std::vector<BuilderFolder> folders = builderFolders();
    if (folders.size() < 2) return;
    const std::string& data = folders[1].path;
    std::string name = utf8From1252(menuFolder, std::strlen(menuFolder));
    if (removeByRule(data + "/applications/wine/Programs", name, true)) {
        removeByRule(data + "/desktop-directories", "wine-Programs-" + name + ".directory", false);
    }
}
