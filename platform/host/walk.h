// The host's walk by the user-or-root rule (walk.cpp): for the drive's
// descriptors and the desktop's folders, not for the path mapping or the
// rest of the program.
#pragma once

#include <sys/stat.h>

#include <string>

// A folder or link on the way is entered or followed only when it is the
// user's or root's; the last one refused that way is told by refusedStep.
struct StepRefusal {
    std::string path;  // the host path of the step, as the user names it
    unsigned owner = 0;
    bool refused = false;
};
const StepRefusal& refusedStep();
StepRefusal& lastStepRefusal();

// How many links one walk follows at most, as the kernel's own limit.
constexpr int kMostLinks = 40;

// Whether a step may be taken: it is the user's or root's.
bool isOwnedSafely(const struct stat& info);

void closeIfOpen(int* descriptor);

// Opens one component as O_PATH, never following a link in it (a link
// comes back as a descriptor of the link itself).
int openComponent(int folder, const char* name);

// Enters the component `name` of `folder` as a folder, by the rule, a link
// of the user's or root's followed; `shown` names it in a refusal. A new
// O_PATH descriptor, or -1 with errno set.
int enterStep(int folder, const char* name, const std::string& shown, int* links);

// Walks an absolute path from / by the rule; a refusal names the path up
// to the step refused. A new O_PATH descriptor of the folder, or -1.
int walkFromRoot(const std::string& path, int* links);

// An absolute path as walkFromRoot names its steps.
std::string wayShown(const std::string& path);

// Walks an absolute path from / by the rule as far as it exists: the
// deepest folder reached, as a new O_PATH descriptor, with what is missing
// below it in *missing (empty when the whole path is there); -1 for a
// refused step, or a step that is there and is no folder.
int walkAsFarAsExists(const std::string& path, std::string* missing);

// Whether an absolute path, walked from / as far as it exists, passes only
// through folders and links that are the user's or root's, its last
// component included; a missing part is no refusal.
bool wayPassesRule(const std::string& path);

// Opens what an absolute path names, as O_PATH: every folder and link on
// the way by the rule, and its last component too, itself the user's or
// root's and a link there followed by the rule (with ownLinks, only a link
// of the user's own, root's not enough). Whatever it leads to comes back,
// for the caller to tell its kind; -1 for a refused step (noted for
// refusedStep) or a missing one.
int openLastByRule(const std::string& path, bool ownLinks);

// Opens name in folder with flags (which hold O_NOFOLLOW, and O_CREAT for
// writing), following a link there by the rule; `shown` names it in a
// refusal. A relative path (AT_FDCWD) is opened as it stands, links
// followed.
int openFinal(int folder, const std::string& name, int flags, const std::string& shown);
