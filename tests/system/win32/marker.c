/* Code planted where the installer might run it from: when it runs, it
   appends its own path to C:\planted.log, so a test sees that it ran.
   Built as a DLL (loaded into the installer) or, with MARKER_PROGRAM, as a
   program (started by the installer in place of a system program). */
#include <windows.h>

static void markRun(HMODULE self) {
    char line[MAX_PATH + 2];
    DWORD length = GetModuleFileNameA(self, line, MAX_PATH);
    line[length++] = '\r';
    line[length++] = '\n';
    HANDLE log = CreateFileA("C:\\planted.log", FILE_APPEND_DATA, FILE_SHARE_READ, NULL,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (log != INVALID_HANDLE_VALUE) {
        DWORD written;
        WriteFile(log, line, length, &written, NULL);
        CloseHandle(log);
    }
}

#ifdef MARKER_PROGRAM
int WINAPI WinMain(HINSTANCE self, HINSTANCE previous, LPSTR command, int show) {
    (void)previous;
    (void)command;
    (void)show;
    markRun(self);
    return 0;
}
#else
BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) markRun(self);
    return TRUE;
}
#endif
