// The Linux host's start: the installer runs as the whole program.
#include <csignal>
#include <cstdio>

#include "platform/platform.h"

// The command line is accepted and ignored, as on Windows. A closed output
// (a reader that went away) makes writes fail instead of ending the
// process: the dialogue goes on unseen, and the exit status stays 0.
int main() {
    std::signal(SIGPIPE, SIG_IGN);
    int status = runInstaller();
    std::fflush(stdout);
    return status;
}
