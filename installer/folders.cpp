// The folders both programs know: where the game is installed, and where
// each shortcut offer puts its shortcuts on this system. The installer
// writes there, and the uninstaller removes from the same places.
#include <cstring>

#include "installer/folders.h"
#include "installer/package.h"
#include "platform/platform.h"

const char installFolder[] = "c:\\Program Files\\Veltrane\\";
const char startMenuFolder[] = "c:\\windows\\start menu\\programs\\Veltrane\\";
const char desktopFolder[] = "c:\\windows\\desktop\\";

// The folder that tells whether the classic start menu exists: the program
// makes its own folder in it, but never the menu itself.
static const char startMenuParent[] = "c:\\windows\\start menu\\programs\\";

// The program's own folder inside the all-users programs folder.
const char startMenuSubfolder[] = "Veltrane\\";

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

// The classic folder, its parent and the system's folder of each offer.
bool shortcutFolderOf(ShortcutOffer offer, char (&folder)[kPathSize],
                      char (&sharedFolder)[kSystemPathSize]) {
    bool menu = offer == ShortcutOffer::startMenu;
    if (!platformSharedFolder(menu ? SharedFolder::programs : SharedFolder::desktop,
                              sharedFolder)) {
        sharedFolder[0] = 0;
    }
    return menu ? chooseShortcutFolder(folder, startMenuParent, startMenuFolder, sharedFolder,
                                       startMenuSubfolder)
                : chooseShortcutFolder(folder, desktopFolder, desktopFolder, sharedFolder, "");
}
