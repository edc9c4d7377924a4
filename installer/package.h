// The package file "kelvo.dat": a table of 28-byte PackageEntry records at
// offset 0, ended by the first record whose first byte is 0, followed by the
// entries' contents. Little-endian, no header, no count. The table and the
// contents are used in place, in the loaded image.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "PackageEntry is read in place and assumes a little-endian target"
#endif

struct PackageEntry {
    char name[16];        // path below a target folder, NUL-terminated
    uint32_t dataOffset;  // start of the content, from the start of the file
    uint32_t dataSize;    // length of the content in bytes
    uint32_t flags;       // only the lowest byte has a meaning
};
static_assert(sizeof(PackageEntry) == 28, "the table's records are 28 bytes");

// Flag bits, tested in the lowest byte of PackageEntry::flags.
constexpr uint32_t kEntryMakeDirectory = 1;
constexpr uint32_t kEntryWriteFile = 2;

// The first of the ready-made shortcut entries, and how many entries from it
// on each shortcut offer copies; the run is as long as the longer offer.
constexpr char kShortcutEntryName[] = "kelvo320.lnk";
constexpr int kStartMenuShortcuts = 3;
constexpr int kDesktopShortcuts = 2;
constexpr int kShortcutRunLength = kStartMenuShortcuts;

// Size of every full-path buffer: a target folder followed by an entry name.
constexpr int kPathSize = 128;

// The longest entry name: the name field less its terminating NUL.
constexpr int kLongestEntryName = sizeof(PackageEntry::name) - 1;

// The table at the start of a package image.
inline const PackageEntry* packageTable(const unsigned char* image) {
    return reinterpret_cast<const PackageEntry*>(image);
}

// True when the record at index is the table's terminator. Only its first
// byte is looked at, so it is safe on the last byte of an image.
inline bool isEndOfTable(const unsigned char* image, int index) {
    return image[static_cast<long long>(index) * sizeof(PackageEntry)] == 0;
}

inline bool entryMakesDirectory(const PackageEntry& entry) {
    return (entry.flags & 0xFF & kEntryMakeDirectory) != 0;
}

inline bool entryWritesFile(const PackageEntry& entry) {
    return (entry.flags & 0xFF & kEntryWriteFile) != 0;
}

// Checks an image against the format's rules before anything acts on it:
// the terminating zero byte lies inside the image; every record before it is
// whole and its name is NUL-terminated inside its 16 bytes; no name can leave
// its target folder, and Windows stores every name as given
// (isStorableOnWindows); and every entry whose content will be read (flag bit 1,
// and the shortcut run) has its whole content inside the image. Returns
// nullptr for a sound image, else a short description of the first broken
// rule, with the index of the entry concerned in *badEntry when given.
const char* checkPackage(const unsigned char* image, int64_t size, int* badEntry);

// True when an entry name, read inside its 16-byte field, is terminated there
// and stays below any folder it is appended to: it does not start with a
// backslash or slash, holds no ':' or '/', and has no ".." component.
bool isSafeEntryName(const char (&name)[16]);

// Whether Windows stores a name exactly as given, as an ordinary file or
// folder. Returns nullptr when it does, else which rule the name breaks:
//   - a byte 1-31 or one of < > " | ? * (Windows refuses the name);
//   - an empty backslash-separated component, or one ending in a dot or a
//     space (Windows strips those, so the entry would land on another name);
//   - a component that is a device: CON, PRN, AUX, NUL, CONIN$, CONOUT$,
//     COM0-COM9, LPT0-LPT9, or COM or LPT with a superscript 1, 2 or 3 in
//     code page 1252, in any letter case, alone or before a '.', with spaces
//     before the dot ignored (the bytes would go to the device).
// Leading spaces, DEL and every byte from 0x80 up are stored as given.
// name holds length bytes and need not be terminated.
const char* windowsNameProblem(const char* name, size_t length);

// The same rule as a yes or no.
inline bool isStorableOnWindows(const char* name, size_t length) {
    return windowsNameProblem(name, length) == nullptr;
}

// Every rule the checker applies to an entry's name field: terminated inside
// its 16 bytes, staying inside its folder (isSafeEntryName), and stored as
// given on Windows (windowsNameProblem). nullptr, or the rule it breaks.
const char* entryNameProblem(const char (&name)[16]);

// Index of the first entry named kShortcutEntryName (compared byte for byte),
// or -1. The image must have passed checkPackage.
int findShortcutEntry(const unsigned char* image);

// True when a shortcut entry's name is a plain file name, with no folder:
// the shortcuts are written into the shortcut folders under their names,
// where no folder of theirs is made.
bool isPlainShortcutName(const PackageEntry& entry);

// Number of entries from `first` up to the terminator. The image must have
// passed checkPackage.
int entriesUntilEnd(const unsigned char* image, int first);

// Builds folder followed directly by the entry's name into path. False (with
// path emptied) when the result would not fit in kPathSize - 1 characters.
bool buildEntryPath(char (&path)[kPathSize], const char* folder, const PackageEntry& entry);
