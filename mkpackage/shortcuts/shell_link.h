// Shortcut files (.lnk) in the Shell Link binary format that Windows'
// shell, Wine's shell and independent readers such as lnkinfo all read.
#pragma once

#include <cstdint>
#include <string>

// What a shortcut opens. Paths are Windows paths in code page 1252.
struct ShellLink {
    std::string target;            // the file it opens, a full path
    std::string workingFolder;     // where it is started
    std::string iconFile;          // whose icon it shows; icon index 0
    std::string description;       // shown as the shortcut's comment
    std::string arguments;         // passed to the target; may be empty
    uint32_t targetSize = 0;       // the target's size, low 32 bits
};

// The longest text the shell takes for any of a shortcut's strings, in
// characters (its INFOTIPSIZE less the terminator).
constexpr size_t kLongestShellLinkText = 1023;

// The bytes of a shortcut file: the header (no times, so the same link
// always gives the same bytes), the target's local path in the link
// information block, in 1252 and in UTF-16, and the description, working
// folder, arguments and icon location as UTF-16 string data.
std::string shellLinkBytes(const ShellLink& link);

// Whether bytes start as a shortcut file does: the header's size, 0x4C, and
// the shell link class id.
bool isShellLink(const std::string& bytes);
