// The installer's stages, in the order the entry function runs them, and the
// few process-wide data they share.
#pragma once

#include "installer/folders.h"
#include "installer/package.h"
#include "platform/platform.h"  // runProgram, which sequence.cpp defines
#include "support/messages.h"

// The whole package file, loaded once and held, read-only, until the
// process ends (platformHoldImage). Null until a candidate has loaded and
// passed the checks.
extern const unsigned char* packageData;

// The opening question; true only for an explicit yes.
bool confirmInstall();

// Loads the first usable package among "kelvo.dat", "backup\kelvo.dat" and
// "..\kelvo.dat" into packageData, or ends the run with a message (after
// which the host says why each was passed over).
void loadPackage();

// Loads one candidate and checks it; on failure leaves packageData null.
// Either way notes what became of it (platformNoteCandidate).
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

// The two shortcut offers: each asks, and on yes copies the shortcut entries.
void offerStartMenu();
void offerDesktopShortcuts();

// Writes `count` consecutive entries, starting at the first one named
// "kelvo320.lnk", as files into folder.
void copyShortcuts(const char* folder, int count);
