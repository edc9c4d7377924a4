// The Windows platform: message boxes, the current directory, the C
// runtime's streams and the GUI entry point.
#include <windows.h>
#include <shlobj.h>

#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

bool platformAskYesNo(const char* text, const char* caption) {
    return MessageBoxA(nullptr, text, caption, MB_YESNO | MB_ICONQUESTION) == IDYES;
}

// A failure to show the box is not detected: there is no one to tell.
void platformShowMessage(const char* text, const char* caption) {
    MessageBoxA(nullptr, text, caption, MB_OK);
}

bool platformEnterDirectory(const char* path) { return SetCurrentDirectoryA(path) != 0; }

bool platformCreateDirectory(const char* path) { return CreateDirectoryA(path, nullptr) != 0; }

// SHGFP_TYPE_CURRENT gives where the folder is now, after any redirection
// of the profile; without CSIDL_FLAG_CREATE the shell creates nothing and
// fails for a folder that does not exist, so a failure means "none".
bool platformSharedFolder(SharedFolder which, char (&folder)[kSystemPathSize]) {
    static_assert(kSystemPathSize >= MAX_PATH, "the shell writes up to MAX_PATH bytes");
    int csidl = which == SharedFolder::programs ? CSIDL_COMMON_PROGRAMS
                                                : CSIDL_COMMON_DESKTOPDIRECTORY;
    if (SHGetFolderPathA(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK) {
        folder[0] = 0;
    }
    folder[kSystemPathSize - 1] = 0;
    return folder[0] != 0;
}

FILE* platformOpenFile(const char* path, const char* mode) { return std::fopen(path, mode); }

// msvcrt's ftell gives a long, 32 bits here, and under Wine only the low 32
// bits of the position: a file of 4.5 GiB would measure 512 MiB. The
// descriptor's 64-bit length has no such limit.
int64_t platformFileLength(FILE* file) { return _filelengthi64(_fileno(file)); }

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

// exit, not ExitProcess, so that the C runtime flushes and closes its streams.
void platformExit(int status) { std::exit(status); }

// The four arguments are the platform's and are ignored: the installer takes
// no command line and shows no window of its own.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return runInstaller(); }
