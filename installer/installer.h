// The installer's stages, in the order the entry function runs them, and the
// few process-wide data they share.
#pragma once

#include "installer/package.h"
#include "platform/platform.h"  // runInstaller, which sequence.cpp defines
#include "support/messages.h"

// The fixed target folders; each ends in a backslash. The two shortcut
// folders are those of the classic Windows layout, used where that layout
// exists (chooseShortcutFolder).
extern const char installFolder[];
extern const char startMenuFolder[];
extern const char desktopFolder[];

// The whole package file, loaded once and held until the process ends. Null
// until a candidate has loaded and passed the checks.
extern unsigned char* packageData;

// The opening question; true only for an explicit yes.
bool confirmInstall();

// Loads the first usable package among "kelvo.dat", "backup\kelvo.dat" and
// "..\kelvo.dat" into packageData, or ends the run with a message.
void loadPackage();

// Loads one candidate and checks it; on failure leaves packageData null.
bool tryPackageFile(const char* path);

// Makes sure one folder exists (creating at most its last component), or ends
// the run with a message. May leave the working directory at path.
void ensureDirectory(const char* path);

// Creates the install folder, unpacks every entry into it in table order and
// tells the user where the game went.
void installFiles();

// Builds folder followed by the entry's name into path, or ends the run;
// only a package that slipped past the checks could make it too long.
void buildPathOrFail(char (&path)[kPathSize], const char* folder, const PackageEntry& entry);

// Writes the entry's content, straight from the package image, as the whole
// file at path, or ends the run with "failed to save file".
void saveEntry(const char* path, const PackageEntry& entry);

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

// The two shortcut offers: each asks, and on yes copies the shortcut entries.
void offerStartMenu();
void offerDesktopShortcuts();

// Writes `count` consecutive entries, starting at the first one named
// "kelvo320.lnk", as files into folder.
void copyShortcuts(const char* folder, int count);
