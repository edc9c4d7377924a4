// mkpackage --tree's shortcut options: --link NAME.lnk=TARGET (with
// --arguments and --icon), a shortcut file made here from the tree, and
// --shortcut FILE, a ready-made one.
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
#include "mkpackage/package_writer.h"
#include "mkpackage/shell_link.h"
#include "mkpackage/tree_items.h"
#include "platform/host/host.h"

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

// The file item of the tree with this entry name, or nullptr.
const Item* fileOfTree(const std::vector<Item>& items, const std::string& name) {
    for (const Item& item : items) {
        if (!item.folder && item.name == name) return &item;
    }
    return nullptr;
}

// What a file holds for a shortcut's icon, read from its content.
enum class IconSource {
    icons,         // a Windows program or library with an icon group, or an .ico file
    programNoIcon, // a Windows program or library with no icon group resource
    noProgram,     // neither: a document, which the desktop shows by its type
    unreadable,    // told of when the tree's file is read
};

// Little-endian fields of a file, read where they stand; false past its end.
bool readAt(FILE* file, long offset, void* out, size_t size) {
    return std::fseek(file, offset, SEEK_SET) == 0 && std::fread(out, 1, size, file) == size;
}

uint32_t little(const unsigned char* bytes, size_t size) {
    uint32_t value = 0;
    for (size_t i = size; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

// Whether the PE image open in file has an icon group (RT_GROUP_ICON, 14)
// at the top of its resource tree: the icon Windows' shell and Wine's menu
// builder take for a shortcut to it. *isPe says whether it is a PE at all.
bool peHasIconGroup(FILE* file, bool* isPe) {
    unsigned char field[4];
    *isPe = false;
    if (!readAt(file, 0x3C, field, 4)) return false;
    long header = static_cast<long>(little(field, 4));
    unsigned char coff[24];
    if (!readAt(file, header, coff, sizeof coff) || std::memcmp(coff, "PE\0\0", 4) != 0) {
        return false;
    }
    *isPe = true;
    uint32_t sections = little(coff + 6, 2);
    uint32_t optionalSize = little(coff + 20, 2);
    long optional = header + 24;
    unsigned char magic[2];
    if (!readAt(file, optional, magic, 2)) return false;
    long directories = optional + (little(magic, 2) == 0x20B ? 112 : 96);
    unsigned char resource[8];
    if (!readAt(file, directories + 2 * 8, resource, 8)) return false;
    uint32_t resourceAddress = little(resource, 4);
    if (resourceAddress == 0) return false;
    // The section that holds the resource tree gives its place in the file.
    long tree = -1;
    for (uint32_t i = 0; i < sections && tree < 0; ++i) {
        unsigned char section[40];
        if (!readAt(file, optional + static_cast<long>(optionalSize) + 40L * i, section, 40)) {
            return false;
        }
        uint32_t address = little(section + 12, 4);
        uint32_t size = std::max(little(section + 8, 4), little(section + 16, 4));
        if (resourceAddress >= address && resourceAddress - address < size) {
            tree = static_cast<long>(little(section + 20, 4) + (resourceAddress - address));
        }
    }
    unsigned char root[16];
    if (tree < 0 || !readAt(file, tree, root, sizeof root)) return false;
    uint32_t named = little(root + 12, 2);
    uint32_t numbered = little(root + 14, 2);
    for (uint32_t i = named; i < named + numbered; ++i) {
        unsigned char entry[8];
        if (!readAt(file, tree + 16 + 8L * i, entry, 8)) return false;
        if (little(entry, 4) == 14) return true;
    }
    return false;
}

IconSource iconSourceOf(const Item& item) {
    std::string why;
    int descriptor = openAsWalked(item, &why);
    FILE* file = descriptor < 0 ? nullptr : fdopen(descriptor, "rb");
    if (file == nullptr) {
        if (descriptor >= 0) close(descriptor);
        return IconSource::unreadable;
    }
    unsigned char start[4] = {};
    size_t got = std::fread(start, 1, sizeof start, file);
    IconSource source = IconSource::noProgram;
    bool isPe = false;
    if (got == 4 && start[0] == 0 && start[1] == 0 && start[2] == 1 && start[3] == 0) {
        source = IconSource::icons;
    } else if (got >= 2 && start[0] == 'M' && start[1] == 'Z') {
        source = peHasIconGroup(file, &isPe) ? IconSource::icons : IconSource::programNoIcon;
        if (!isPe) source = IconSource::noProgram;
    }
    std::fclose(file);
    return source;
}

// Whether a name is that of a program or library, which the shell runs or
// loads rather than opening it with another program.
bool namedAsProgram(const std::string& name) {
    static const char* const endings[] = {".exe", ".dll", ".com", ".scr"};
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* ending : endings) {
        size_t length = std::strlen(ending);
        if (lower.size() >= length && lower.compare(lower.size() - length, length, ending) == 0) {
            return true;
        }
    }
    return false;
}

// The warning a shortcut's icon draws, from the content of the file it is
// taken from; empty for none. A document with no --icon draws none: the
// desktop shows it with the icon of the program that opens its type.
std::string iconWarning(const Item& icon, const std::string& iconName, bool iconGiven) {
    std::string shown = gameFolder + "/" + iconName;
    IconSource source = iconSourceOf(icon);
    const char* what = iconGiven ? "the --icon file " : "the target ";
    if (source == IconSource::programNoIcon) {
        return what + shown + " is a Windows program with no icon resource: the shortcut, its "
               "menu entry and its desktop icon show none (give --icon with a program or .ico "
               "that has one)";
    }
    if (source == IconSource::noProgram && (iconGiven || namedAsProgram(iconName))) {
        return what + shown + (namedAsProgram(iconName)
                                   ? " is named as a program but is no Windows program"
                                   : " is neither a program nor an icon file") +
               ", so the shortcut shows no icon";
    }
    return "";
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
    std::string warned = iconWarning(*icon, source.icon.empty() ? source.target : source.icon,
                                     !source.icon.empty());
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
