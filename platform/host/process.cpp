// The Linux host's process: its end, with the notes of the package
// candidates passed over, and the formatting of messages.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host.h"
#include "platform/platform.h"

static void (*exitHandler)(int);

void hostHandleExit(void (*handler)(int status)) { exitHandler = handler; }

// The lines platformNoteCandidate made, each whole, for the end of the run.
static std::vector<std::string> candidateNotes;

// Where a path the installer names leads on the host, as a player would
// find it: the mapped path (letter case as the folders have it) made
// absolute from the working folder, with "." and ".." taken out by name;
// "..\kelvo.dat" started in /home/mara/game is /home/mara/kelvo.dat. The
// working folder as getcwd gives it holds no link, so a ".." taken off by
// name lands where the kernel's does.
static std::string shownHostPath(const char* path) {
    std::string mapped = hostPath(path);
    if (mapped[0] != '/') {
        char* here = getcwd(nullptr, 0);
        if (here == nullptr) return mapped;
        mapped = std::string(here) + "/" + mapped;
        std::free(here);
    }
    std::string shown;
    for (size_t start = 1; start <= mapped.size();) {
        size_t end = mapped.find('/', start);
        if (end == std::string::npos) end = mapped.size();
        std::string component = mapped.substr(start, end - start);
        if (component == "..") {
            shown.erase(shown.empty() ? 0 : shown.rfind('/'));
        } else if (!component.empty() && component != ".") {
            shown += "/" + component;
        }
        start = end + 1;
    }
    return shown.empty() ? "/" : shown;
}

// What the host's open of a candidate that measured 0 bytes found there.
static const char* unopenedWords() {
    switch (hostLastOpenFailure()) {
    case OpenFailure::none: return "empty (0 bytes)";
    case OpenFailure::absent: return "no such file";
    case OpenFailure::folder: return "a folder, not a file";
    case OpenFailure::notAFile: return "not a regular file (a FIFO or a device)";
    case OpenFailure::denied: return "not readable: permission denied";
    case OpenFailure::othersWay:
        return "reached through another user's folder or link, which the installer does not "
               "follow";
    case OpenFailure::other: break;
    }
    return "it cannot be opened";
}

// Why a candidate was passed over, in words a player can act on. The
// checker's refusal is in its own words, which mkpackage --check gives too,
// with the entry it stopped at, named as the dialogue shows names.
static std::string passedOverWords(const CandidateNote& note) {
    switch (note.what) {
    case Candidate::taken: break;
    case Candidate::unopened: return unopenedWords();
    case Candidate::tooLarge: return "over the 2147483647 bytes the installer can load";
    case Candidate::noMemory:
        return "not enough memory to load its " + std::to_string(note.number) + " bytes";
    case Candidate::changed: return "changed, or could not be read, while it was read";
    case Candidate::othersMayWrite:
        return "another user may write it, or a process holds it open to write: use a copy "
               "only you can write";
    case Candidate::notRelease: return "not the package this installer was made for";
    case Candidate::refused: {
        std::string entry;
        if (note.name != nullptr) {
            size_t length = 0;
            while (length < 16 && note.name[length] != 0) ++length;
            entry = "entry " + std::to_string(note.number) + " '" +
                    terminalFormOf1252(std::string_view(note.name, length)) + "': ";
        }
        return "refused by the installer's checker: " + entry + note.problem +
               "; check it with mkpackage --check";
    }
    }
    return "";
}

// The line is made now, while the working folder is still the one the path
// is relative to, and the open that measured the candidate the last one.
void platformNoteCandidate(const char* path, const CandidateNote& note) {
    if (note.what == Candidate::taken) {
        candidateNotes.clear();
        return;
    }
    candidateNotes.push_back(std::string(program_invocation_short_name) + ": " +
                             terminalFormOf1252(path) + " '" +
                             terminalFormOfHostText(shownHostPath(path)) + "': " +
                             passedOverWords(note) + "\n");
}

// After the last box: on a terminal they come once the player has closed
// it, and in a transcript after it.
static void writeCandidateNotes() {
    for (const std::string& note : candidateNotes) std::fputs(note.c_str(), stderr);
    candidateNotes.clear();
}

// A run that ends in the middle of an offer first waits for the menu
// builders already started, as a finished offer does.
void platformExit(int status) {
    platformShortcutsAnnounced();
    std::fflush(stdout);
    writeCandidateNotes();
    if (exitHandler != nullptr) exitHandler(status);
    std::exit(status);
}

// vsnprintf never writes past the buffer and always terminates it; the
// length is what was written, not what would have been.
int platformFormat(char* buffer, size_t size, const char* format, va_list arguments) {
    if (size == 0) return 0;
    int length = std::vsnprintf(buffer, size, format, arguments);
    if (length < 0) {
        buffer[0] = 0;
        return 0;
    }
    return length < static_cast<int>(size) ? length : static_cast<int>(size) - 1;
}
