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

// Asks; on yes checks the shortcut run and chooses the folder before making
// it, so that a package without the run, or a system folder too long to
// hold the shortcuts' paths, leaves nothing behind for this offer.
static void offerShortcuts(ShortcutOffer offer, const char* question, int count) {
    if (!platformAskYesNo(question, programCaption)) return;
    requireShortcutRun(count);
    char folder[kPathSize];
    char sharedFolder[kSystemPathSize];
    if (!shortcutFolderOf(offer, folder, sharedFolder)) {
        fatalError("path too long for shortcuts in '%s'", sharedFolder);
    }
    ensureDirectory(folder);
    copyShortcuts(folder, count);
}

void offerStartMenu() {
    offerShortcuts(ShortcutOffer::startMenu, "Do you want to add Veltrane to the start menu ?",
                   kStartMenuShortcuts);
}

void offerDesktopShortcuts() {
    offerShortcuts(ShortcutOffer::desktop, "Do you want to create desktop shortcuts ?",
                   kDesktopShortcuts);
}
