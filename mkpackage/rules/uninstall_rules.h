// A package's uninstaller: the program uninstal.exe and its list
// uninstal.lst (uninstaller/uninstall_list.h), both at the top of the
// install folder. The list a package carries must be the one its table
// calls for, byte for byte: the uninstaller removes what the list names
// and nothing else, so a list that strays from the table would leave the
// game behind, or take what the player put there. --tree writes the list
// with tableUninstallList; --check and --list hold it to the same with
// uninstallerFindings.
#pragma once

#include <string>
#include <vector>

#include "mkpackage/rules/package_rules.h"

// The entries that carry the uninstaller: the first that writes the file
// uninstal.exe, and the first that writes the file uninstal.lst, each in
// any letter case, as Windows finds them; -1 for none. stray is the first
// entry that writes either name again, or writes it in another letter case
// than mkpackage does: the file the uninstaller reads would then not be
// the one checked.
struct UninstallerEntries {
    int program = -1;
    int list = -1;
    int stray = -1;
};
UninstallerEntries findUninstallerEntries(const unsigned char* table, int count);

// The list the table (count entries, terminated, accepted by the
// installer's checker) calls for, in table order: each folder made, each
// file written but the list's own entry `skip`, and the shortcut run, the
// first kDesktopShortcuts of it "menu+desktop". Each content's SHA-256 is
// read from the package open at file; with file -1 every digest is zeros,
// which gives the list's length before any content is written. False with
// *why when a content cannot be read back.
bool tableUninstallList(const unsigned char* table, int count, int skip, int file,
                        std::string* list, std::string* why);

// The rules on a package's uninstaller: the program and the list come
// together, and the list is the one the table calls for, the first line
// that differs named with what each says. The contents are read from file,
// the package whose table this is; it is read only when the package
// carries either entry.
std::vector<Finding> uninstallerFindings(const unsigned char* table, int count, int file);
