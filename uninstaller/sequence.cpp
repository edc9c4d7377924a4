// The uninstaller's entry function and its opening question: the fixed
// order of its stages.
#include "platform/platform.h"
#include "uninstaller/uninstaller.h"

const char programCaption[] = "Veltrane uninstaller";
const char programNoun[] = "uninstaller";

const char* const programFolders[] = {installFolder, startMenuFolder, desktopFolder, nullptr};

bool confirmUninstall() {
    return platformAskYesNo("Do you want to remove Veltrane from this computer ?",
                            programCaption);
}

// The list is read and checked before the question, so that a damaged one
// is said at once and nothing is removed. Any failure ends the process on
// the spot through fatalError.
int runProgram() {
    loadUninstallList();
    if (!confirmUninstall()) return 0;
    removeShortcuts();
    removeInstalledFiles();
    reportRemoval();
    return 0;
}
