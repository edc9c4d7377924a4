// mkpackage --tree's shortcut options: --link NAME.lnk=TARGET (with
// --arguments and --icon), a shortcut file made here from the tree, and
// --shortcut FILE, a ready-made one.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "installer/package.h"
#include "mkpackage/package_writer.h"
#include "mkpackage/shell_link.h"
#include "mkpackage/tree_items.h"
#include "platform/host.h"

namespace {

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

// The file item of the tree with this entry name, or nullptr.
const Item* fileOfTree(const std::vector<Item>& items, const std::string& name) {
    for (const Item& item : items) {
        if (!item.folder && item.name == name) return &item;
    }
    return nullptr;
}

// Whether a file can give a shortcut its icon: a program or library (a
// Windows executable starts "MZ") or an icon file (00 00 01 00).
bool hasIcons(const std::string& path) {
    unsigned char start[4] = {};
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return true;  // told of when it is read
    size_t got = std::fread(start, 1, sizeof start, file);
    std::fclose(file);
    return (got >= 2 && start[0] == 'M' && start[1] == 'Z') ||
           (got == 4 && start[0] == 0 && start[1] == 0 && start[2] == 1 && start[3] == 0);
}

// Makes the shortcut file a --link asks for: it opens the tree's file TARGET
// where the installer puts it, started in that file's folder, with that
// file's first icon (or --icon's), and NAME (less ".lnk") as its
// description.
void makeLink(const ShortcutSource& source, const std::vector<Item>& items, Item* item) {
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
    const Item* target = fileOfTree(items, targetName);
    if (target == nullptr) {
        problem(given, "the target " + gameFolder + "/" + source.target +
                           " is not a file in the game's folder");
        return;
    }
    std::string iconName = targetName;
    const Item* icon = target;
    if (!source.icon.empty() && (!targetEntryName(source.icon, &iconName) ||
                                 (icon = fileOfTree(items, iconName)) == nullptr)) {
        problem(given, "the icon " + gameFolder + "/" + source.icon +
                           " is not a file in the game's folder");
        return;
    }
    if (!hasIcons(icon->hostPath)) {
        warning(given, source.icon.empty()
                           ? "the target has no icon of its own and no --icon is given: Wine's "
                             "menu builder makes no entry for such a shortcut (give --icon "
                             "with the game's .exe)"
                           : "the --icon file " + source.icon + " is neither a program nor an "
                             "icon file, so the shortcut shows none");
    }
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
                                const std::vector<Item>& items) {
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
            makeLink(source, items, &item);
            shortcuts.push_back(item);
            continue;
        }
        const std::string& path = source.path;
        Item item;
        item.hostPath = path;
        size_t slash = path.rfind('/');
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        struct stat info;
        if (stat(path.c_str(), &info) != 0) {
            problem(path, std::string("missing shortcut file: ") + std::strerror(errno));
            continue;
        }
        if (nameIn1252(path, base, &item.name)) checkShortcutName(item, path);
        std::string error;
        if (!readRegularFile(path, FileRead(), &item.content, &error)) problem(path, error);
        shortcuts.push_back(item);
    }
    return shortcuts;
}
