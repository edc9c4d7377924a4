// What the host's desktop files share (desktop.cpp, builder_environment.cpp):
// the environment and folders of Wine's menu builder, for those two only.
#pragma once

#include <string>
#include <vector>

bool isRegularFile(const std::string& path);
bool isFolder(const std::string& path);
bool isExecutableFile(const std::string& path);

// The program `name` in the first absolute entry of PATH that has it, or
// empty (builder_environment.cpp).
std::string findOnPath(const char* name);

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
// configuration folders: each reached by the rule from / and the user's
// own. With make, their missing parts are made first, by descriptor, 0700
// and the user's own; without, a missing part passes only where no one else
// may write. A refusal is one line on standard error.
bool builderFoldersAreSafe(bool make);
