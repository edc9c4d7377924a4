// mkpackage/rules/ holds the rule book, the name table and the uninstall list's rules.
//
// The rule book: every rule a package must meet for the installer to install
// it, in one place. mkpackage --check reports it for a package file, and
// --tree runs it on the package it has laid out before writing a byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One broken rule. Its text is `what`, then, where another entry is
// involved, that entry as the reader names it and `whatAfter`.
struct Finding {
    int entry = -1;        // the entry concerned, or -1 for the package as a whole
    std::string what;      // what is wrong, and what the installer then does
    int other = -1;        // the other entry involved, or -1
    std::string whatAfter;
    bool warning = false;  // the package still installs, but not as it reads
};

// What the rules find in a package image of `size` bytes, entries in table
// order. The package is sound when there is no finding that is not a
// warning: then the installer, answered Yes to every question on a drive
// with the standard folders, ends with "Finished", having written every
// entry where its name says. Warnings are for what only overwrites: two
// files, or two shortcuts, whose names are one on Windows, the later one
// being what stays.
//
// When the installer's own checker refuses the image, that is the one
// finding: the installer passes the whole package over. Otherwise the rules
// it relies on without checking them, because it acts on the table strictly
// in order:
//   - a folder's entry comes before anything inside it;
//   - no entry has both flag bits (the folder is made, then writing the same
//     path as a file fails), and no file and folder share one name;
//   - the shortcut run is there: "kelvo320.lnk" and two entries after it,
//     each a plain name, since it is written into the shortcut folders.
//
// *accepted, when given, says whether the installer's checker accepted the
// image (under the size limit), so that a caller need not run it again.
std::vector<Finding> packageFindings(const unsigned char* image, int64_t size,
                                     bool* accepted = nullptr);

// True when no finding is more than a warning.
bool isSound(const std::vector<Finding>& findings);

// Why the installer refuses an entry name (1252 bytes, within the field),
// in a packager's words: the rule, and the fix ("':' separates a drive or a
// stream on Windows: rename it"; "AUX is a device name on Windows, whatever
// follows the dot: rename it"); empty when the installer takes the name.
std::string nameRuleText(const std::string& name);
