/* Put in a prefix's system32 in place of Wine's menu builder by the
   executable's builder test: it appends its working folder to
   C:\builder.log, starts a child of its own, and never ends; the child
   (started with --child) never ends either. So the test sees where the
   installer started each builder, and whether anything of theirs outlives
   the installer. */
#include <string.h>
#include <windows.h>

int WINAPI WinMain(HINSTANCE self, HINSTANCE previous, LPSTR command, int show) {
    (void)previous;
    (void)show;
    if (strstr(command, "--child") == NULL) {
        char line[MAX_PATH + 8] = "cwd ";
        DWORD length = GetCurrentDirectoryA(MAX_PATH, line + 4) + 4;
        line[length++] = '\r';
        line[length++] = '\n';
        HANDLE log = CreateFileA("C:\\builder.log", FILE_APPEND_DATA, FILE_SHARE_READ, NULL,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (log != INVALID_HANDLE_VALUE) {
            DWORD written;
            WriteFile(log, line, length, &written, NULL);
            CloseHandle(log);
        }
        char program[MAX_PATH], child[MAX_PATH + 16] = "\"";
        GetModuleFileNameA(self, program, MAX_PATH);
        strcat(child, program);
        strcat(child, "\" --child");
        STARTUPINFOA startup = {sizeof startup};
        PROCESS_INFORMATION process;
        if (CreateProcessA(program, child, NULL, NULL, FALSE, 0, NULL, NULL, &startup,
                           &process)) {
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        }
    }
    Sleep(INFINITE);
    return 0;
}
