// The process end for the unit tests, which bring their own main.
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

void platformExit(int status) {
    std::fflush(stdout);
    std::exit(status);
}

// A box waits for Enter when standard input is a terminal; the unit tests
// never should, so they read from /dev/null whatever they were started with.
static const bool stdinDetached = std::freopen("/dev/null", "r", stdin) != nullptr;
