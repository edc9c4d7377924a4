#include "support/messages.h"

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

char messageText[kMessageTextSize];

// vsnprintf never writes past the buffer and always terminates it, so an
// overlong text is simply cut at the end.
__attribute__((format(printf, 1, 0))) static void formatMessage(const char* format,
                                                                va_list arguments) {
    std::vsnprintf(messageText, sizeof messageText, format, arguments);
}

void showMessage(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    formatMessage(format, arguments);
    va_end(arguments);
    platformShowMessage(messageText, installerCaption);
}

void fatalError(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    formatMessage(format, arguments);
    va_end(arguments);
    platformShowMessage(messageText, installerCaption);
    platformExit(0);
}
