// The Linux host's dialogue: every box is one line on standard output,
// "caption: text", and a question reads its answer as one line of standard
// input. Texts are code page 1252 and are shown as UTF-8.
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "platform/host/host.h"
#include "platform/platform.h"

// Reads one line from standard input into line, which holds at most size
// bytes of it; the rest of the line is consumed unread, so each line is one
// answer whatever it holds, NUL bytes included. *length is the number of
// bytes kept. False at end of input or on a read error before any byte.
static bool readAnswerLine(char* line, size_t size, size_t* length) {
    std::fflush(stdout);
    *length = 0;
    int c = std::getchar();
    if (c == EOF) return false;
    for (; c != EOF && c != '\n'; c = std::getchar()) {
        if (*length < size) line[(*length)++] = static_cast<char>(c);
    }
    return true;
}

static bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Yes is "y" or "yes" in any letter case, surrounding blanks ignored.
static bool isYes(const char* answer, size_t length) {
    while (length > 0 && isBlank(*answer)) ++answer, --length;
    while (length > 0 && isBlank(answer[length - 1])) --length;
    if (length != 1 && length != 3) return false;
    for (size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(answer[i])) != "yes"[i]) return false;
    }
    return true;
}

// On a terminal the user's Enter ends the line; otherwise (a pipe, a file, or
// input that ended) the program ends it, so a transcript has one line a box.
static void endBoxLine(bool lineEndedByUser) {
    if (!lineEndedByUser) std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Writes "caption: text", the text as terminalFormOf1252 gives it: a name
// in a package may hold a line break, and a box must stay one line.
static void putBoxLine(const char* text, const char* caption) {
    std::fputs(caption, stdout);
    std::fputs(": ", stdout);
    std::fputs(terminalFormOf1252(text).c_str(), stdout);
}

bool platformAskYesNo(const char* text, const char* caption) {
    putBoxLine(text, caption);
    std::fputs(" [y/N] ", stdout);
    char answer[256];
    size_t length = 0;
    bool read = readAnswerLine(answer, sizeof answer, &length);
    endBoxLine(read && isatty(STDIN_FILENO));
    return read && isYes(answer, length);
}

void platformShowMessage(const char* text, const char* caption) {
    putBoxLine(text, caption);
    bool waited = false;
    if (isatty(STDIN_FILENO)) {
        char line[256];
        size_t length = 0;
        waited = readAnswerLine(line, sizeof line, &length);
    }
    endBoxLine(waited);
}
