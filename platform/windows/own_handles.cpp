// Whether a path leads where it names. Windows marks a symbolic link or a
// junction as a reparse point, and a handle opened with
// FILE_FLAG_OPEN_REPARSE_POINT is on the link itself, whose final path is
// its own. Wine 8.0 does neither for a Unix symbolic link in the prefix
// (measured with small programs on such links, to a file and to a folder,
// at the end of a path and on the way): GetFileAttributes gives a linked
// file as a plain file (a linked folder it marks as a reparse point, the
// handle's attribute tag does not), the handle is on the target whatever
// the flags, and its final path, FileNameInformation and object name are
// the target's (`\\?\Z:\tmp\...` for one outside the prefix). So what tells
// on both is the final path: what was opened lies where the path names it
// only when its final path is the fixed folder's own final path followed by
// the rest of the path, compared without regard to case as Windows compares
// names. GetFinalPathNameByHandleW and CompareStringOrdinal are Vista's.
#include "platform/windows/own_handles.h"

#include <cwchar>

// The handle's final path, without the closing backslash a drive's root
// has; false when the system gives none or it does not fit.
static bool finalPathOf(HANDLE handle, WCHAR (&path)[kOwnPathSize]) {
    DWORD length = GetFinalPathNameByHandleW(handle, path, kOwnPathSize,
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= kOwnPathSize) return false;
    if (path[length - 1] == L'\\') path[length - 1] = 0;
    return true;
}

// The final path of the fixed folder, the first anchorLength characters of
// path (a drive's root taken with its backslash), wherever it leads.
static bool anchorFinalPath(const WCHAR* path, size_t anchorLength,
                            WCHAR (&final)[kOwnPathSize]) {
    WCHAR anchor[kOwnPathSize];
    if (anchorLength + 2 > kOwnPathSize) return false;
    std::wmemcpy(anchor, path, anchorLength);
    anchor[anchorLength] = 0;
    if (anchorLength == 2 && anchor[1] == L':') std::wcscpy(anchor + 2, L"\\");
    HANDLE folder = CreateFileW(anchor, FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return false;
    bool found = finalPathOf(folder, final);
    CloseHandle(folder);
    return found;
}

// Whether the opened handle lies at the anchor's final path followed by the
// rest of path.
static bool liesAsNamed(HANDLE handle, const WCHAR* path, size_t anchorLength) {
    WCHAR expected[kOwnPathSize];
    WCHAR final[kOwnPathSize];
    if (!anchorFinalPath(path, anchorLength, expected) || !finalPathOf(handle, final)) {
        return false;
    }
    const WCHAR* rest = path + anchorLength;
    size_t length = std::wcslen(expected);
    if (length + std::wcslen(rest) >= kOwnPathSize) return false;
    std::wcscpy(expected + length, rest);
    return CompareStringOrdinal(expected, -1, final, -1, TRUE) == CSTR_EQUAL;
}

// The path is made full first, so that what is compared is what the
// system opens; an anchor beyond the full path's end, or not ending at a
// folder's end, is taken as the path's parent.
HANDLE openOwnHandle(const WCHAR* path, size_t anchorLength, DWORD access, bool* asNamed) {
    WCHAR full[kOwnPathSize];
    DWORD length = GetFullPathNameW(path, kOwnPathSize, full, nullptr);
    *asNamed = false;
    if (length == 0 || length >= kOwnPathSize) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = CreateFileW(full, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return handle;
    if (anchorLength >= length || full[anchorLength] != L'\\') {
        const WCHAR* last = std::wcsrchr(full, L'\\');
        anchorLength = last == nullptr ? 0 : static_cast<size_t>(last - full);
    }
    *asNamed = liesAsNamed(handle, full, anchorLength);
    return handle;
}
