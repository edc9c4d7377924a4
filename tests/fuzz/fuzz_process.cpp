#include "tests/fuzz/fuzz_process.h"

#include <cstdio>

#include "platform/platform.h"

std::jmp_buf fuzzExitJump;
int fuzzExitStatus = -1;

// The installer's code between the harness's setjmp and here holds no
// objects with destructors, so the jump skips nothing that needs running.
void platformExit(int status) {
    std::fflush(stdout);
    fuzzExitStatus = status;
    std::longjmp(fuzzExitJump, 1);
}
