/* The whole text of an open message box, which Wine's relay trace cuts
   after about 300 bytes: box_text CAPTION OUT writes the text of the
   visible top-level window titled CAPTION (its static control with the
   longest text; the icon's has none) to the file OUT in UTF-8, and exits
   0; 1 when there is no such window. */
#include <windows.h>
#include <stdio.h>

static WCHAR best[8192];

static BOOL CALLBACK each_child(HWND child, LPARAM unused) {
    WCHAR class_name[16];
    WCHAR text[8192];
    (void)unused;
    if (GetClassNameW(child, class_name, 16) == 0 || lstrcmpiW(class_name, L"Static") != 0)
        return TRUE;
    if (GetWindowTextW(child, text, 8192) > lstrlenW(best)) lstrcpyW(best, text);
    return TRUE;
}

int main(int argc, char** argv) {
    static char utf8[4 * 8192];
    HWND box;
    FILE* out;
    if (argc != 3) return 2;
    box = FindWindowA(NULL, argv[1]);
    if (box == NULL || !IsWindowVisible(box)) return 1;
    EnumChildWindows(box, each_child, 0);
    WideCharToMultiByte(CP_UTF8, 0, best, -1, utf8, sizeof utf8, NULL, NULL);
    out = fopen(argv[2], "wb");
    if (out == NULL) return 2;
    fputs(utf8, out);
    fclose(out);
    return 0;
}
