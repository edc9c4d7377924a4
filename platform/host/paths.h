// The host's path mapping (paths.cpp), for the operations on the mapped
// paths (files.cpp, desktop.cpp): not for the rest of the program, which
// sees only platform.h, nor for tests (host.h).
#pragma once

#include <string>

// Maps a Windows path for an operation about to be done on it; the result
// is a buffer the next call reuses. What the operation then creates is
// recorded with rememberCreated.
const std::string& mapForOperation(const char* windowsPath);

// Records the name the operation on the last mapped path has just created,
// so that later lookups in its folder see it without reading the folder
// again; a folder it created starts out known and empty.
void rememberCreated(bool isFolder);

// Records that the operation on the last mapped path has just removed what
// stood there: its name leaves its folder's table, and a folder removed is
// forgotten with everything known below it, names and descriptors, so that
// a later lookup or operation never starts from what is gone.
void rememberRemoved(bool isFolder);
