// What --tree's three parts share (tree_mode.cpp, the mode; tree_walk.cpp,
// the game's folder; shortcut_options.cpp, the --link and --shortcut
// options): the items a package is made of and the problems found on the
// way, every one of which is reported before the run ends.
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

// Which contents are the same bytes, so that they share one range of the
// package, as their index in *order: for each item given, the index of the
// first item with the same bytes (itself for the first). Only items of one
// size are compared, by the SHA-256 of their first 64 KiB, and those alike
// there by the SHA-256 of the whole: the bytes are read from disk in a
// bounded buffer, never all at once. A file that cannot be read as the
// walk found it is noted as a problem.
void findSameContents(const std::vector<const Item*>& items, std::vector<size_t>* order);

// A 64-bit hash of a small content and its size, for finding the earlier
// contents that may hold the same bytes: contents alike in it are compared
// byte for byte before they share a range.
uint64_t smallContentHash(const char* bytes, size_t size);

// Writes the contents, in order, to the package open at file from offset
// start on, each at the end of what is written so far unless it holds the
// same bytes as an earlier one, whose place it then shares: *offsets gets
// each one's place, *end the package's size. Each file is read once, as
// the walk found it; only contents of one size are compared (a small one,
// of 64 KiB or less, by smallContentHash and then byte for byte, and not
// at all when no other content has its size; a large
// one by the SHA-256 of its first 64 KiB and, where those agree, of the
// whole, taken back from the package when it is the same). False with
// *why, and *failed the item concerned (nullptr when writing the package
// failed).
bool writeContents(int file, uint64_t start, const std::vector<const Item*>& contents,
                   std::vector<uint64_t>* offsets, uint64_t* end, std::string* why,
                   const Item** failed);

// Copies a tree file's bytes to out, exactly the size the walk found; false
// with *why when the file is not as the walk found it (replaced, shorter,
// longer, written to) or cannot be read or written.
bool copyTreeFile(int out, const Item& item, std::string* why);

// True when the path, once resolved, lies in folder or below it.
bool liesInside(const std::string& path, const std::string& folder);

// One member of the shortcut run, as given on the command line: a ready-made
// file (--shortcut FILE), or a shortcut to make (--link NAME=TARGET, with
// its --arguments).
struct ShortcutSource {
    std::string path;  // --shortcut's file, or empty for --link
    std::string linkName, target, arguments, icon;
    bool hasArguments = false;
};

// The shortcut run: each --shortcut a regular file (a link to one is fine:
// it was named on purpose), each --link made from the tree, or, as a target
// or an icon named uninstal.exe, from the uninstaller --uninstaller packs
// (uninstaller; nullptr without it, and such a --link is refused). Only the
// first three are ever installed (the first two go on the desktop, all
// three in the start menu), so more than three are refused.
std::vector<Item> readShortcuts(const std::vector<ShortcutSource>& sources,
                                const std::vector<Item>& items, const Item* uninstaller);

// The warning a --link's icon draws, judged from the content of the file it
// is taken from (icon, shown as shown): empty for none. A document with no
// --icon draws none: the desktop shows it by the icon of its type.
std::string iconWarning(const Item& icon, const std::string& shown, bool iconGiven);
