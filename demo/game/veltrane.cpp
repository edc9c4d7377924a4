// The demo game: a stand-in for Veltrane itself, so that the demo's shortcuts
// start a real program with the game's icon. Its window, titled "Veltrane",
// shows the folder it was started in and the command line it was given,
// which is what a shortcut decides; a key, a click or a minute closes it.
#include <windows.h>

static const UINT_PTR kCloseTimer = 1;
static const UINT kCloseAfterMs = 60 * 1000;

static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam,
                                        LPARAM lParam) {
    switch (message) {
    case WM_KEYDOWN:
    case WM_LBUTTONDOWN:
    case WM_TIMER:
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR arguments, int show) {
    char folder[MAX_PATH] = "";
    GetCurrentDirectoryA(MAX_PATH, folder);
    // wsprintfA writes at most 1024 characters and the terminator, so a
    // longer command line is cut.
    char text[1025];
    wsprintfA(text, "Working folder: %s\r\nArguments: %.900s", folder, arguments);

    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconA(instance, "VELTRANE");
    windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = "VeltraneDemoGame";
    if (!RegisterClassA(&windowClass)) return 1;
    HWND window = CreateWindowExA(0, windowClass.lpszClassName, "Veltrane",
                                  WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 480, 160,
                                  nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return 1;
    // The text as a static control: it draws itself, and Wine's relay trace
    // of CreateWindowExA shows it to the tests.
    CreateWindowExA(0, "STATIC", text, WS_CHILD | WS_VISIBLE | SS_NOPREFIX, 12, 12, 440, 80,
                    window, nullptr, instance, nullptr);
    SetTimer(window, kCloseTimer, kCloseAfterMs, nullptr);
    ShowWindow(window, show);
    UpdateWindow(window);

    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return 0;
}
