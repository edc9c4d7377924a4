// --exclude's patterns as a packager writes them, and what each matched.
#pragma once

#include <string>
#include <vector>

// One --exclude pattern. A shell pattern, as tar reads one, matched against
// each path below the game's folder ("docs/notes.txt") and against its last
// component ("notes.txt"), with these readings of the packager's:
//   - '\' and '/' are both folder separators ('\' is no escape: "[*]" is a
//     literal star), so "docs\readme.txt" is "docs/readme.txt";
//   - a separator at the end matches folders only ("sounds/");
//   - a leading "./" or "/" anchors the pattern at the top of the game's
//     folder: "/docs" is the top's docs, not maps/docs, and its wildcards
//     stay within one folder ("/*.txt" is the top's text files only).
struct ExcludePattern {
    std::string given;            // as on the command line
    std::string glob;             // separators as '/', anchor and trailing one taken off
    bool anchored = false;
    bool foldersOnly = false;
    bool matched = false;         // it left something out
    // The first path below the game's folder it would match but for letter
    // case (only looked for while it has matched nothing).
    std::string matchedButForCase;
    // The first file it would match were it not for folders only.
    std::string matchedButAFile;
};
extern std::vector<ExcludePattern> excludePatterns;

// Reads a pattern as given into excludePatterns; false with *why for one
// that would leave out the whole game ("/", "./") or is empty.
bool addExcludePattern(const std::string& given, std::string* why);

// Whether a pattern leaves out the item at relative (the host path below
// the game's folder, '/' between folders) named name, a folder or not;
// each pattern that does is marked matched.
bool isExcluded(const std::string& relative, const std::string& name, bool folder);

// The pattern that leaves out the file at relative (as above), or one of
// the folders it lies in; nullptr when none does. Marks nothing.
const ExcludePattern* patternLeavingOut(const std::string& relative);

// What is said of each pattern that left nothing out, as (pattern shown,
// what): that it matched nothing, and the path it matches but for letter
// case, or the pattern that would match if GAME's own path is what makes
// it miss. game is the game's folder as given.
std::vector<std::pair<std::string, std::string>> unmatchedPatterns(const std::string& game);
