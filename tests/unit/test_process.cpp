// What the unit tests need of a process beyond the host platform library.
#include <cstdio>

// A box waits for Enter when standard input is a terminal; the unit tests
// never should, so they read from /dev/null whatever they were started with.
static const bool stdinDetached = std::freopen("/dev/null", "r", stdin) != nullptr;
