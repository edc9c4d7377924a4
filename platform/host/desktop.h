// What the host's desktop files share (desktop.cpp, builder_environment.cpp,
// builder_folders.cpp):
// the environment, loader and folders of Wine's menu builder, for those
// only.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

bool isRegularFile(const std::string& path);
bool isFolder(const std::string& path);
bool isExecutableFile(const std::string& path);

// Opens the Wine loader at an absolute path, O_PATH, for the builders to
// be started from by descriptor: what was checked is then what runs, as
// a name swapped later changes nothing. The way to it, the file and a link
// there pass the user-or-root rule, and it is a regular file no one else
// may write (onlyOwnerMayWrite, writers.h); else -1, with one line on standard error
// for a refusal (none for a file that is not there).
int openLoader(const std::string& path);

// The loader `name` in the first absolute entry of PATH that has one
// openLoader takes, opened, its path in *found; or -1.
int findLoaderOnPath(const char* name, std::string* found);

// The variables the builder is given, "NAME=value" each, made once a run by
// findBuilderEnvironment when the loader is found.
extern std::vector<std::string> builderVariables;
void findBuilderEnvironment();

// A folder the builder writes under, and what names it (for a refusal).
struct BuilderFolder {
    const char* what;
    std::string path;
};
std::vector<BuilderFolder> builderFolders();

// Whether the builder may write under HOME and the XDG data and
// configuration folders: each reached by the rule from /, the user's own
// (a link in its place too) and writable by no one else. With make, their
// missing parts are made first, by descriptor, 0700 and the user's own;
// without, a missing part passes only where it would be made in a folder
// of the same kind. A refusal is one line on standard error.
bool builderFoldersAreSafe(bool make);
