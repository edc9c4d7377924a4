// Showing text to the user: every box the program shows, other than its
// three yes-or-no questions, comes from here.
#pragma once

#include "platform/platform.h"  // programCaption

// Large enough for every message the program formats (the longest is a
// directory failure naming a 127-character path).
constexpr int kMessageTextSize = 252;

// The one buffer every message is formatted into; it holds the last one only.
// fsSaveFile also leaves its failure text here.
extern char messageText[kMessageTextSize];

// Formats printf-style into messageText (cut at 251 characters) and shows it
// in a box with an OK button, returning once the user has closed it.
void showMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As showMessage, then ends the process with status 0: a failure is reported
// to the user, never through the exit status.
[[noreturn]] void fatalError(const char* format, ...) __attribute__((format(printf, 1, 2)));
