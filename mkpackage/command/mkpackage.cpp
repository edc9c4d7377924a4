// mkpackage: writes the installer's package file, from the game's folder or
// from a manifest of entries, and checks or lists one. The installer itself
// only reads packages. Each mode lives in its own file; this one only
// chooses among them.
#include <cstdio>
#include <cstring>

#include "mkpackage/command/modes.h"

// Matches the first argument against the mode names and returns the chosen mode's result as the
// exit status of the process. Help and version are answered here, and a wrong first argument gets
// a one-line message on standard error and status 1. The manifest mode has no name of its own, so
// it is what remains once the named modes have been ruled out, and their tests must stay ahead of
// it. A mode that takes options gets argc and argv whole and parses them itself, while --check and
// --list go through onePackage and receive just a path.
static const char kUsage[] =
    "usage: mkpackage --tree GAME [--exclude PATTERN]... [--uninstaller]\n"
    "                 SHORTCUT SHORTCUT SHORTCUT OUT\n"
    "       mkpackage --check PACKAGE\n"
    "       mkpackage --list PACKAGE\n"
    "       mkpackage [--short-terminator | --no-terminator] [--truncate N]\n"
    "                 [--allow-bad-names] OUT MANIFEST\n"
    "       mkpackage --help | --version\n"
    "\n"
    "--tree GAME  makes the package OUT from the game's folder GAME: every folder and\n"
    "    file in it, then the three shortcuts, the first named kelvo320.lnk. The first\n"
    "    two go on the desktop, all three in the start menu. Everything is checked\n"
    "    before OUT is written; each problem is one line naming the path concerned.\n"
    "  Limits: a path below GAME is at most 15 bytes in code page 1252 (maps\\l1.map),\n"
    "      its characters those 1252 has; a package under 2 GiB; the shortcuts\n"
    "      exactly three, the first named kelvo320.lnk; a shortcut's target path at\n"
    "      most 259 characters and its arguments and name 1023.\n"
    "  --exclude PATTERN  leaves out the files and folders a shell pattern matches, as\n"
    "      tar does: against the path below GAME (docs/notes.txt) and against the\n"
    "      name alone ('.git', '*.bak'). May be given more than once.\n"
    "        docs            every file or folder named docs, at any depth\n"
    "        docs\\readme.txt that path: \\ and / are both separators\n"
    "        sounds/         folders only\n"
    "        /docs, ./docs   GAME's own docs only; * stays in one folder\n"
    "        *.bak           any name ending in .bak; * crosses folders\n"
    "      A pattern that leaves nothing out is a warning.\n"
    "  --uninstaller  packs the Windows uninstaller uninstal.exe (the one installed\n"
    "      with mkpackage, or the win32 build's) and uninstal.lst, the list of what the\n"
    "      install writes, at the top of the install folder; one of the three\n"
    "      shortcuts must open it: --link uninstal.lnk=uninstal.exe. The uninstaller\n"
    "      removes what the list names, and keeps files the player changed or added.\n"
    "  A SHORTCUT is one of:\n"
    "  --link NAME.lnk=TARGET  a shortcut made here to TARGET, a file of GAME\n"
    "      (veltrane.exe, docs/readme.txt), as the installer puts it under\n"
    "      C:\\Program Files\\Veltrane\\, started in its folder, showing its icon.\n"
    "    --arguments ARGS  after a --link: what the shortcut passes to TARGET.\n"
    "    --icon FILE       after a --link: a file of GAME whose icon the shortcut\n"
    "                      shows, for a target with none of its own (a .txt file).\n"
    "  --shortcut FILE  a shortcut file made elsewhere, packed as it is.\n"
    "--check PACKAGE  says whether the installer installs PACKAGE, each problem on a\n"
    "    line of its own; exit status 0 when it does. A package with uninstal.lst must\n"
    "    carry uninstal.exe, and the list must be the one its table calls for.\n"
    "--list PACKAGE  shows what PACKAGE holds, entry by entry, names as the installer\n"
    "    shows them, and whether the installer accepts it.\n"
    "OUT MANIFEST  makes a test package, damaged ones included, from MANIFEST (- for\n"
    "    standard input): one entry a line, NAME, FLAGS and CONTENT between tabs.\n"
    "    CONTENT is - (none), text:STRING, file:PATH, zeros:N, same:I (entry I's\n"
    "    content) or raw:OFFSET:SIZE (unchecked); NAME and text take %XX for any byte.\n"
    "  --short-terminator, --no-terminator  end the table short, or not at all.\n"
    "  --truncate N       cut the package to N bytes.\n"
    "  --allow-bad-names  let names through that the installer refuses.\n"
    "--help  this text.  --version  mkpackage's version.\n";

// One PACKAGE for --check and --list; anything else is named as wrong.
static int onePackage(int argc, char** argv, int (*mode)(const char*)) {
    // argc counts the program name and the mode too, so exactly one PACKAGE makes 3. The message
    // subtracts those two: a bare --list reports 0 arguments, and --list a b has argc 4 and
    // reports 2. Callers must have seen that argv[1] exists.
    if (argc == 3) return mode(argv[2]);
    std::fprintf(stderr,
                 "mkpackage: %s takes one PACKAGE, not %d arguments (see mkpackage --help)\n",
                 argv[1], argc - 2);
    return 1;
}

// A mode is recognized in first place only. In --no-terminator --check P the first argument leads
// to the manifest mode, whose own option loop then ends the run at --check as unknown.
int main(int argc, char** argv) {
    bool help =
        argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    bool version = argc > 1 && std::strcmp(argv[1], "--version") == 0;
    // Extra arguments are refused rather than ignored, so a script that adds --help or --version
    // to a longer command gets status 1 and not a misleading 0.
    if ((help || version) && argc > 2) {
        std::fprintf(stderr, "mkpackage: %s takes no arguments, not %d (see mkpackage --help)\n",
                     argv[1], argc - 2);
        return 1;
    }
    if (help) {
        // fputs, not printf: the text contains %XX, which printf would take for a conversion.
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (version) {
        std::printf("mkpackage (Veltrane) %s\n", VELTRANE_VERSION);
        return 0;
    }
    // The two modes differ in status for a package with findings beyond warnings: --list returns
    // 2, --check returns 1.
    if (argc > 1 && std::strcmp(argv[1], "--list") == 0) return onePackage(argc, argv, listPackage);
    if (argc > 1 && std::strcmp(argv[1], "--check") == 0) {
        return onePackage(argc, argv, checkPackageFile);
    }
    if (argc > 1 && std::strcmp(argv[1], "--tree") == 0) return makePackageFromTree(argc, argv);
    // The manifest mode's own options are the only others.
    static const char* const manifestOptions[] = {"--short-terminator", "--no-terminator",
                                                  "--truncate", "--allow-bad-names"};
    // A lone "-" passes as an OUT name. Anything longer that starts with a dash must be a known
    // option, which also stops -x here: the manifest mode takes only a double dash for an option
    // and would read -x as OUT.
    if (argc > 1 && argv[1][0] == '-' && argv[1][1] != 0) {
        bool known = false;
        // Whole strings are compared, so --truncate=5 is unknown. An option added to the manifest
        // mode must be listed here too, or it works only after another option and is refused in
        // first place.
        for (const char* option : manifestOptions) known |= std::strcmp(argv[1], option) == 0;
        if (!known) {
            std::fprintf(stderr, "mkpackage: unknown option %s (see mkpackage --help)\n", argv[1]);
            return 1;
        }
    }
    // Catches no arguments at all and a single one, such as OUT alone. Options can still leave too
    // few names: --no-terminator OUT has argc 3, passes here, and is refused by the manifest
    // mode's own count.
    if (argc < 3) {
        std::fputs("mkpackage: give a mode, or OUT and MANIFEST (see mkpackage --help)\n", stderr);
        return 1;
    }
    return writePackageFromManifest(argc, argv);
}
