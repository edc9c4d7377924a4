// The folders both programs know (folders.cpp): where the game is installed
// and where each shortcut offer puts its shortcuts on this system.
#pragma once

#include "installer/package.h"
#include "platform/platform.h"

// The fixed target folders; each ends in a backslash. The two shortcut
// folders are those of the classic Windows layout, used where that layout
// exists (chooseShortcutFolder).
extern const char installFolder[];
extern const char startMenuFolder[];
extern const char desktopFolder[];

// The game's own folder in the system's all-users programs folder.
extern const char startMenuSubfolder[];

// Where an offer's shortcuts go, into folder (ending in a backslash):
//   1. classicFolder, where the classic layout exists: classicParent (the
//      folder classicFolder is made in, or classicFolder itself) can be
//      entered;
//   2. else sharedFolder followed by subfolder ("Veltrane\\" or ""), where the
//      system has that all-users folder (sharedFolder not null or empty)
//      and it can be entered;
//   3. else classicFolder, so that a system with neither fails as the
//      classic layout would.
// False, with folder emptied, when the shared folder is chosen but leaves no
// room for subfolder and a longest entry name within kPathSize - 1
// characters: a cut path is never written to. Entering a folder may move the
// working directory, which nothing depends on after loading.
bool chooseShortcutFolder(char (&folder)[kPathSize], const char* classicParent,
                          const char* classicFolder, const char* sharedFolder,
                          const char* subfolder);

// The two offers of shortcuts.
enum class ShortcutOffer { startMenu, desktop };

// Where the offer's shortcuts go on this system, into folder, as
// chooseShortcutFolder picks it from the offer's classic folder and the
// system's all-users folder of its kind (into sharedFolder, emptied when
// the system has none). False as chooseShortcutFolder's.
bool shortcutFolderOf(ShortcutOffer offer, char (&folder)[kPathSize],
                      char (&sharedFolder)[kSystemPathSize]);
