// A package written so that it appears whole or not at all: into a
// temporary file beside it, renamed over it once complete.
#pragma once

#include <functional>
#include <string>

// Writes bytes as the file path: into a temporary file beside it, renamed
// over path only once complete, so that a failed or interrupted run never
// leaves a half-written package under the final name. SIGINT, SIGTERM and
// SIGHUP while it runs remove the temporary file before the process ends.
// False with *error set on failure, and then no temporary file is left.
bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string* error);

// The same, for a file written in parts: writeAll(out, &error) writes them
// all to the open temporary file, or sets error and returns false, and then
// error is what this returns with.
bool writeStreamAtomically(const std::string& path,
                           const std::function<bool(int out, std::string* error)>& writeAll,
                           std::string* error);
