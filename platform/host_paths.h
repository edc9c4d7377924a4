// Between the host's path mapping (host_paths.cpp) and the operations on
// the mapped paths (host_files.cpp, host_desktop.cpp): not for the rest of
// the program, which sees only platform.h, nor for tests (host.h).
#pragma once

#include <string>

// The Wine prefix the host build installs into: $WINEPREFIX, or ~/.wine
// when it is unset or empty, made absolute once, at the first call.
const std::string& hostPrefixFolder();

// Its drive c:, the folder drive_c in it, to which "c:" maps.
const std::string& hostDriveFolder();

// Maps a Windows path for an operation about to be done on it; the result
// is a buffer the next call reuses. What the operation then creates is
// recorded with rememberCreated.
const std::string& mapForOperation(const char* windowsPath);

// Records the name the operation on the last mapped path has just created,
// so that later lookups in its folder see it without reading the folder
// again; a folder it created starts out known and empty.
void rememberCreated(bool isFolder);
