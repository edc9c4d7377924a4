// What Wine's menu builder leaves of the game's menu after its -r: it drops
// the entries whose shortcut is gone and the menus' files, but not the
// folder the entries were in, DATA/applications/wine/Programs/Veltrane/, nor
// that folder's description, DATA/desktop-directories/
// wine-Programs-Veltrane.directory. DATA is the desktop's data folder as
// the builder takes it: XDG_DATA_HOME when set, else the home's
// .local/share.
#include <windows.h>

#include <cwchar>

#include "platform/windows/loading.h"
#include "platform/windows/menu_leftovers.h"
#include "platform/windows/own_handles.h"

// Room for the data folder and the names below it.
static const int kWidePathSize = 2 * MAX_PATH;

// Wine's kernel32 export that maps a Unix path onto a Windows one; it
// returns a path of its own process heap.
typedef WCHAR* (CDECL* DosFileName)(const char* unixPath);

// XDG_DATA_HOME, a Unix path (the desktop's rule: only an absolute one
// counts), as Wine maps it, into folder; false when unset or not mapped.
static bool xdgDataHome(WCHAR (&folder)[kWidePathSize]) {
    WCHAR value[kWidePathSize];
    DWORD length = GetEnvironmentVariableW(L"XDG_DATA_HOME", value, kWidePathSize);
    if (length == 0 || length >= kWidePathSize || value[0] != L'/') return false;
    char unixPath[3 * kWidePathSize];
    if (WideCharToMultiByte(CP_UTF8, 0, value, -1, unixPath, sizeof unixPath, nullptr,
                            nullptr) == 0) {
        return false;
    }
    auto toDos = findFunction<DosFileName>(GetModuleHandleA("kernel32.dll"),
                                           "wine_get_dos_file_name");
    WCHAR* mapped = toDos == nullptr ? nullptr : toDos(unixPath);
    if (mapped == nullptr) return false;
    bool fits = std::wcslen(mapped) < kWidePathSize;
    if (fits) std::wcscpy(folder, mapped);
    HeapFree(GetProcessHeap(), 0, mapped);
    return fits;
}

// The home's .local\share, from WINEHOMEDIR, which Wine gives a Windows
// program as an NT path (\??\Z:\home\user); HOME it does not pass on.
static bool homeDataFolder(WCHAR (&folder)[kWidePathSize]) {
    static const WCHAR kNtPrefix[] = L"\\??\\";
    static const WCHAR kBelowHome[] = L"\\.local\\share";
    WCHAR value[kWidePathSize];
    DWORD length = GetEnvironmentVariableW(L"WINEHOMEDIR", value, kWidePathSize);
    if (length == 0 || length >= kWidePathSize) return false;
    const WCHAR* home = value;
    if (std::wcsncmp(home, kNtPrefix, 4) == 0) home += 4;
    if (std::wcslen(home) + std::wcslen(kBelowHome) >= kWidePathSize) return false;
    std::wcscpy(folder, home);
    std::wcscat(folder, kBelowHome);
    return true;
}

// folder, then each of the parts, into path; false when it does not fit.
static bool joinWide(WCHAR (&path)[kWidePathSize], const WCHAR* folder, const WCHAR* middle,
                     const WCHAR* name, const WCHAR* ending) {
    if (std::wcslen(folder) + std::wcslen(middle) + std::wcslen(name) + std::wcslen(ending) >=
        kWidePathSize) {
        return false;
    }
    std::wcscpy(path, folder);
    std::wcscat(path, middle);
    std::wcscat(path, name);
    std::wcscat(path, ending);
    return true;
}

// Removes what stands at path, a folder (when empty) or a file, through the
// very handle that was checked: only when it lies where path names it below
// the data folder, the first anchorLength characters; a link there, or on
// the way, stays with what it leads to (Wine removes a Unix link's target
// instead of the link, own_handles.cpp and removal.cpp). True when it is
// gone or was never there.
static bool removeBelow(const WCHAR* path, size_t anchorLength, bool folder) {
    bool asNamed;
    HANDLE handle = openOwnHandle(path, anchorLength, DELETE | FILE_READ_ATTRIBUTES, &asNamed);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    FILE_ATTRIBUTE_TAG_INFO tag;
    FILE_DISPOSITION_INFO disposition = {TRUE};
    bool removed = asNamed &&
                   GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
                   !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                   ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folder &&
                   SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                              sizeof disposition);
    CloseHandle(handle);
    return removed;
}

// Only an empty folder goes: entries of anything else the player put there
// stay, and so does the folder's description then. The data folder is
// taken wherever it leads, as the menu builder takes it.
void removeMenuLeftovers(const char* menuFolder) {
    WCHAR data[kWidePathSize];
    if (!xdgDataHome(data) && !homeDataFolder(data)) return;
    size_t anchor = std::wcslen(data);
    WCHAR name[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, menuFolder, -1, name, MAX_PATH) == 0) return;
    WCHAR path[kWidePathSize];
    if (!joinWide(path, data, L"\\applications\\wine\\Programs\\", name, L"")) return;
    if (!removeBelow(path, anchor, true)) return;
    if (joinWide(path, data, L"\\desktop-directories\\wine-Programs-", name, L".directory")) {
        removeBelow(path, anchor, false);
    }
}
