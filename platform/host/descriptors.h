// The host's descriptors (descriptors.cpp): the prefix opened once, and
// every folder and file of the drive reached from it by the user-or-root
// rule; for the path mapping and the operations on the drive, not for the
// rest of the program.
#pragma once

#include <string>

// The descriptors behind every operation on the drive (descriptors.cpp).
// A folder or link on the way is entered or followed only when it is the
// user's or root's; the last one refused that way is told by refusedStep.
struct StepRefusal {
    std::string path;  // the host path of the step, as the user names it
    unsigned owner = 0;
    bool refused = false;
};
const StepRefusal& refusedStep();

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

// Whether an absolute path, walked from / as far as it exists, passes only
// through folders and links that are the user's or root's, its last
// component included; a missing part is no refusal.
bool wayPassesRule(const std::string& path);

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

// Opens name in folder with flags (which hold O_NOFOLLOW, and O_CREAT for
// writing), following a link there by the rule; `shown` names it in a
// refusal. A relative path (AT_FDCWD) is opened as it stands, links
// followed.
int openFinal(int folder, const std::string& name, int flags, const std::string& shown);

// Closes every descriptor and forgets the prefix (hostForgetFolders).
void forgetDescriptors();
