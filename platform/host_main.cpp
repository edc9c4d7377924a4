// The Linux host's start: the installer runs as the whole program, in the
// Wine prefix the environment names.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "platform/host.h"
#include "platform/host_paths.h"
#include "platform/platform.h"

// A prefix is there when its drive c: is: a folder with no drive_c is no
// prefix (wineboot has not made one), and every path the installer writes
// would fail, naming a Windows folder that says nothing of the Linux one.
// A prefix that is not this user's is refused, as Wine refuses it: run by
// root, the installer would otherwise write wherever the other user's links
// in it point. Either way the first box names the Linux folder and the cure.
static bool prefixIsUsable() {
    const std::string& prefix = hostPrefixFolder();
    struct stat info;
    std::string text;
    if (stat(prefix.c_str(), &info) == 0 && info.st_uid != geteuid()) {
        text = "the Wine prefix '" + prefix + "' is not owned by you: run the installer "
               "as its owner, or name another prefix in WINEPREFIX";
    } else if (stat(hostDriveFolder().c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return true;
    } else {
        text = "no Wine prefix in '" + prefix + "' (it has no drive_c): make one with "
               "'wineboot -i', or name another in WINEPREFIX";
    }
    platformShowMessage(text.c_str(), installerCaption);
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
        status = runInstaller();
    }
    std::fflush(stdout);
    return status;
}
