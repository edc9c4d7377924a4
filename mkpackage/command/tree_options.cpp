// mkpackage --tree's command line: the game's folder, the package, the
// shortcut run with each --link's --arguments and --icon, the --exclude
// patterns and --uninstaller, read in one pass (tree_plan.h).
#include <string>
#include <vector>

#include "mkpackage/base/messages.h"
#include "mkpackage/command/modes.h"
#include "mkpackage/tree/exclude_patterns.h"
#include "mkpackage/tree/tree_items.h"
#include "mkpackage/writing/tree_plan.h"

namespace {

// One --link, --shortcut, --arguments or --icon option, with its value, onto
// the shortcut run as given.
void readShortcutOption(const std::string& option, const char* value,
                        std::vector<ShortcutSource>* run) {
    if (option == "--shortcut") {
        ShortcutSource source;
        // A source with a path is a ready-made shortcut; an empty path marks one made by --link.
        // --arguments and --icon tell them apart by this, so an empty FILE is refused.
        source.path = value;
        if (source.path.empty()) die("--shortcut needs a file");
        run->push_back(source);
    } else if (option == "--link") {
        std::string given = value;
        // Split at the first '=', so "Game.lnk=a=b.exe" gives the name "Game.lnk" and the target
        // "a=b.exe".
        size_t equals = given.find('=');
        if (equals == std::string::npos) die("--link takes NAME.lnk=TARGET, not " + given);
        ShortcutSource source;
        source.linkName = given.substr(0, equals);
        source.target = given.substr(equals + 1);
        run->push_back(source);
    } else if (option == "--arguments") {
        // hasArguments, not the text, tells whether arguments were given: --arguments "" counts,
        // and a second one is still refused.
        if (run->empty() || !run->back().path.empty() || run->back().hasArguments) {
            die("--arguments belongs after the --link it is for, once");
        }
        run->back().arguments = value;
        run->back().hasArguments = true;
    } else {  // --icon
        // An icon has no such flag: empty means none given, so an empty value is refused here to
        // keep the test for a repeat true.
        if (run->empty() || !run->back().path.empty() || !run->back().icon.empty() ||
            value[0] == 0) {
            die("--icon belongs after the --link it is for, once, with a file");
        }
        run->back().icon = value;
    }
}

}  // namespace

// Goes left to right and dies at the first bad option. Order matters in the shortcut run, where
// --arguments and --icon change the last shortcut read so far.
TreeOptions readTreeOptions(int argc, char** argv) {
    TreeOptions options;
    for (int arg = 1; arg < argc; ++arg) {
        std::string option = argv[arg];
        if (option == "--uninstaller") {
            options.uninstaller = true;
            continue;
        }
        bool valued = option == "--tree" || option == "--shortcut" || option == "--link" ||
                      option == "--arguments" || option == "--icon" || option == "--exclude";
        // Checked before argv[arg + 1] is read below. The value is taken as it stands, even with
        // leading dashes: "--arguments --windowed" passes "--windowed".
        if (valued && arg + 1 >= argc) die(option + " needs a value (see mkpackage --help)");
        if (option == "--tree") {
            options.tree = argv[++arg];
        } else if (option == "--exclude") {
            std::string why;
            if (!addExcludePattern(argv[++arg], &why)) die(why);
        } else if (valued) {
            readShortcutOption(option, argv[arg + 1], &options.shortcuts);
            ++arg;
        } else if (option.compare(0, 2, "--") != 0 && options.out.empty()) {
            // The first word without "--" is OUT, wherever it stands among the options; a second
            // one ends the run.
            options.out = option;
        } else if (option.compare(0, 2, "--") == 0) {
            die("unknown option " + option + " for --tree (see mkpackage --help)");
        } else {
            die("one OUT only: both " + options.out + " and " + option + " were given");
        }
    }
    if (options.tree.empty() || options.out.empty()) {
        die("--tree needs the game's folder GAME and the package OUT");
    }
    while (options.tree.size() > 1 && options.tree.back() == '/') options.tree.pop_back();
    // Set only after trailing slashes are gone: "game//" becomes "game", while "/" alone stays.
    gameFolder = options.tree;
    return options;
}
