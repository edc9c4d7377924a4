// Removing what the install wrote, as its list names it, and nothing else:
// a file goes only while its bytes are the package's, a folder only once it
// is empty, and nothing is ever removed through a link or reparse point.
#include <cstring>

#include "installer/folders.h"
#include "platform/platform.h"
#include "support/fileio.h"
#include "support/messages.h"
#include "uninstaller/uninstaller.h"

ListItem* listItems;
int listItemCount;
const char uninstallListPath[] = "c:\\Program Files\\Veltrane\\uninstal.lst";

KeptItem keptShown[kKeptShown];
int keptCount;
bool programAtRestart;
bool folderAtRestart;

// Larger than the list of any package the format can hold a table for.
static const int32_t kLargestList = 64 << 20;

// folder followed by name into path; false when it would not fit.
static bool joinPath(char (&path)[kPathSize], const char* folder, const char* name) {
    size_t folderLength = std::strlen(folder);
    size_t nameLength = std::strlen(name);
    if (folderLength + nameLength > kPathSize - 1) return false;
    std::memcpy(path, folder, folderLength);
    std::memcpy(path + folderLength, name, nameLength + 1);
    return true;
}

// A folder's path without its closing backslash, as removal takes it.
static void withoutClosingBackslash(char (&path)[kPathSize], const char* folder) {
    joinPath(path, folder, "");
    size_t length = std::strlen(path);
    if (length > 0 && path[length - 1] == '\\') path[length - 1] = 0;
}

// Counts one kept item, and names it in the last box while there is room.
static void keep(const char* path, KeptReason reason) {
    if (keptCount < kKeptShown) {
        KeptItem& kept = keptShown[keptCount];
        joinPath(kept.path, path, "");
        kept.reason = reason;
    }
    ++keptCount;
}

// Whether every item below a folder comes after a folder item of that
// folder, as in every package's table, where a folder is made before
// anything is written into it. The removal relies on it: each listed folder
// is looked at (and a link there removed) before anything below it, so no
// path through a link is ever taken. Names are compared byte for byte, as
// mkpackage writes them; the look-up is a table of the folders seen so far.
static const char* unlistedParent(int* badItem) {
    int slots = 16;
    while (slots < 2 * listItemCount) slots *= 2;
    auto* seen = static_cast<const char**>(platformAllocate(sizeof(const char*) * slots));
    if (seen == nullptr) return "not enough memory to check the list";
    std::memset(seen, 0, sizeof(const char*) * slots);
    const char* problem = nullptr;
    for (int index = 0; index < listItemCount && problem == nullptr; ++index) {
        const char* name = listItems[index].name;
        const char* last = std::strrchr(name, '\\');
        size_t lengths[2] = {last == nullptr ? 0 : static_cast<size_t>(last - name),
                             std::strlen(name)};
        bool isFolder = listItems[index].kind == ListItemKind::folder;
        for (int pass = 0; pass < 2; ++pass) {
            size_t length = lengths[pass];
            if (pass == 0 && length == 0) continue;  // directly in the install folder
            if (pass == 1 && !isFolder) break;
            uint32_t hash = 2166136261u;
            for (size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(name[i])) * 16777619u;
            int slot = static_cast<int>(hash & static_cast<uint32_t>(slots - 1));
            bool found = false;
            while (seen[slot] != nullptr) {
                if (std::strlen(seen[slot]) == length && std::memcmp(seen[slot], name, length) == 0) {
                    found = true;
                    break;
                }
                slot = (slot + 1) & (slots - 1);
            }
            if (pass == 0 && !found) {
                *badItem = index;
                problem = "an item whose folder the list does not name before it";
            }
            if (pass == 1 && !found) seen[slot] = name;
        }
    }
    platformRelease(seen);
    return problem;
}

void loadUninstallList() {
    char folder[kPathSize];
    withoutClosingBackslash(folder, installFolder);
    if (platformPathKind(folder) == PathKind::link) {
        fatalError("'%s' is a link or reparse point: the uninstaller removes nothing through "
                   "one. Nothing was removed.",
                   installFolder);
    }
    // Whatever stands there but a file (a folder, a link, a device) is a
    // damaged list, not a missing one: the game is there. A link is not
    // read through: the install wrote the list as a file.
    PathKind kind = platformPathKind(uninstallListPath);
    if (kind == PathKind::absent) {
        fatalError("no uninstall list '%s': Veltrane is not installed, or was installed "
                   "without an uninstaller",
                   uninstallListPath);
    }
    if (kind != PathKind::file) {
        fatalError("the uninstall list '%s' is damaged: it is not a file (a folder, a link or a "
                   "device stands there). Nothing was removed.",
                   uninstallListPath);
    }
    int32_t size = fsFileSize(uninstallListPath);
    if (size == 0) {
        fatalError("the uninstall list '%s' is empty, or cannot be read. Nothing was removed.",
                   uninstallListPath);
    }
    if (size < 0 || size > kLargestList) {
        fatalError("the uninstall list '%s' is not one: it is too large", uninstallListPath);
    }
    auto* text = static_cast<char*>(platformAllocate(static_cast<size_t>(size)));
    if (text == nullptr) fatalError("not enough memory to read '%s'", uninstallListPath);
    if (!fsLoadFile(text, size, uninstallListPath)) {
        fatalError("failed to read the uninstall list '%s'", uninstallListPath);
    }
    int capacity = listItemBound(text, static_cast<size_t>(size));
    listItems = static_cast<ListItem*>(
        platformAllocate(sizeof(ListItem) * static_cast<size_t>(capacity > 0 ? capacity : 1)));
    if (listItems == nullptr) fatalError("not enough memory to read '%s'", uninstallListPath);
    int badLine = 0;
    const char* problem = parseUninstallList(text, static_cast<size_t>(size), listItems,
                                             capacity, &listItemCount, &badLine);
    platformRelease(text);
    int badItem = 0;
    if (problem == nullptr) {
        problem = unlistedParent(&badItem);
        badLine = badItem + 2;  // after the header; lines count from 1
    }
    if (problem != nullptr) {
        fatalError("the uninstall list '%s' is damaged, line %d: %s. Nothing was removed.",
                   uninstallListPath, badLine, problem);
    }
}

// Whether the file at path holds exactly the item's bytes.
static bool holdsItemBytes(const char* path, const ListItem& item) {
    unsigned char digest[kDigestSize];
    return platformFileDigest(path, item.size, digest) &&
           std::memcmp(digest, item.digest, kDigestSize) == 0;
}

// Removes a file the install wrote while it holds the package's bytes; a
// link in its place goes itself when allowed (linksGo), and whatever else
// stands there is kept, as the player's.
static void removeIfUnchanged(const char* path, const ListItem& item, bool linksGo) {
    Removal removal = Removal::absent;
    if (holdsItemBytes(path, item)) {
        removal = platformRemoveFile(path);
    } else {
        PathKind kind = platformPathKind(path);
        if (kind == PathKind::absent) return;
        if (kind != PathKind::link || !linksGo) {
            keep(path, kind == PathKind::link ? KeptReason::link : KeptReason::changed);
            return;
        }
        removal = platformRemoveFile(path);
        if (removal == Removal::failed) {
            keep(path, KeptReason::link);
            return;
        }
    }
    if (removal == Removal::atRestart) programAtRestart = true;
    if (removal == Removal::failed) keep(path, KeptReason::notRemovable);
}

// The shortcuts of one offer, in the folder the installer chose for it on
// this system; none when it could choose none. Only shortcut files with the
// package's bytes go: these folders are shared with every other program.
static void removeOfferShortcuts(ShortcutOffer offer) {
    char folder[kPathSize];
    char sharedFolder[kSystemPathSize];
    if (!shortcutFolderOf(offer, folder, sharedFolder)) return;
    bool menu = offer == ShortcutOffer::startMenu;
    for (int index = 0; index < listItemCount; ++index) {
        const ListItem& item = listItems[index];
        if (item.kind != ListItemKind::shortcut || (!menu && !item.onDesktop)) continue;
        char path[kPathSize];
        if (joinPath(path, folder, item.name)) removeIfUnchanged(path, item, false);
    }
    if (!menu) return;
    char menuFolder[kPathSize];
    withoutClosingBackslash(menuFolder, folder);
    Removal removal = platformRemoveFolder(menuFolder, false);
    PathKind kind = removal == Removal::failed ? platformPathKind(menuFolder) : PathKind::absent;
    if (kind == PathKind::folder) keep(menuFolder, KeptReason::notEmpty);
    if (kind == PathKind::link) keep(menuFolder, KeptReason::link);
}

void removeShortcuts() {
    removeOfferShortcuts(ShortcutOffer::startMenu);
    removeOfferShortcuts(ShortcutOffer::desktop);
    char menuName[kPathSize];
    withoutClosingBackslash(menuName, startMenuSubfolder);
    platformShortcutsRemoved(menuName);
}

// A listed folder, once empty; a link or reparse point in its place goes
// itself, or stays when it cannot go alone. One that still holds something
// is kept, as the player's.
static void removeListedFolder(const char* path, bool link) {
    Removal removal = platformRemoveFolder(path, false);
    if (removal == Removal::failed) keep(path, link ? KeptReason::link : KeptReason::notEmpty);
}

void removeInstalledFiles() {
    char path[kPathSize];
    // Links standing where the list names a folder go first, before
    // anything below them is looked at (unlistedParent); one that stays is
    // named as kept by the last pass.
    for (int index = 0; index < listItemCount; ++index) {
        const ListItem& item = listItems[index];
        if (item.kind != ListItemKind::folder || !joinPath(path, installFolder, item.name)) continue;
        if (platformPathKind(path) == PathKind::link) platformRemoveFolder(path, false);
    }
    for (int index = 0; index < listItemCount; ++index) {
        const ListItem& item = listItems[index];
        if (item.kind != ListItemKind::file || !joinPath(path, installFolder, item.name)) continue;
        removeIfUnchanged(path, item, true);
    }
    if (platformRemoveFile(uninstallListPath) == Removal::failed) {
        keep(uninstallListPath, KeptReason::notRemovable);
    }
    for (int index = listItemCount - 1; index >= 0; --index) {
        const ListItem& item = listItems[index];
        if (item.kind != ListItemKind::folder || !joinPath(path, installFolder, item.name)) continue;
        PathKind kind = platformPathKind(path);
        if (kind != PathKind::absent) removeListedFolder(path, kind == PathKind::link);
    }
    // The folder is left to the next start only while the uninstaller's
    // own file is, and the platform leaves it only when nothing else is in
    // it: one that holds anything kept stays, and is named.
    withoutClosingBackslash(path, installFolder);
    Removal removal = platformRemoveFolder(path, programAtRestart);
    if (removal == Removal::atRestart) folderAtRestart = true;
    if (removal == Removal::failed) keep(path, KeptReason::notEmpty);
}
