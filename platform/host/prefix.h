// The Wine prefix the host build installs into (prefix.cpp), for the path
// mapping, the descriptors and the menu builders.
#pragma once

#include <string>

// The Wine prefix the host build installs into: $WINEPREFIX, or ~/.wine
// when it is unset or empty, made absolute once, at the first call.
const std::string& hostPrefixFolder();

// Its drive c:, the folder drive_c in it, to which "c:" maps.
const std::string& hostDriveFolder();

// Forgets the prefix, so that the next call reads the environment again
// (hostForgetFolders).
void forgetPrefixFolder();
