// The Windows platform's message boxes: USER32's MessageBoxA, loaded from
// the system folder (loading.cpp).
#include "platform/platform.h"
#include "platform/windows/loading.h"

bool platformAskYesNo(const char* text, const char* caption) {
    return systemMessageBox(nullptr, text, caption, MB_YESNO | MB_ICONQUESTION) == IDYES;
}

// A failure to show the box is not detected: there is no one to tell.
void platformShowMessage(const char* text, const char* caption) {
    systemMessageBox(nullptr, text, caption, MB_OK);
}
