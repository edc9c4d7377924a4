// Process start and end on the Linux host.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "installer/installer.h"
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

void platformExit(int status) {
    std::fflush(stdout);
    std::exit(status);
}
