// The Linux host's start of either program, the installer or the
// uninstaller: it runs as the whole program, in the Wine prefix the
// environment names.
#include <csignal>
#include <cstdio>
#include <string>

#include "platform/host/host.h"
#include "platform/host/descriptors.h"
#include "platform/host/prefix.h"
#include "platform/platform.h"

// Whether the way to each folder the program may write into or remove
// from, the game's own start-menu folder among them, as far as it
// exists, passes only through the user's or root's folders and links.
static bool targetFoldersAreReachable() {
    for (const char* const* folder = programFolders; *folder != nullptr; ++folder) {
        if (!folderIsReachable(hostPath(*folder))) return false;
    }
    for (SharedFolder which : {SharedFolder::programs, SharedFolder::desktop}) {
        char folder[kSystemPathSize];
        if (!platformSharedFolder(which, folder)) continue;
        std::string menu = std::string(folder) + "\\" + startMenuSubfolder;
        if (!folderIsReachable(hostPath(folder))) return false;
        if (which == SharedFolder::programs && !folderIsReachable(hostPath(menu.c_str()))) {
            return false;
        }
    }
    return true;
}

// A prefix is there when its drive c: is: a folder with no drive_c is no
// prefix (wineboot has not made one), and every path the installer writes
// would fail, naming a Windows folder that says nothing of the Linux one.
// A prefix that is not this user's is refused, as Wine refuses it. So is a
// prefix in which the way to drive_c, or to a folder the installer writes
// into, passes through another user's folder or link: run by root, the
// installer would otherwise write wherever they lead. The prefix is opened
// here once, and every later write starts from that descriptor, so that
// moving the prefix or a folder in it after this check changes nothing.
// Either way the first box names the Linux folder and the cure.
static bool prefixIsUsable() {
    const std::string& prefix = hostPrefixFolder();
    std::string text;
    PrefixState state = openPrefix();
    if (state == PrefixState::usable && !targetFoldersAreReachable()) state = PrefixState::unsafe;
    switch (state) {
    case PrefixState::usable:
        return true;
    case PrefixState::notOwned:
        text = "the Wine prefix '" + prefix + "' is not owned by you: run the " +
               programNoun + " as its owner, or name another prefix in WINEPREFIX";
        break;
    case PrefixState::unsafe:
        text = "'" + refusedStep().path + "' belongs to another user (uid " +
               std::to_string(refusedStep().owner) + "): the " + programNoun + " enters no folder and "
               "follows no link of another user's; run it as that user, or name another "
               "prefix in WINEPREFIX";
        break;
    case PrefixState::noDrive:
        text = "no Wine prefix in '" + prefix + "' (it has no drive_c): make one with "
               "'wineboot -i', or name another in WINEPREFIX";
        break;
    }
    platformShowMessage(text.c_str(), programCaption);
    return false;
}

// The command line is accepted and ignored, as on Windows. A closed output
// (a reader that went away) makes writes fail instead of ending the
// process: the dialogue goes on unseen, and the exit status stays 0.
int main() {
    std::signal(SIGPIPE, SIG_IGN);
    int status = 0;
    if (prefixIsUsable()) {
        hostFindWineLoader();
        status = runProgram();
    }
    std::fflush(stdout);
    return status;
}
