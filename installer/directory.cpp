// Making sure a folder exists before anything is written into it.
#include "installer/installer.h"
#include "platform/platform.h"
#include "support/messages.h"

// Entering the folder is the existence test: a folder the process cannot
// enter counts as missing and goes on to creation, which then fails.
void ensureDirectory(const char* path) {
    if (platformEnterDirectory(path)) return;
    if (!platformCreateDirectory(path)) {
        fatalError("failed to create new directory '%s'", path);
    }
}
