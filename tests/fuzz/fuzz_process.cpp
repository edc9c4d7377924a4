#include "tests/fuzz/fuzz_process.h"

#include "platform/host/host.h"

std::jmp_buf fuzzExitJump;
int fuzzExitStatus = -1;

// The installer's code between the harness's setjmp and here holds no
// objects with destructors, so the jump skips nothing that needs running.
static void jumpBackToTheHarness(int status) {
    fuzzExitStatus = status;
    std::longjmp(fuzzExitJump, 1);
}

// Installed before the first input is run.
[[maybe_unused]] static const bool exitHandled = (hostHandleExit(jumpBackToTheHarness), true);
