// The host's descriptors (descriptors.cpp): the prefix opened once, and
// every folder and file of the drive reached from it by the user-or-root
// rule; for the path mapping and the operations on the drive, not for the
// rest of the program.
#pragma once

#include <string>

#include "platform/host/walk.h"

// Opens the prefix and its drive once, the prefix walked to from / by the
// rule; later calls give the same answer without opening anything.
// notOwned: the prefix is another user's; unsafe: the way to the prefix or
// on to drive_c is not (refusedStep tells which step); noDrive: there is no
// folder drive_c in it.
enum class PrefixState { usable, notOwned, unsafe, noDrive };
PrefixState openPrefix();

// Whether the prefix's path, walked again from / by the rule, still leads
// to the folder openPrefix opened (the same device and inode): what a
// program handed the path, as Wine is, would open.
bool prefixStillLeadsToOpened();

// Where an operation on a mapped path acts: the descriptor of the folder
// that holds its last component, which stays the layer's (AT_FDCWD for a
// relative path, -1 when the folder cannot be reached), and that
// component's name there (the whole path, for a relative one).
struct Place {
    int folder;
    std::string name;
};
Place placeOf(const std::string& hostPath);

// The folder at a mapped path, walked to by the rule, as a new O_PATH
// descriptor for the caller to close; -1 when it cannot be reached.
int openDriveFolder(const std::string& hostPath);

// Whether every existing step of the folder at a mapped path may be taken:
// false only for a refused step, not for a missing folder.
bool folderIsReachable(const std::string& hostPath);

// Where a removal acts: as placeOf, but only the first `ruleSteps` folders
// below drive_c are walked by the rule (a link of the user's or root's
// followed, as on the way to the install folder); each folder below them
// is entered only when it is a folder itself, a link there never followed,
// whoever's it is. -1, with errno, when the folder cannot be reached.
Place strictPlaceOf(const std::string& hostPath, int ruleSteps);

// Forgets the folder removed at a mapped path and every folder below it,
// so that no later operation starts from the descriptor of a removed
// folder (a new one of the same name is another folder).
void forgetDriveFolder(const std::string& hostPath);

// Closes every descriptor and forgets the prefix (hostForgetFolders).
void forgetDescriptors();
