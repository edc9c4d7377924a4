// The Windows platform's side of the uninstaller: what stands at a path,
// a file's SHA-256 read in pieces, and removals that never go through a
// link or reparse point.
#include <windows.h>

#include <cstdlib>

#include "platform/platform.h"
#include "platform/windows/digest.h"

// A symbolic link or junction is a reparse point; under Wine so is a Unix
// symbolic link.
PathKind platformPathKind(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathKind::absent
                                                                                : PathKind::other;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return PathKind::other;
    return PathKind::file;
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

// The file is opened itself, never what a reparse point there points at,
// and nobody may write to it while it is read. Its kind and length are
// those of the handle, so what is read is what was judged.
bool platformFileDigest(const char* path, int64_t size, unsigned char (&digest)[kDigestSize]) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool hashed = false;
    if (GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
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

// A file or folder left for the system to remove when it next starts.
static Removal removeAtRestart(const char* path) {
    return MoveFileExA(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) ? Removal::atRestart
                                                                   : Removal::failed;
}

// A reparse point on a folder (a junction, a folder's symbolic link) goes
// with RemoveDirectoryA, which removes the link and not what it points
// at; anything else with DeleteFileA, which removes a symbolic link
// itself. The running program's file cannot go while it runs.
Removal platformRemoveFile(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Removal::absent;
    }
    bool linkedFolder = attributes != INVALID_FILE_ATTRIBUTES &&
                        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                        (attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (linkedFolder ? RemoveDirectoryA(path) : DeleteFileA(path)) return Removal::removed;
    return isOwnFile(path) ? removeAtRestart(path) : Removal::failed;
}

// RemoveDirectoryA removes only an empty folder, or a reparse point on a
// folder itself; a reparse point that is no folder goes as a file.
Removal platformRemoveFolder(const char* path, bool laterIfBusy) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Removal::absent;
    } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
               !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return DeleteFileA(path) ? Removal::removed : Removal::failed;
    }
    if (RemoveDirectoryA(path)) return Removal::removed;
    return laterIfBusy ? removeAtRestart(path) : Removal::failed;
}
