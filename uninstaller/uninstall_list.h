// The uninstall list, the file "uninstal.lst" an install leaves in the
// game's folder: everything the install wrote, for the uninstaller to remove
// exactly that and nothing else. mkpackage writes it from the package's
// table and checks it against the table; the uninstaller reads it back.
//
// It is text, one item a line, each line ended by LF, in the table's order:
//   Veltrane uninstall list 1
//   folder NAME                              a folder the install makes
//   file SIZE SHA256 NAME                    a file it writes in the folder
//   shortcut SIZE SHA256 PLACES NAME         a shortcut file it copies
//   end
// NAME is the entry's name as the package holds it (code page 1252, below
// the install folder, '\' between folders), the rest of the line; SIZE is
// decimal, SHA256 64 lowercase hexadecimal digits, and PLACES "menu" (the
// start menu only) or "menu+desktop". The list does not name itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// The entries an uninstaller's package adds to the game's files.
constexpr char kUninstallerName[] = "uninstal.exe";
constexpr char kUninstallListName[] = "uninstal.lst";

enum class ListItemKind : unsigned char { folder, file, shortcut };

struct ListItem {
    ListItemKind kind;
    bool onDesktop;  // a shortcut the desktop offer places as well
    char name[16];   // NUL-terminated, as the package's name field
    uint32_t size;
    unsigned char digest[kDigestSize];
};

// Longer than the longest line: "shortcut", a 10-digit size, a digest,
// "menu+desktop" and a 15-byte name, with their spaces and the LF.
constexpr int kListLineSize = 128;

// The first and last lines.
extern const char kListHeader[];
extern const char kListEnd[];

// The line for one item, LF included, into line; returns its length.
int formatListItem(char (&line)[kListLineSize], const ListItem& item);

// How many items a list of size bytes can hold at most: the lines between
// its first and its last, counted by their LFs. For the caller's array.
int listItemBound(const char* text, size_t size);

// Reads a whole list into items (room for capacity of them) and sets
// *count. The list is taken only whole: its first line is the header, it
// ends with "end" and its LF, and every line between is an item whose name
// passes every rule the package's names do (entryNameProblem: nothing that
// leaves the folder, nothing Windows stores otherwise), a shortcut's being
// a plain file name. Returns nullptr, or what is wrong, with the 1-based
// number of the first wrong line in *badLine.
const char* parseUninstallList(const char* text, size_t size, ListItem* items, int capacity,
                               int* count, int* badLine);
