// mkpackage/tree/ holds reading the game's tree: the walk, --exclude's patterns, the items found.
//
// What --tree's three parts share (tree_mode.cpp, the mode; tree_walk.cpp
// and tree_folders.cpp, the game's folder; shortcut_options.cpp, the --link
// and --shortcut options): the items a package is made of and the problems
// found on the way, every one of which is reported before the run ends.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The game's folder and each folder below it that the walk entered, each
// reached from its parent's descriptor by its name, never by a path, and
// opened without following a link: a folder swapped for a link, or for
// another folder, while mkpackage runs is not followed. Entry 0 is the
// game's folder, opened once (openGameFolder).
struct TreeFolder {
    size_t parent = 0;
    std::string name;       // in its parent folder
    std::string shown;      // its path as the user knows it, for messages
    uint64_t device = 0, inode = 0;
    int descriptor = -1;    // while open
};
extern std::vector<TreeFolder> treeFolders;

// Opens the game's folder at path (a link to it is followed: it was named
// on purpose) as treeFolders[0]; false with *why.
bool openGameFolder(const std::string& path, std::string* why);

// The descriptor of tree folder `index`, opened from its parent's when it
// is not open, and checked to be the folder the walk found; the table's to
// close. -1 with errno set (ELOOP: a link now; ESTALE: another folder now).
int treeFolderDescriptor(size_t index);

// Why a tree folder or file could not be opened, from errno, in a
// packager's words.
std::string openProblem(int error);

// One item found in the tree, or given as a shortcut. A package may have
// hundreds of thousands, so an item holds what the rules and the copy need
// and no more: a tree item's path is made only for a message (hostPathOf).
struct Item {
    std::string name;      // the entry name, 1252
    // A tree item's host name in its folder (an index of treeFolders).
    std::string entryName;
    std::string hostPath;  // a shortcut's, as the user gave it; empty for a tree item
    std::string content;   // a shortcut's bytes; a tree file's stay on disk
    uint64_t size = 0;     // of a file, as the walk found it
    // A file of the tree as the walk found it, so that one changed or
    // replaced since is told when its bytes are copied into the package.
    uint64_t device = 0, inode = 0;
    int64_t modified = 0;  // nanoseconds
    uint32_t folderIndex = 0;
    bool folder = false;
    bool inMemory = false; // content holds the bytes
    // The uninstaller's two files (tree_uninstaller.cpp), packed after every
    // other content: the list's bytes are known only once those are written.
    enum class Part : unsigned char { game, uninstaller, uninstallList } part = Part::game;
};

// An item's path as the user knows it, for messages: a shortcut's as
// given, a tree item's its folder's and its host name.
std::string hostPathOf(const Item& item);

// Every problem found, as (host path, what is wrong); printed sorted by path.
extern std::vector<std::pair<std::string, std::string>> problems;
void problem(const std::string& path, const std::string& what);

// What a packager should know of but that does not stop the package, as
// (host path, what); printed, sorted, before the package is written.
extern std::vector<std::pair<std::string, std::string>> warnings;
void warning(const std::string& path, const std::string& what);

// The game's folder as given (GAME), for messages about paths in it.
extern std::string gameFolder;

// The 1252 form of a host name, or a problem noted and false.
bool nameIn1252(const std::string& hostPath, const std::string& utf8Name, std::string* name);

// Checks an entry name against what the installer accepts, with the
// installer's own rule; a problem is noted.
void checkName(const Item& item);

// Walks tree folder `folder` (an index of treeFolders), whose entries are
// named below prefix (1252, ending in a backslash or empty) and lie at
// relative (the host path below the game's folder, ending in a slash or
// empty), adding every item to *items but those --exclude leaves out
// (exclude_patterns.h); a folder left out takes everything in it along.
// Symbolic links, devices, FIFOs and sockets are refused, not followed;
// hidden files are packed with a warning.
void walk(size_t folder, const std::string& prefix, const std::string& relative,
          std::vector<Item>* items);

// Opens a tree file as the walk found it, from its folder's descriptor,
// without following a link or waiting on a FIFO: a regular file of the
// walk's size, device and inode, unchanged since; -1 with *why otherwise.
int openAsWalked(const Item& item, std::string* why);

// Notes each pair of items that Windows would see as one name, naming both.
void checkOneNameEach(const std::vector<Item>& items);

// True when the path, once resolved, lies in folder or below it.
bool liesInside(const std::string& path, const std::string& folder);
