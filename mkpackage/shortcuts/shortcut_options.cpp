// mkpackage --tree's shortcut options: --link NAME.lnk=TARGET (with
// --arguments and --icon), a shortcut file made here to a file of the tree
// or to the uninstaller --uninstaller packs, and --shortcut FILE, a
// ready-made one.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "installer/package.h"
#include "mkpackage/base/host_files.h"
#include "mkpackage/rules/name_table.h"
#include "mkpackage/shortcuts/shell_link.h"
#include "mkpackage/shortcuts/shortcuts.h"
#include "mkpackage/tree/exclude_patterns.h"
#include "mkpackage/tree/tree_items.h"
#include "platform/host/host.h"
#include "uninstaller/uninstall_list.h"

namespace {

// The largest ready-made shortcut file taken: a shortcut holds a few
// paths and strings of at most a thousand characters each.
constexpr uint64_t kLargestShortcutFile = 64 * 1024;

// The install folder as a shortcut names it.
const char kLinkInstallFolder[] = "C:\\Program Files\\Veltrane\\";

// The longest full path Windows takes (MAX_PATH less the terminator).
constexpr size_t kLongestWindowsPath = 259;

bool endsWithLnk(const std::string& name) {
    if (name.size() < 4) return false;
    std::string end = name.substr(name.size() - 4);
    for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return end == ".lnk";
}

// A shortcut's name: an entry name ending in .lnk with a name before it,
// which the shell shows as the shortcut's title (and --link writes as its
// description; an empty one makes a file some readers reject).
void checkShortcutName(const Item& item, const std::string& given) {
    if (!endsWithLnk(item.name)) {
        problem(given, "the shortcut's name must end in .lnk");
    } else if (item.name.size() == 4) {
        problem(given, "the shortcut needs a name before .lnk");
    }
    checkName(item);
}

// The entry name of a --link target (UTF-8, '/' or '\\' between folders), in
// 1252 with backslashes; false when a component has no 1252 form.
bool targetEntryName(const std::string& target, std::string* name) {
    name->clear();
    size_t start = 0;
    for (size_t i = 0; i <= target.size(); ++i) {
        if (i < target.size() && target[i] != '/' && target[i] != '\\') continue;
        std::string component;
        if (!utf8To1252(target.substr(start, i - start), &component)) return false;
        if (!name->empty()) *name += '\\';
        *name += component;
        start = i + 1;
    }
    return true;
}

// The item of the tree with this entry name, a folder or a file, or
// nullptr; with ignoringCase, one named so but for letter case.
const Item* itemOfTree(const std::vector<Item>& items, const std::string& name,
                       bool ignoringCase) {
    for (const Item& item : items) {
        if (item.name == name) return &item;
    }
    if (!ignoringCase) return nullptr;
    std::string key = windowsNameKey(name);
    for (const Item& item : items) {
        if (windowsNameKey(item.name) == key) return &item;
    }
    return nullptr;
}

// A --link's target or icon as given (a path below the game's folder,
// '/' or '\\' between folders) as a host path in the game's folder:
// "game/docs/readme.txt", one separator throughout.
std::string inGame(const std::string& asGiven) {
    std::string below = asGiven;
    for (char& c : below) c = c == '\\' ? '/' : c;
    return gameFolder + "/" + below;
}

// Whether a target as given is a plain path below the game's folder: not
// absolute, and no component empty, "." or "..".
bool isPlainPathBelow(const std::string& asGiven) {
    size_t start = 0;
    for (size_t i = 0; i <= asGiven.size(); ++i) {
        if (i < asGiven.size() && asGiven[i] != '/' && asGiven[i] != '\\') continue;
        std::string component = asGiven.substr(start, i - start);
        if (component.empty() || component == "." || component == "..") return false;
        start = i + 1;
    }
    return true;
}

// Why a --link's target or icon (asGiven, name its entry name) names no
// file of the tree, in the packager's words with the fix: not a path below
// the game's folder, a file there but for letter case, a folder, or a file
// --exclude leaves out.
std::string whyNotInTree(const std::vector<Item>& items, const std::string& asGiven,
                         const std::string& name, const char* what) {
    std::string start = std::string("the ") + what + " ";
    if (!isPlainPathBelow(asGiven)) {
        return start + asGiven + " is not a path below the game's folder " + gameFolder +
               ": name a file in it as the package stores it, such as veltrane.exe or "
               "docs\\readme.txt";
    }
    const Item* found = itemOfTree(items, name, true);
    if (found != nullptr && found->name != name) {
        return start + inGame(asGiven) + " is not in the game's folder, but " +
               hostPathOf(*found) + " is, differing only in letter case: write it as the "
               "folder has it, " + utf8From1252(found->name.data(), found->name.size());
    }
    if (found != nullptr) {
        return start + inGame(asGiven) + " is a folder: a shortcut opens a file in it";
    }
    std::string relative = inGame(asGiven).substr(gameFolder.size() + 1);
    if (const ExcludePattern* pattern = patternLeavingOut(relative)) {
        return start + inGame(asGiven) + " is left out of the package by --exclude '" +
               pattern->given + "': leave out less, or name another file";
    }
    return start + inGame(asGiven) + " is not a file in the game's folder";
}

// The file a --link's target or icon names (asGiven, in 1252 as *name):
// a file of the tree, or the uninstaller, which lies at the top of the
// install folder without being in the game's folder, named in any letter
// case, as Windows finds it. nullptr, with the problem noted, when it is
// neither; *name becomes the name the package holds the file by.
const Item* linkedFile(const std::vector<Item>& items, const Item* uninstaller,
                       const std::string& given, const std::string& asGiven, const char* what,
                       std::string* name) {
    if (windowsNameKey(*name) == windowsNameKey(kUninstallerName)) {
        if (uninstaller == nullptr) {
            problem(given, std::string("the ") + what + " " + asGiven + " is the uninstaller, "
                           "which only --uninstaller packs: add --uninstaller");
            return nullptr;
        }
        *name = kUninstallerName;
        return uninstaller;
    }
    const Item* file = itemOfTree(items, *name, false);
    if (file == nullptr || file->folder) {
        problem(given, whyNotInTree(items, asGiven, *name, what));
        return nullptr;
    }
    return file;
}

// Makes the shortcut file a --link asks for: it opens the tree's file TARGET
// where the installer puts it, started in that file's folder, with that
// file's first icon (or --icon's), and NAME (less ".lnk") as its
// description.
void makeLink(const ShortcutSource& source, const std::vector<Item>& items,
              const Item* uninstaller, Item* item) {
    std::string given = "--link " + source.linkName + "=" + source.target;
    item->hostPath = given;
    bool named = nameIn1252(given, source.linkName, &item->name);
    if (named) checkShortcutName(*item, given);
    std::string targetName;
    if (!targetEntryName(source.target, &targetName)) {
        problem(given, "the target's name has a character that Windows' code page 1252 "
                       "lacks");
        return;
    }
    const Item* target = linkedFile(items, uninstaller, given, source.target, "target",
                                    &targetName);
    if (target == nullptr) return;
    std::string iconName = targetName;
    const Item* icon = target;
    if (!source.icon.empty()) {
        if (!targetEntryName(source.icon, &iconName)) {
            problem(given, "the icon " + inGame(source.icon) + " has a character that "
                           "Windows' code page 1252 lacks");
            return;
        }
        icon = linkedFile(items, uninstaller, given, source.icon, "icon", &iconName);
        if (icon == nullptr) return;
    }
    std::string shown = icon->part != Item::Part::game
                            ? icon->hostPath
                            : inGame(source.icon.empty() ? source.target : source.icon);
    std::string warned = iconWarning(*icon, shown, !source.icon.empty());
    if (!warned.empty()) warning(given, warned);
    std::string arguments;
    if (!utf8To1252(source.arguments, &arguments)) {
        problem(given, "the arguments have a character that Windows' code page 1252 lacks");
        return;
    }
    ShellLink link;
    link.target = kLinkInstallFolder + targetName;
    size_t slash = link.target.rfind('\\');
    link.workingFolder = link.target.substr(0, slash);
    link.iconFile = kLinkInstallFolder + iconName;
    link.description = named ? item->name.substr(0, item->name.size() - 4) : "";
    link.arguments = arguments;
    link.targetSize = static_cast<uint32_t>(target->size);
    if (link.target.size() > kLongestWindowsPath) {
        problem(given, "the target's path is " + std::to_string(link.target.size()) +
                           " characters, over the " + std::to_string(kLongestWindowsPath) +
                           " Windows takes");
        return;
    }
    if (link.arguments.size() > kLongestShellLinkText ||
        link.description.size() > kLongestShellLinkText) {
        problem(given, "the arguments or the name are over the " +
                           std::to_string(kLongestShellLinkText) +
                           " characters a shortcut holds");
        return;
    }
    item->content = shellLinkBytes(link);
}

}  // namespace

std::vector<Item> readShortcuts(const std::vector<ShortcutSource>& sources,
                                const std::vector<Item>& items, const Item* uninstaller) {
    std::vector<Item> shortcuts;
    for (size_t index = 0; index < sources.size(); ++index) {
        const ShortcutSource& source = sources[index];
        if (index >= static_cast<size_t>(kShortcutRunLength)) {
            std::string given = source.path.empty()
                                    ? "--link " + source.linkName + "=" + source.target
                                    : source.path;
            problem(given, "a shortcut past the third: the installer places only the first "
                           "three (two on the desktop, three in the start menu), so it would "
                           "never be installed");
            continue;
        }
        if (source.path.empty()) {
            Item item;
            makeLink(source, items, uninstaller, &item);
            shortcuts.push_back(item);
            continue;
        }
        const std::string& path = source.path;
        Item item;
        item.hostPath = path;
        size_t slash = path.rfind('/');
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        struct stat info;
        if (lstat(path.c_str(), &info) != 0) {
            problem(path, std::string("missing shortcut file: ") + std::strerror(errno));
            continue;
        }
        if (nameIn1252(path, base, &item.name)) checkShortcutName(item, path);
        // Only a shortcut file itself: a symbolic link, or any other file
        // under a .lnk name, could pack whatever it names into a package
        // that is published.
        FileRead how;
        how.followLinks = false;
        how.largest = kLargestShortcutFile;
        std::string error;
        if (!readRegularFile(path, how, &item.content, &error)) {
            problem(path, error);
        } else if (!isShellLink(item.content)) {
            problem(path, "not a shortcut file (it does not start with a shell link's header "
                          "and class id)");
        }
        shortcuts.push_back(item);
    }
    return shortcuts;
}
