// The entry function and the opening question: the fixed order of stages.
#include "installer/installer.h"
#include "platform/platform.h"
#include "support/messages.h"

const char installerCaption[] = "Veltrane installer";

const char* const installerFolders[] = {installFolder, startMenuFolder, desktopFolder, nullptr};

bool confirmInstall() {
    return platformAskYesNo("Do you want to install Veltrane ?", installerCaption);
}

// Any failure inside a stage ends the process on the spot through
// fatalError, so reaching the end means every stage succeeded.
int runInstaller() {
    if (!confirmInstall()) return 0;
    loadPackage();
    installFiles();
    offerStartMenu();
    offerDesktopShortcuts();
    showMessage("Finished");
    return 0;
}
