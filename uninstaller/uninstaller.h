// The uninstaller's stages, in the order its entry function runs them
// (sequence.cpp), and what they share: the list read once, and what was
// kept.
#pragma once

#include "installer/folders.h"
#include "uninstaller/uninstall_list.h"

// The install's list, read once by loadUninstallList and held until the
// process ends.
extern ListItem* listItems;
extern int listItemCount;

// The list's place: the install folder followed by kUninstallListName.
extern const char uninstallListPath[];

// Reads and checks the whole list, or ends the run with a message naming
// what is wrong with it, before anything is removed.
void loadUninstallList();

// The opening question; true only for an explicit yes.
bool confirmUninstall();

// Each shortcut the install placed, removed from the folder the installer
// chose for its offer when its bytes are the package's, then the game's
// start-menu folder when empty; the desktop is told (platformShortcutsRemoved).
void removeShortcuts();

// Each installed file whose bytes still match the list, then the list, then
// each listed folder that is empty by then, deepest first, and the install
// folder. A link or reparse point where the list names a file or folder is
// removed itself, never followed.
void removeInstalledFiles();

// The last box: where the game was removed from, what was kept and why, and
// what goes only when the system next starts.
void reportRemoval();

// What the uninstaller keeps, for the last box: the items it did not remove,
// up to kKeptShown of them by name, and how many in all. link: a link that
// the system could not remove without touching what it leads to (Wine's
// Unix links), or an item reached only through one.
constexpr int kKeptShown = 6;
enum class KeptReason { changed, notEmpty, notRemovable, link };
struct KeptItem {
    char path[kPathSize];
    KeptReason reason;
};
extern KeptItem keptShown[kKeptShown];
extern int keptCount;

// What goes only when the system next starts: the uninstaller's own file,
// which cannot go while it runs, and then the install folder that holds it,
// unless something kept there would leave it not empty.
extern bool programAtRestart;
extern bool folderAtRestart;
