// The start-menu and desktop offers: ready-made shortcut files, copied out of
// the package byte for byte, into the classic folders where the system has
// them and otherwise into the system's all-users folders.
#include <cstring>

#include "installer/installer.h"
#include "installer/package.h"
#include "platform/platform.h"
#include "support/messages.h"

static_assert(kShortcutRunLength <= kMenuBuildersPerOffer,
              "the platform announces every shortcut of one offer");

const char startMenuFolder[] = "c:\\windows\\start menu\\programs\\Veltrane\\";
const char desktopFolder[] = "c:\\windows\\desktop\\";

// The folder that tells whether the classic start menu exists: the program
// makes its own folder in it, but never the menu itself.
static const char startMenuParent[] = "c:\\windows\\start menu\\programs\\";

// The program's own folder inside the all-users programs folder.
static const char startMenuSubfolder[] = "Veltrane\\";

// Index of the first shortcut entry, provided `count` entries stand from it
// before the end of the table, each with a plain file name; otherwise the
// run ends with a message, before any folder is made for the offer.
static int requireShortcutRun(int count) {
    int first = findShortcutEntry(packageData);
    if (first < 0) {
        fatalError("missing shortcut entry '%s' in the package", kShortcutEntryName);
    }
    if (entriesUntilEnd(packageData, first) < count) {
        fatalError("too few shortcut entries after '%s' in the package", kShortcutEntryName);
    }
    const PackageEntry* table = packageTable(packageData);
    for (int index = first; index < first + count; ++index) {
        if (!isPlainShortcutName(table[index])) {
            fatalError("shortcut entry '%s' in the package names a folder", table[index].name);
        }
    }
    return first;
}

// The entries' flags are not looked at: each is written as a file under its
// own name.
void copyShortcuts(const char* folder, int count) {
    if (count <= 0) return;
    int first = requireShortcutRun(count);
    const PackageEntry* table = packageTable(packageData);
    for (int index = first; index < first + count; ++index) {
        const PackageEntry& entry = table[index];
        char path[kPathSize];
        buildPathOrFail(path, folder, entry);
        saveEntry(path, entry);
        platformShortcutPlaced(path);
    }
    platformShortcutsAnnounced();
}

bool chooseShortcutFolder(char (&folder)[kPathSize], const char* classicParent,
                          const char* classicFolder, const char* sharedFolder,
                          const char* subfolder) {
    std::strcpy(folder, classicFolder);  // a fixed folder, well within the buffer
    if (platformEnterDirectory(classicParent)) return true;
    if (sharedFolder == nullptr || sharedFolder[0] == 0 || !platformEnterDirectory(sharedFolder)) {
        return true;
    }
    std::size_t sharedLength = std::strlen(sharedFolder);
    bool needsSeparator = sharedFolder[sharedLength - 1] != '\\';
    std::size_t length = sharedLength + (needsSeparator ? 1 : 0) + std::strlen(subfolder);
    if (length + kLongestEntryName > kPathSize - 1) {
        folder[0] = 0;
        return false;
    }
    std::memcpy(folder, sharedFolder, sharedLength);
    if (needsSeparator) folder[sharedLength] = '\\';
    std::strcpy(folder + sharedLength + (needsSeparator ? 1 : 0), subfolder);
    return true;
}

// Asks; on yes checks the shortcut run and chooses the folder before making
// it, so that a package without the run, or a system folder too long to
// hold the shortcuts' paths, leaves nothing behind for this offer.
static void offerShortcuts(const char* question, const char* classicParent,
                           const char* classicFolder, SharedFolder shared,
                           const char* subfolder, int count) {
    if (!platformAskYesNo(question, installerCaption)) return;
    requireShortcutRun(count);
    char sharedFolder[kSystemPathSize];
    if (!platformSharedFolder(shared, sharedFolder)) sharedFolder[0] = 0;
    char folder[kPathSize];
    if (!chooseShortcutFolder(folder, classicParent, classicFolder, sharedFolder, subfolder)) {
        fatalError("path too long for shortcuts in '%s'", sharedFolder);
    }
    ensureDirectory(folder);
    copyShortcuts(folder, count);
}

void offerStartMenu() {
    offerShortcuts("Do you want to add Veltrane to the start menu ?", startMenuParent,
                   startMenuFolder, SharedFolder::programs, startMenuSubfolder,
                   kStartMenuShortcuts);
}

void offerDesktopShortcuts() {
    offerShortcuts("Do you want to create desktop shortcuts ?", desktopFolder, desktopFolder,
                   SharedFolder::desktop, "", kDesktopShortcuts);
}
