// --exclude's patterns: read as a packager means them, matched against each
// item the walk finds, and told of when they leave nothing out.
#include "mkpackage/tree/exclude_patterns.h"

#include <fnmatch.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/host/host.h"

std::vector<ExcludePattern> excludePatterns;

// path with "./" and "/" taken off its start, for as long as it has them.
static std::string withoutLeadingAnchors(std::string path) {
    for (;;) {
        if (path.compare(0, 2, "./") == 0) {
            path.erase(0, 2);
        } else if (!path.empty() && path[0] == '/') {
            path.erase(0, 1);
        } else {
            return path;
        }
    }
}

// path with each run of separators, and each "/./" inside it, made one '/'.
static std::string withSingleSeparators(const std::string& path) {
    std::string single;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/' && !single.empty() && single.back() == '/') continue;
        if (path[i] == '.' && !single.empty() && single.back() == '/' &&
            (i + 1 == path.size() || path[i + 1] == '/')) {
            ++i;  // "./" inside: the folder itself
            continue;
        }
        single += path[i];
    }
    return single;
}

bool addExcludePattern(const std::string& given, std::string* why) {
    ExcludePattern pattern;
    pattern.given = given;
    std::string glob = given;
    for (char& c : glob) c = c == '\\' ? '/' : c;
    pattern.anchored = glob[0] == '/' || glob.compare(0, 2, "./") == 0;
    glob = withSingleSeparators(withoutLeadingAnchors(glob));
    pattern.foldersOnly = !glob.empty() && glob.back() == '/';
    while (!glob.empty() && glob.back() == '/') glob.pop_back();
    if (glob.empty() || glob == ".") {
        *why = given.empty() ? "--exclude needs a pattern (see mkpackage --help)"
                             : "--exclude '" + given + "' would leave out the whole game's "
                               "folder: name what to leave out below it (see mkpackage --help)";
        return false;
    }
    pattern.glob = glob;
    excludePatterns.push_back(std::move(pattern));
    return true;
}

// Whether pattern matches the item, as tar matches: the whole path below the
// game's folder, or (unless anchored) its last component alone. An anchored
// pattern's wildcards stay within one folder ("/*.txt" is the top's text
// files), as in gitignore; a free one's cross folders, as in tar.
static bool matches(const ExcludePattern& pattern, const std::string& relative,
                    const std::string& name) {
    if (pattern.anchored) return fnmatch(pattern.glob.c_str(), relative.c_str(), FNM_PATHNAME) == 0;
    return fnmatch(pattern.glob.c_str(), relative.c_str(), 0) == 0 ||
           fnmatch(pattern.glob.c_str(), name.c_str(), 0) == 0;
}

// The same with letters as Windows compares them (each 1252 letter in
// capitals, the pattern's too): for telling a packager that a pattern
// missed only by letter case.
static bool matchesButForCase(const ExcludePattern& pattern, const std::string& relative,
                              const std::string& name) {
    ExcludePattern folded = pattern;
    folded.glob = foldedName(pattern.glob);
    return matches(folded, foldedName(relative), foldedName(name));
}

// Every pattern is tried, not only up to the first that matches, so that
// each one that leaves something out is known to.
bool isExcluded(const std::string& relative, const std::string& name, bool folder) {
    bool excluded = false;
    for (ExcludePattern& pattern : excludePatterns) {
        if (pattern.foldersOnly && !folder) {
            if (!pattern.matched && pattern.matchedButAFile.empty() &&
                matches(pattern, relative, name)) {
                pattern.matchedButAFile = relative;
            }
            continue;
        }
        if (matches(pattern, relative, name)) {
            pattern.matched = true;
            excluded = true;
        } else if (!pattern.matched && pattern.matchedButForCase.empty() &&
                   matchesButForCase(pattern, relative, name)) {
            pattern.matchedButForCase = relative;
        }
    }
    return excluded;
}

const ExcludePattern* patternLeavingOut(const std::string& relative) {
    for (size_t end = relative.find('/');; end = relative.find('/', end + 1)) {
        std::string part = relative.substr(0, end);
        size_t slash = part.rfind('/');
        std::string name = slash == std::string::npos ? part : part.substr(slash + 1);
        bool folder = end != std::string::npos;
        for (const ExcludePattern& pattern : excludePatterns) {
            if ((folder || !pattern.foldersOnly) && matches(pattern, part, name)) return &pattern;
        }
        if (end == std::string::npos) return nullptr;
    }
}

// The rest of glob after the game's folder as given (its whole path, or
// its last component), when glob starts with it; empty otherwise. A
// packager who writes "game/docs" for --tree game means "docs".
static std::string belowGamePath(const std::string& glob, const std::string& game) {
    std::string top = withSingleSeparators(withoutLeadingAnchors(game));
    while (!top.empty() && top.back() == '/') top.pop_back();
    size_t slash = top.rfind('/');
    for (const std::string& start : {top, top.substr(slash == std::string::npos ? 0 : slash + 1)}) {
        if (!start.empty() && glob.size() > start.size() + 1 &&
            glob.compare(0, start.size(), start) == 0 && glob[start.size()] == '/') {
            return glob.substr(start.size() + 1);
        }
    }
    return "";
}

std::vector<std::pair<std::string, std::string>> unmatchedPatterns(const std::string& game) {
    std::vector<std::pair<std::string, std::string>> told;
    for (const ExcludePattern& pattern : excludePatterns) {
        if (pattern.matched) continue;
        std::string what = "matches nothing in " + game + ", so it leaves nothing out";
        std::string below = belowGamePath(pattern.glob, game);
        if (!pattern.matchedButForCase.empty()) {
            what += "; it would match " + pattern.matchedButForCase + " but for letter case, "
                    "which Windows does not tell apart but --exclude does: write the pattern "
                    "in the case the folder has";
        } else if (!pattern.matchedButAFile.empty()) {
            what += "; it would match the file " + pattern.matchedButAFile + ", but a pattern "
                    "that ends in a separator matches folders only: drop the separator to "
                    "leave out files too";
        } else if (!below.empty()) {
            what += "; patterns are matched below the game's folder: write '" +
                    std::string(pattern.anchored ? "/" : "") + below +
                    (pattern.foldersOnly ? "/" : "") + "'";
        }
        told.emplace_back("--exclude " + pattern.given, what);
    }
    return told;
}
