/* Opens the file named by its argument to write, sharing everything, and
 * closes it again: exits 0 when the open succeeded, else with the system's
 * error (32, ERROR_SHARING_VIOLATION, when another program holds the file
 * with no write sharing). */
#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    HANDLE file = CreateFileA(argv[1], GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return (int)GetLastError();
    CloseHandle(file);
    return 0;
}
