// Process start and end on the Linux host.
#include <cstdio>
#include <cstdlib>

#include "installer/installer.h"
#include "platform/platform.h"

// The command line is accepted and ignored, as on Windows.
int main() {
    int status = runInstaller();
    std::fflush(stdout);
    return status;
}

void platformExit(int status) {
    std::fflush(stdout);
    std::exit(status);
}
