// The entry function and the opening question: the fixed order of stages.
#include "installer/installer.h"
#include "platform/platform.h"
#include "support/messages.h"

const char programCaption[] = "Veltrane installer";
const char programNoun[] = "installer";

const char* const programFolders[] = {installFolder, startMenuFolder, desktopFolder, nullptr};

bool confirmInstall() {
    return platformAskYesNo("Do you want to install Veltrane ?", programCaption);
}

// Any failure inside a stage ends the process on the spot through
// fatalError, so reaching the end means every stage succeeded.
int runProgram() {
    if (!confirmInstall()) return 0;
    loadPackage();
    installFiles();
    offerStartMenu();
    offerDesktopShortcuts();
    showMessage("Finished");
    return 0;
}
