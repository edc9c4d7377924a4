/* Whether a Wine prefix can show a window now: exits 0 when a window can be
   made, 1 when it cannot. Wine's user32 takes its display driver from the
   prefix's desktop process; without one it falls back to a driver that
   refuses every window ("no driver could be loaded"), and a message box
   then returns -1 at once. The window is never shown. */
#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command, int show) {
    (void)previous;
    (void)command;
    (void)show;
    HWND window = CreateWindowExA(0, "STATIC", "probe", WS_POPUP, 0, 0, 10, 10, NULL, NULL,
                                  instance, NULL);
    if (window == NULL) return 1;
    DestroyWindow(window);
    return 0;
}
