#include "support/messages.h"

#include <cstdarg>

#include "platform/platform.h"

char messageText[kMessageTextSize];

// The platform's formatting never writes past the buffer and always
// terminates it, so an overlong text is simply cut at the end.
__attribute__((format(printf, 1, 0))) static void formatMessage(const char* format,
                                                                va_list arguments) {
    platformFormat(messageText, sizeof messageText, format, arguments);
}

void showMessage(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    formatMessage(format, arguments);
    va_end(arguments);
    platformShowMessage(messageText, programCaption);
}

void fatalError(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    formatMessage(format, arguments);
    va_end(arguments);
    platformShowMessage(messageText, programCaption);
    platformExit(0);
}
