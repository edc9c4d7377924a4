// Linux host side of the platform layer: what tests and tools may use beyond
// the common interface of platform.h.
#pragma once

#include <string>

// The host path that a Windows path names: "c:" is the folder drive_c of the
// Wine-style prefix in $WINEPREFIX (or ~/.wine), backslashes become slashes,
// relative paths stay relative, and an existing component whose name differs
// only in letter case is used in place of a missing exact one.
std::string hostPath(const char* windowsPath);

// Forgets what the platform layer remembers of folder contents. Only needed
// by a caller that changes the drive behind the installer's back, as a test
// harness that runs several installs in one process does.
void hostForgetFolders();
