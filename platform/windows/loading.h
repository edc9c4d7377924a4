// The system's libraries, loaded from the system folder only
// (loading.cpp), and the functions found in them, for the rest of the
// Windows platform.
#pragma once

#include <windows.h>
#include <shlobj.h>

// GetProcAddress gives a generic function pointer; the cast through void*
// says that the real type is known here.
template <typename Function>
Function findFunction(HMODULE library, const char* name) {
    if (library == nullptr) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// The full path of a file in the system folder, into path; false when it
// does not fit.
bool systemFilePath(char (&path)[MAX_PATH], const char* name);

// Loads a library from the system folder, by the search loadLibrariesSafely
// set up; nullptr when it is not there.
HMODULE loadSystemLibrary(const char* name);

// Restricts the search for libraries to the system folder, then loads USER32
// and SHELL32 and the libraries they load on their own, and finds the two
// functions below; false when either is missing. The first thing the
// program does.
bool loadLibrariesSafely();

// MessageBoxA and SHGetFolderPathA, once loadLibrariesSafely has found them.
extern decltype(&MessageBoxA) systemMessageBox;
extern decltype(&SHGetFolderPathA) systemFolderPath;
