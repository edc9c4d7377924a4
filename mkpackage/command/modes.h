// mkpackage/command/ holds the command and its modes: main, --tree's steps, --check, --list, the manifest.
//
// The modes of mkpackage, each in its own file; main (mkpackage.cpp) picks
// one by its first argument.
#pragma once

#include "mkpackage/writing/tree_plan.h"

// mkpackage --tree: a package made from the game's folder (tree_mode.cpp).
int makePackageFromTree(int argc, char** argv);

// mkpackage --check: whether the installer installs a package as it reads
// (check_mode.cpp).
int checkPackageFile(const char* path);

// mkpackage --list: the table and the verdict of the installer's own checker
// (check_mode.cpp).
int listPackage(const char* path);

// mkpackage [options] OUT MANIFEST: a test package from a manifest of
// entries, damaged ones included (manifest_mode.cpp).
int writePackageFromManifest(int argc, char** argv);

// mkpackage --tree's command line, read in one pass (tree_options.cpp): a
// wrong command line ends the run.
TreeOptions readTreeOptions(int argc, char** argv);
