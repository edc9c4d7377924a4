// mkpackage --tree's judgement of a shortcut's icon: whether the file a
// --link takes its icon from (its target, or --icon's) is a Windows program
// with an icon group, an icon file, a program with none, or neither, read
// from its content rather than its name.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "mkpackage/shortcuts/shortcuts.h"
#include "mkpackage/tree/tree_items.h"

namespace {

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

// What the item holds, read through a stream: a tree file as the walk
// found it, or the bytes in memory (the uninstaller --uninstaller packs).
IconSource iconSourceOf(const Item& item) {
    std::string why;
    int descriptor = -1;
    FILE* file = nullptr;
    if (item.inMemory) {
        if (!item.content.empty()) {
            file = fmemopen(const_cast<char*>(item.content.data()), item.content.size(), "rb");
        }
    } else {
        descriptor = openAsWalked(item, &why);
        if (descriptor >= 0) file = fdopen(descriptor, "rb");
    }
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

}  // namespace

std::string iconWarning(const Item& icon, const std::string& shown, bool iconGiven) {
    IconSource source = iconSourceOf(icon);
    const char* what = iconGiven ? "the --icon file " : "the target ";
    if (source == IconSource::programNoIcon) {
        return what + shown + " is a Windows program with no icon resource: the shortcut, its "
               "menu entry and its desktop icon show none (give --icon with a program or .ico "
               "that has one)";
    }
    if (source == IconSource::noProgram && (iconGiven || namedAsProgram(shown))) {
        return what + shown + (namedAsProgram(shown)
                                   ? " is named as a program but is no Windows program"
                                   : " is neither a program nor an icon file") +
               ", so the shortcut shows no icon";
    }
    return "";
}
