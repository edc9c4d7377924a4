// The process end for the fuzz targets: instead of leaving the process,
// platformExit jumps back into the harness that started the install
// (hostHandleExit).
#pragma once

#include <csetjmp>

extern std::jmp_buf fuzzExitJump;
extern int fuzzExitStatus;
