// mkpackage: writes the installer's package file, from the game's folder or
// from a manifest of entries, and checks or lists one. The installer itself
// only reads packages. Each mode lives in its own file; this one only
// chooses among them.
#include <cstdio>
#include <cstring>

#include "mkpackage/modes.h"

static const char kUsage[] =
    "usage:\n"
    "  mkpackage --tree GAME {--shortcut FILE | --link NAME.lnk=TARGET [--arguments ARGS]\n"
    "            [--icon FILE]}... OUT\n"
    "      a release package made from the folder GAME, with three shortcuts, the first\n"
    "      named kelvo320.lnk: the first two go on the desktop, all three in the start\n"
    "      menu; checked whole before it is written\n"
    "  mkpackage --check PACKAGE\n"
    "      whether the installer installs PACKAGE as it reads; each finding on standard error\n"
    "  mkpackage --list PACKAGE\n"
    "      the table, and whether the installer's own checker accepts it\n"
    "  mkpackage [--short-terminator | --no-terminator] [--truncate N] [--allow-bad-names]\n"
    "            OUT MANIFEST\n"
    "      a test package from a manifest (see mkpackage/manifest_mode.cpp), damaged ones included\n";

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--list") == 0) return listPackage(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0) return checkPackageFile(argv[2]);
    if (argc > 1 && std::strcmp(argv[1], "--tree") == 0) return makePackageFromTree(argc, argv);
    if (argc < 3) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    return writePackageFromManifest(argc, argv);
}
