// The Windows platform's process: formatting, memory, the end of the run,
// and the GUI entry point.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/windows/loading.h"

// msvcrt's own _vsnprintf, rather than the C99 printf that mingw-w64 links
// in for std::vsnprintf (which alone is most of the executable). It neither
// terminates a text that fills the buffer nor says how long it would have
// been, so the last byte is set here, and a cut text is measured.
int platformFormat(char* buffer, size_t size, const char* format, va_list arguments) {
    if (size == 0) return 0;
    int length = _vsnprintf(buffer, size - 1, format, arguments);
    buffer[size - 1] = 0;
    if (length < 0) length = static_cast<int>(std::strlen(buffer));
    return length;
}

void* platformAllocate(size_t size) { return std::malloc(size); }

void platformRelease(void* block) { std::free(block); }

// The box is all the Windows installer shows, and it writes no log: the
// notes on the candidates go nowhere.
void platformNoteCandidate(const char*, const CandidateNote&) {}

// exit, not ExitProcess, so that the C runtime flushes and closes its streams.
// A run that ends in the middle of an offer (a full disk) first waits for
// the menu builders already started, as a finished offer does: they run in
// the folder the shortcuts went to.
void platformExit(int status) {
    platformShortcutsAnnounced();
    std::exit(status);
}

// The four arguments are the platform's and are ignored: the installer takes
// no command line and shows no window of its own. Without USER32 there is no
// box in which to say that it could not be loaded, so the run ends at once,
// before anything is read or written, with the status of every other end.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (!loadLibrariesSafely()) return 0;
    return runProgram();
}
