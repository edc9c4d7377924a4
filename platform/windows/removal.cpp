// The Windows platform's side of the uninstaller: what stands at a path,
// a file's SHA-256 read in pieces, and removals that never go through a
// link or reparse point. Each call opens what stands at the path itself,
// once, checks that it lies where the path names it (own_handles.cpp), and
// then works on that very handle, so that nothing swapped in between is
// taken within the call.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/platform.h"
#include "platform/windows/digest.h"
#include "platform/windows/own_handles.h"

// How much of path lies in the deepest of the program's fixed folders (the
// install folder, the classic shortcut folders, the system's shortcut
// folders) it is inside, without that folder's closing backslash: those
// are taken wherever they lead, as the installer took them, and everything
// below is checked. A path inside none, and a fixed folder itself, get
// their parent (openOwnHandle's rule).
static size_t anchorLengthOf(const char* path) {
    size_t anchor = 0;
    size_t pathLength = std::strlen(path);
    auto deeper = [&](const char* folder) {
        size_t length = std::strlen(folder);
        if (length > 0 && folder[length - 1] == '\\') --length;
        if (length > anchor && length + 1 < pathLength && path[length] == '\\' &&
            CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, path, static_cast<int>(length),
                           folder, static_cast<int>(length)) == CSTR_EQUAL) {
            anchor = length;
        }
    };
    for (const char* const* folder = programFolders; *folder != nullptr; ++folder) deeper(*folder);
    for (SharedFolder which : {SharedFolder::programs, SharedFolder::desktop}) {
        char folder[kSystemPathSize];
        if (platformSharedFolder(which, folder)) deeper(folder);
    }
    return anchor;
}

// What stands at path itself, opened with access (openOwnHandle); the
// program's paths are in the ANSI code page, which is what the A calls
// take too.
static HANDLE openAtPath(const char* path, DWORD access, bool* asNamed) {
    WCHAR wide[kOwnPathSize];
    *asNamed = false;
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide, kOwnPathSize) == 0) {
        return INVALID_HANDLE_VALUE;
    }
    return openOwnHandle(wide, anchorLengthOf(path), access, asNamed);
}

// Whether an open failed because nothing stands there (a Unix link whose
// target is gone looks so under Wine too, and stays).
static bool isAbsence(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The handle's attributes, FILE_ATTRIBUTE_REPARSE_POINT among them for a
// reparse point opened itself; INVALID_FILE_ATTRIBUTES when unknown.
static DWORD attributesOf(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)
               ? tag.FileAttributes
               : INVALID_FILE_ATTRIBUTES;
}

// Anything that does not lie where its path names it is a link, whether a
// reparse point at the end, one on the way, or (under Wine) a Unix link.
PathKind platformPathKind(const char* path) {
    bool asNamed;
    HANDLE handle = openAtPath(path, FILE_READ_ATTRIBUTES, &asNamed);
    if (handle == INVALID_HANDLE_VALUE) {
        return isAbsence(GetLastError()) ? PathKind::absent : PathKind::other;
    }
    DWORD attributes = attributesOf(handle);
    PathKind kind = PathKind::file;
    if (!asNamed || (attributes != INVALID_FILE_ATTRIBUTES &&
                     (attributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
        kind = PathKind::link;
    } else if (attributes == INVALID_FILE_ATTRIBUTES || GetFileType(handle) != FILE_TYPE_DISK) {
        kind = PathKind::other;
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        kind = PathKind::folder;
    }
    CloseHandle(handle);
    return kind;
}

// How much of a file is read at a time: the file may be larger than any
// block the process could have.
static const DWORD kDigestPieceSize = 64 * 1024;

// Hashes the open file's size bytes in pieces; false when one cannot be
// read whole or hashed. The piece's block is had once, from the heap: a
// static array would be carried in the executable's data.
static bool hashOpenFile(HANDLE file, int64_t size, unsigned char (&digest)[kDigestSize]) {
    static void* block;
    if (block == nullptr) block = std::malloc(kDigestPieceSize);
    auto* piece = static_cast<unsigned char*>(block);
    Sha256 state;
    if (piece == nullptr || !sha256Begin(state)) return false;
    bool read = true;
    for (int64_t left = size; read && left > 0;) {
        DWORD wanted = left < kDigestPieceSize ? static_cast<DWORD>(left) : kDigestPieceSize;
        DWORD got = 0;
        read = ReadFile(file, piece, wanted, &got, nullptr) && got == wanted &&
               sha256Add(state, piece, got);
        left -= got;
    }
    return sha256End(state, read, digest);
}

// Its kind and length are those of the handle, so what is read is what
// was judged. The removal that follows opens the path again: what stands
// there by then is checked again as it is opened, but not hashed again.
bool platformFileDigest(const char* path, int64_t size, unsigned char (&digest)[kDigestSize]) {
    bool asNamed;
    HANDLE file = openAtPath(path, GENERIC_READ, &asNamed);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool hashed = false;
    if (asNamed && GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
        !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
        (static_cast<int64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow) == size) {
        hashed = hashOpenFile(file, size, digest);
    }
    CloseHandle(file);
    return hashed;
}

// Whether path is the running program's own file: the two full paths
// compared without regard to case, as Windows compares names.
static bool isOwnFile(const char* path) {
    char own[MAX_PATH];
    char full[MAX_PATH];
    DWORD ownLength = GetModuleFileNameA(nullptr, own, MAX_PATH);
    DWORD fullLength = GetFullPathNameA(path, MAX_PATH, full, nullptr);
    return ownLength > 0 && ownLength < MAX_PATH && fullLength > 0 && fullLength < MAX_PATH &&
           lstrcmpiA(own, full) == 0;
}

// Whether the folder holds nothing but the running program's own file: only
// then does it go at the next start, once that file has gone. A folder that
// holds anything else would stay then all the same.
static bool holdsOnlyOwnFile(const char* folder) {
    char pattern[MAX_PATH];
    char entryPath[MAX_PATH];
    size_t length = std::strlen(folder);
    if (length + 2 >= MAX_PATH) return false;
    std::memcpy(pattern, folder, length);
    std::memcpy(pattern + length, "\\*", 3);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    bool onlyOwn = true;
    do {
        const char* name = found.cFileName;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        size_t nameLength = std::strlen(name);
        onlyOwn = length + 1 + nameLength < MAX_PATH;
        if (onlyOwn) {
            std::memcpy(entryPath, folder, length);
            entryPath[length] = '\\';
            std::memcpy(entryPath + length + 1, name, nameLength + 1);
            onlyOwn = isOwnFile(entryPath);
        }
    } while (onlyOwn && FindNextFileA(search, &found));
    FindClose(search);
    return onlyOwn;
}

// A file or folder left for the system to remove when it next starts.
static Removal removeAtRestart(const char* path) {
    return MoveFileExA(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) ? Removal::atRestart
                                                                   : Removal::failed;
}

// Marks the handle's file or folder for removal when the handle closes: a
// reparse point opened itself goes, never what it points at; a folder only
// when empty. Under Wine every removal of a Unix link (DeleteFile,
// RemoveDirectory, this disposition, delete-on-close, even MoveFileEx)
// removes or moves its target instead, measured: so what does not lie
// where it is named is never marked, and stays.
static bool markForRemoval(HANDLE handle, bool asNamed) {
    FILE_DISPOSITION_INFO disposition = {TRUE};
    if (!asNamed) {
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return false;
    }
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// What stands at path, opened for removal; absent when nothing does.
// wantFolder: a plain folder, not a plain file, is what may go.
static Removal removeOwn(const char* path, bool wantFolder, DWORD* error) {
    bool asNamed;
    HANDLE handle = openAtPath(path, DELETE | FILE_READ_ATTRIBUTES, &asNamed);
    *error = GetLastError();
    if (handle == INVALID_HANDLE_VALUE) return isAbsence(*error) ? Removal::absent : Removal::failed;
    DWORD attributes = attributesOf(handle);
    bool reparse = attributes != INVALID_FILE_ATTRIBUTES &&
                   (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    bool marked = attributes != INVALID_FILE_ATTRIBUTES && (reparse || folder == wantFolder) &&
                  markForRemoval(handle, asNamed);
    *error = GetLastError();
    CloseHandle(handle);
    return marked ? Removal::removed : Removal::failed;
}

// The running program's file cannot go while it runs.
Removal platformRemoveFile(const char* path) {
    DWORD error;
    Removal removal = removeOwn(path, false, &error);
    if (removal == Removal::failed && error != ERROR_CANT_ACCESS_FILE && isOwnFile(path)) {
        return removeAtRestart(path);
    }
    return removal;
}

// A folder that still holds anything stays, or is left to the next start.
Removal platformRemoveFolder(const char* path, bool laterIfBusy) {
    DWORD error;
    Removal removal = removeOwn(path, true, &error);
    if (removal == Removal::failed && error != ERROR_CANT_ACCESS_FILE && laterIfBusy &&
        holdsOnlyOwnFile(path)) {
        return removeAtRestart(path);
    }
    return removal;
}
