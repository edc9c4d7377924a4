// Handles on what stands at a path itself, and whether it stands where the
// path names it (own_handles.cpp), for the uninstaller's removals and the
// menu's leftovers.
#pragma once

#include <windows.h>

#include <cstddef>

// Room for a path as the system gives it back, `\\?\` and all.
constexpr int kOwnPathSize = 2 * MAX_PATH + 8;

// Opens what stands at path itself (a link or reparse point there is opened,
// never what it leads to) with access and every kind of sharing, folders
// too. The first anchorLength characters of path name a fixed folder, taken
// wherever it leads; *asNamed tells whether what was opened lies where the
// rest of path names it below that folder, no link or reparse point on the
// way or at the end leading elsewhere. INVALID_HANDLE_VALUE, with the
// system's error, when nothing could be opened.
HANDLE openOwnHandle(const WCHAR* path, size_t anchorLength, DWORD access, bool* asNamed);
