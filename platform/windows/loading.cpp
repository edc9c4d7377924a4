// The Windows platform's loading of the system's libraries: from the system
// folder only, never from the folder the program was started from.
#include "platform/windows/loading.h"

#include <cstring>

// The program runs elevated, often from a Downloads folder that holds
// whatever else was downloaded. Windows looks for a DLL that is not one of
// its KnownDLLs in the program's own folder first, so any library loaded the
// usual way could be a planted copy. Hence the program imports only KERNEL32
// and msvcrt, which are KnownDLLs, restricts the search to the system folder
// before anything else is loaded, and only then loads USER32 and SHELL32
// (whose own imports, such as version, follow the same restricted search)
// with the libraries they load by name, and finds the functions it calls
// by name.
// The types come from the declarations; nothing is imported by naming them.
decltype(&MessageBoxA) systemMessageBox;
decltype(&SHGetFolderPathA) systemFolderPath;
// Whether SetDefaultDllDirectories took effect, for libraries loaded later.
static bool searchRestricted;

// The full path of a file in the system folder, into path; false when it
// does not fit.
bool systemFilePath(char (&path)[MAX_PATH], const char* name) {
    UINT length = GetSystemDirectoryA(path, MAX_PATH);
    if (length == 0 || length + 1 + std::strlen(name) >= MAX_PATH) return false;
    path[length] = '\\';
    std::strcpy(path + length + 1, name);
    return true;
}

// SetDefaultDllDirectories is in Windows 8 and later, and in Vista and 7
// with update KB2533623. Without it, the library is loaded by its full path
// in the system folder, and LOAD_WITH_ALTERED_SEARCH_PATH makes the search
// for its own imports start in the folder it was loaded from, the system
// folder, instead of the program's; SetDllDirectoryA("") takes the working
// folder out of the search as well.
static HMODULE loadFromSystemFolder(const char* name, bool restricted) {
    if (restricted) return LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    char path[MAX_PATH];
    return systemFilePath(path, name)
               ? LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)
               : nullptr;
}

HMODULE loadSystemLibrary(const char* name) { return loadFromSystemFolder(name, searchRestricted); }

// The libraries that the system's own libraries load by name, on their
// own: imm32, which USER32 loads as it starts; under Wine the display
// driver winex11.drv, which USER32 loads the first time it asks the display
// anything (uxtheme's start does), so it comes first; uxtheme, which draws
// the themed box when the first one is shown, and the msimg32 it loads
// then; ole32, combase and rpcrt4, which imm32 loads then. Found with
// WINEDEBUG=+loaddll over a whole install and over a failure, in 32- and
// 64-bit prefixes. Such a load is searched from the program's folder
// first: under Wine whatever the default directories say, and on Windows
// without them. So each is loaded here from the system folder beforehand,
// imm32 before USER32, and the load by name finds it already in memory. One
// that is not there (combase before Windows 8) is not loaded by anything
// later either, and is passed over.
static const char* const librariesBeforeUser32[] = {"imm32.dll"};
static const char* const librariesLoadedLater[] = {
    "winex11.drv", "uxtheme.dll", "msimg32.dll", "ole32.dll", "combase.dll", "rpcrt4.dll",
};

// True when both libraries and their functions were found.
bool loadLibrariesSafely() {
    auto setDirectories = findFunction<decltype(&SetDefaultDllDirectories)>(
        GetModuleHandleA("kernel32.dll"), "SetDefaultDllDirectories");
    searchRestricted = setDirectories != nullptr &&
                       setDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0;
    if (!searchRestricted) SetDllDirectoryA("");
    for (const char* library : librariesBeforeUser32) loadSystemLibrary(library);
    systemMessageBox = findFunction<decltype(systemMessageBox)>(loadSystemLibrary("user32.dll"),
                                                                "MessageBoxA");
    systemFolderPath = findFunction<decltype(systemFolderPath)>(
        loadSystemLibrary("shell32.dll"), "SHGetFolderPathA");
    for (const char* library : librariesLoadedLater) loadSystemLibrary(library);
    return systemMessageBox != nullptr && systemFolderPath != nullptr;
}
