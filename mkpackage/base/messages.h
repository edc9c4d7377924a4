// mkpackage/base/ holds what every folder uses: messages, host-file reading, bulk memory.
//
// mkpackage's one-line messages: names and host paths shown so that a
// terminal prints them as they are, and the end of a run on an error.
#pragma once

#include <string>

// Prints "mkpackage: message" on standard error and ends with status 1.
[[noreturn]] void die(const std::string& message);

// A name as a manifest would spell it: printable ASCII as it is, every
// other byte (and '%') as %XX.
std::string shownName(const std::string& name);

// A host path for a one-line message: control characters (C0 and DEL) as
// \xNN, C1 controls (U+0080 to U+009F) as \uNNNN, everything else as it is.
std::string shownPath(const std::string& path);
