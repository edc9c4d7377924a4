// The uninstaller's last box: where the game was removed from, what was kept
// and why, and what goes only when the system next starts.
#include <cstdarg>
#include <cstring>

#include "installer/folders.h"
#include "platform/platform.h"
#include "uninstaller/uninstaller.h"

// Larger than the shared message buffer: the box names up to kKeptShown
// paths of up to 127 characters each.
static char reportText[1536];
static size_t reportLength;

// Formats onto the end of the report, cut at the buffer's end.
__attribute__((format(printf, 1, 2))) static void append(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    reportLength += static_cast<size_t>(platformFormat(
        reportText + reportLength, sizeof reportText - reportLength, format, arguments));
    va_end(arguments);
}

// Why an item was kept, as the last box says it.
static const char* reasonText(KeptReason reason) {
    switch (reason) {
    case KeptReason::changed:
        return "changed since the install";
    case KeptReason::notEmpty:
        return "still holds files: those kept, or added since the install";
    case KeptReason::link:
        return "a link, which the uninstaller does not follow";
    case KeptReason::notRemovable:
        break;
    }
    return "could not be removed";
}

void reportRemoval() {
    reportLength = 0;
    append("Veltrane was removed from '%s'.", installFolder);
    if (keptCount > 0) {
        append("\n\nKept, as they are yours:");
        int shown = keptCount < kKeptShown ? keptCount : kKeptShown;
        for (int index = 0; index < shown; ++index) {
            append("\n'%s': %s", keptShown[index].path, reasonText(keptShown[index].reason));
        }
        if (keptCount > shown) append("\nand %d more", keptCount - shown);
    }
    if (programAtRestart) {
        append("\n\nThe uninstaller's own file '%s%s'%s goes when Windows next starts.",
               installFolder, kUninstallerName, folderAtRestart ? ", and then its folder," : "");
    }
    platformShowMessage(reportText, programCaption);
}
