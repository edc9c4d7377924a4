// The tables of one folder's names (folder_names.h): open addressing
// over each name's case-folding hash, the names end to end in one string.
#include "platform/host/folder_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/host/host.h"

// Keeps a folder's names in a hash table probed linearly, each slot pointing at its name's bytes
// in the shared text. readFolderNames fills it from the drive, looking each name up before adding
// it; later additions and removals keep it in step. A view that findName returns points into that
// text, so it must not be kept across an addName, which may move the text.
static std::string_view nameIn(const FolderNames& names, const FolderNames::Slot& slot) {
    return std::string_view(names.text).substr(slot.at, slot.length);
}

std::string_view findName(const FolderNames& names, std::string_view name, uint64_t hash) {
    if (names.slots.empty()) return std::string_view();
    size_t mask = names.slots.size() - 1;
    // Ends because addName keeps at least a quarter of the slots free, so every probe meets one.
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        const FolderNames::Slot& slot = names.slots[at];
        if (slot.length == 0) return std::string_view();
        if (slot.hash == hash && slot.at != kRemovedName &&
            sameOnWindows(nameIn(names, slot), name)) {
            return nameIn(names, slot);
        }
    }
}

void removeName(FolderNames* names, std::string_view name, uint64_t hash) {
    if (names->slots.empty()) return;
    size_t mask = names->slots.size() - 1;
    for (size_t at = hash & mask; names->slots[at].length != 0; at = (at + 1) & mask) {
        FolderNames::Slot& slot = names->slots[at];
        if (slot.hash == hash && slot.at != kRemovedName &&
            sameOnWindows(nameIn(*names, slot), name)) {
            // The length stays nonzero, so probes still pass over this slot; count is not lowered
            // either, as the slot remains used until the table grows.
            slot.at = kRemovedName;
            return;
        }
    }
}

static void placeSlot(std::vector<FolderNames::Slot>* slots, const FolderNames::Slot& slot) {
    size_t mask = slots->size() - 1;
    size_t at = slot.hash & mask;
    while ((*slots)[at].length != 0) at = (at + 1) & mask;
    (*slots)[at] = slot;
}

void addName(FolderNames* names, std::string_view name, uint64_t hash) {
    if (name.empty()) return;
    // With 16 slots the twelfth name still fits (48 > 48 is false); the thirteenth (52 > 48)
    // doubles the table to 32.
    if ((names->count + 1) * 4 > names->slots.size() * 3) {
        std::vector<FolderNames::Slot> grown(names->slots.empty() ? 16 : names->slots.size() * 2,
                                             FolderNames::Slot{0, 0, 0});
        names->count = 0;
        for (const FolderNames::Slot& slot : names->slots) {
            // Growth is where removed slots are dropped, hence the recount; their bytes stay in
            // text.
            if (slot.length == 0 || slot.at == kRemovedName) continue;
            placeSlot(&grown, slot);
            ++names->count;
        }
        names->slots.swap(grown);
    }
    FolderNames::Slot slot{hash, static_cast<uint32_t>(names->text.size()),
                           static_cast<uint32_t>(name.size())};
    names->text += name;
    placeSlot(&names->slots, slot);
    ++names->count;
}

void readFolderNames(int folder, FolderNames* names) {
    // An O_PATH descriptor cannot be listed, so the folder is opened anew through it; the caller's
    // descriptor stays open.
    int descriptor = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    if (DIR* listing = fdopendir(descriptor)) {
        while (const dirent* item = readdir(listing)) {
            const char* name = item->d_name;
            bool dots = name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
            if (dots) continue;
            uint64_t hash = windowsNameHash(name);
            // Of two names that differ only in case, the first read stands.
            if (findName(*names, name, hash).data() == nullptr) addName(names, name, hash);
        }
        // Closes descriptor too, which the listing took over.
        closedir(listing);
    } else {
        close(descriptor);
    }
}
