// The Windows platform's shared folders: the all-users start menu and
// desktop, as SHELL32 (loaded from the system folder) gives them.
#include "platform/platform.h"
#include "platform/windows/loading.h"

// SHGFP_TYPE_CURRENT gives where the folder is now, after any redirection
// of the profile; without CSIDL_FLAG_CREATE the shell creates nothing and
// fails for a folder that does not exist, so a failure means "none".
bool platformSharedFolder(SharedFolder which, char (&folder)[kSystemPathSize]) {
    static_assert(kSystemPathSize >= MAX_PATH, "the shell writes up to MAX_PATH bytes");
    int csidl = which == SharedFolder::programs ? CSIDL_COMMON_PROGRAMS
                                                : CSIDL_COMMON_DESKTOPDIRECTORY;
    if (systemFolderPath(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK) {
        folder[0] = 0;
    }
    folder[kSystemPathSize - 1] = 0;
    return folder[0] != 0;
}
