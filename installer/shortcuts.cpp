// The start-menu and desktop offers: ready-made shortcut files, copied out of
// the package byte for byte.
#include "installer/installer.h"
#include "installer/package.h"
#include "platform/platform.h"
#include "support/messages.h"

const char startMenuFolder[] = "c:\\windows\\start menu\\programs\\Veltrane\\";
const char desktopFolder[] = "c:\\windows\\desktop\\";

// Index of the first shortcut entry, provided `count` entries stand from it
// before the end of the table; otherwise the run ends with a message, before
// any folder is made for the offer.
static int requireShortcutRun(int count) {
    int first = findShortcutEntry(packageData);
    if (first < 0) {
        fatalError("missing shortcut entry '%s' in the package", kShortcutEntryName);
    }
    if (entriesUntilEnd(packageData, first) < count) {
        fatalError("too few shortcut entries after '%s' in the package", kShortcutEntryName);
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
    }
}

// Checks the shortcut run before making the folder, so that a package
// without it leaves nothing behind for this offer.
static void offerShortcuts(const char* question, const char* folder, int count) {
    if (!platformAskYesNo(question, installerCaption)) return;
    requireShortcutRun(count);
    ensureDirectory(folder);
    copyShortcuts(folder, count);
}

void offerStartMenu() {
    offerShortcuts("Do you want to add Veltrane to the start menu ?", startMenuFolder, 3);
}

void offerDesktopShortcuts() {
    offerShortcuts("Do you want to create desktop shortcuts ?", desktopFolder, 2);
}
