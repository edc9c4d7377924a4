// The Windows platform: safe loading of the system's libraries, message
// boxes, the current directory, hashing, the C runtime's streams and the GUI
// entry point.
#include <windows.h>
#include <bcrypt.h>
#include <shlobj.h>

#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

// The program runs elevated, often from a Downloads folder that holds
// whatever else was downloaded. Windows looks for a DLL that is not one of
// its KnownDLLs in the program's own folder first, so any library loaded the
// usual way could be a planted copy. Hence the program imports only KERNEL32
// and msvcrt, which are KnownDLLs, restricts the search to the system folder
// before anything else is loaded, and only then loads USER32 and SHELL32
// (whose own imports, such as version, follow the same restricted search)
// with the libraries they load by name, and finds the functions it calls
// by name.
// The types come from the declarations; nothing is imported by naming them.
static decltype(&MessageBoxA) messageBox;
static decltype(&SHGetFolderPathA) folderPath;
// Whether SetDefaultDllDirectories took effect, for libraries loaded later.
static bool searchRestricted;

// GetProcAddress gives a generic function pointer; the cast through void*
// says that the real type is known here.
template <typename Function>
static Function findFunction(HMODULE library, const char* name) {
    if (library == nullptr) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// The full path of a file in the system folder, into path; false when it
// does not fit.
static bool systemFilePath(char (&path)[MAX_PATH], const char* name) {
    UINT length = GetSystemDirectoryA(path, MAX_PATH);
    if (length == 0 || length + 1 + std::strlen(name) >= MAX_PATH) return false;
    path[length] = '\\';
    std::strcpy(path + length + 1, name);
    return true;
}

// SetDefaultDllDirectories is in Windows 8 and later, and in Vista and 7
// with update KB2533623. Without it, the library is loaded by its full path
// in the system folder, and LOAD_WITH_ALTERED_SEARCH_PATH makes the search
// for its own imports start in the folder it was loaded from, the system
// folder, instead of the program's; SetDllDirectoryA("") takes the working
// folder out of the search as well.
static HMODULE loadSystemLibrary(const char* name, bool restricted) {
    if (restricted) return LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    char path[MAX_PATH];
    return systemFilePath(path, name)
               ? LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)
               : nullptr;
}

// The libraries that the system's own libraries load by name, on their
// own: imm32, which USER32 loads as it starts; under Wine the display
// driver winex11.drv, which USER32 loads the first time it asks the display
// anything (uxtheme's start does), so it comes first; uxtheme, which draws
// the themed box when the first one is shown, and the msimg32 it loads
// then; ole32, combase and rpcrt4, which imm32 loads then. Found with
// WINEDEBUG=+loaddll over a whole install and over a failure, in 32- and
// 64-bit prefixes. Such a load is searched from the program's folder
// first: under Wine whatever the default directories say, and on Windows
// without them. So each is loaded here from the system folder beforehand,
// imm32 before USER32, and the load by name finds it already in memory. One
// that is not there (combase before Windows 8) is not loaded by anything
// later either, and is passed over.
static const char* const librariesBeforeUser32[] = {"imm32.dll"};
static const char* const librariesLoadedLater[] = {
    "winex11.drv", "uxtheme.dll", "msimg32.dll", "ole32.dll", "combase.dll", "rpcrt4.dll",
};

// True when both libraries and their functions were found.
static bool loadLibrariesSafely() {
    auto setDirectories = findFunction<decltype(&SetDefaultDllDirectories)>(
        GetModuleHandleA("kernel32.dll"), "SetDefaultDllDirectories");
    searchRestricted = setDirectories != nullptr &&
                       setDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0;
    if (!searchRestricted) SetDllDirectoryA("");
    for (const char* library : librariesBeforeUser32) loadSystemLibrary(library, searchRestricted);
    messageBox = findFunction<decltype(messageBox)>(
        loadSystemLibrary("user32.dll", searchRestricted), "MessageBoxA");
    folderPath = findFunction<decltype(folderPath)>(
        loadSystemLibrary("shell32.dll", searchRestricted), "SHGetFolderPathA");
    for (const char* library : librariesLoadedLater) loadSystemLibrary(library, searchRestricted);
    return messageBox != nullptr && folderPath != nullptr;
}

bool platformAskYesNo(const char* text, const char* caption) {
    return messageBox(nullptr, text, caption, MB_YESNO | MB_ICONQUESTION) == IDYES;
}

// A failure to show the box is not detected: there is no one to tell.
void platformShowMessage(const char* text, const char* caption) {
    messageBox(nullptr, text, caption, MB_OK);
}

bool platformEnterDirectory(const char* path) { return SetCurrentDirectoryA(path) != 0; }

bool platformCreateDirectory(const char* path) { return CreateDirectoryA(path, nullptr) != 0; }

// SHGFP_TYPE_CURRENT gives where the folder is now, after any redirection
// of the profile; without CSIDL_FLAG_CREATE the shell creates nothing and
// fails for a folder that does not exist, so a failure means "none".
bool platformSharedFolder(SharedFolder which, char (&folder)[kSystemPathSize]) {
    static_assert(kSystemPathSize >= MAX_PATH, "the shell writes up to MAX_PATH bytes");
    int csidl = which == SharedFolder::programs ? CSIDL_COMMON_PROGRAMS
                                                : CSIDL_COMMON_DESKTOPDIRECTORY;
    if (folderPath(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK) {
        folder[0] = 0;
    }
    folder[kSystemPathSize - 1] = 0;
    return folder[0] != 0;
}

// CNG's SHA-256 (Vista and later; Wine's bcrypt hashes through GnuTLS),
// loaded from the system folder only by a bound installer, when it checks a
// candidate. The hash object's memory is asked for by size, as Vista needs.
bool platformSha256(const void* data, size_t size, unsigned char (&digest)[kDigestSize]) {
    static HMODULE bcrypt;
    if (bcrypt == nullptr) bcrypt = loadSystemLibrary("bcrypt.dll", searchRestricted);
    auto open = findFunction<decltype(&BCryptOpenAlgorithmProvider)>(
        bcrypt, "BCryptOpenAlgorithmProvider");
    auto property = findFunction<decltype(&BCryptGetProperty)>(bcrypt, "BCryptGetProperty");
    auto create = findFunction<decltype(&BCryptCreateHash)>(bcrypt, "BCryptCreateHash");
    auto hash = findFunction<decltype(&BCryptHashData)>(bcrypt, "BCryptHashData");
    auto finish = findFunction<decltype(&BCryptFinishHash)>(bcrypt, "BCryptFinishHash");
    auto destroy = findFunction<decltype(&BCryptDestroyHash)>(bcrypt, "BCryptDestroyHash");
    auto close = findFunction<decltype(&BCryptCloseAlgorithmProvider)>(
        bcrypt, "BCryptCloseAlgorithmProvider");
    if (!open || !property || !create || !hash || !finish || !destroy || !close) return false;
    static_assert(sizeof(size_t) <= sizeof(ULONG), "a 32-bit program: any size fits a ULONG");
    BCRYPT_ALG_HANDLE algorithm;
    if (!BCRYPT_SUCCESS(open(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return false;
    bool hashed = false;
    DWORD objectSize = 0;
    ULONG got = 0;
    void* object = nullptr;
    BCRYPT_HASH_HANDLE handle;
    if (BCRYPT_SUCCESS(property(algorithm, BCRYPT_OBJECT_LENGTH,
                                reinterpret_cast<PUCHAR>(&objectSize), sizeof objectSize, &got, 0)) &&
        (object = std::malloc(objectSize)) != nullptr &&
        BCRYPT_SUCCESS(create(algorithm, &handle, static_cast<PUCHAR>(object), objectSize,
                              nullptr, 0, 0))) {
        hashed = BCRYPT_SUCCESS(hash(handle, static_cast<PUCHAR>(const_cast<void*>(data)),
                                     static_cast<ULONG>(size), 0)) &&
                 BCRYPT_SUCCESS(finish(handle, digest, kDigestSize, 0));
        destroy(handle);
    }
    std::free(object);
    close(algorithm, 0);
    return hashed;
}

// How long the menu builders of one offer are waited for, together: each
// takes well under a second.
static const DWORD kMenuBuilderWaitMs = 5000;

// The builders started for the shortcuts placed since the last wait.
static HANDLE menuBuilders[kMenuBuildersPerOffer];
static DWORD menuBuilderCount;

// The job every builder is put in, made at the first: it ends them all when
// its last handle closes, which is when the installer ends, however it
// ends. nullptr while not made, or when it cannot be.
static HANDLE menuBuilderJob;

static HANDLE builderJob() {
    if (menuBuilderJob != nullptr) return menuBuilderJob;
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job != nullptr &&
        !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        job = nullptr;
    }
    menuBuilderJob = job;
    return job;
}

// Under Wine (whose ntdll exports wine_get_version) a shortcut copied into
// place is unknown to the Linux desktop until Wine's menu builder reads it;
// Wine's own shell starts the builder when a program saves a shortcut
// through it, and this does the same. The builder is taken from the system
// folder by its full path and started there, with WoW64's redirection off
// so that a 64-bit prefix runs its own 64-bit builder, as Wine's shell does.
// Without -w: with it, a builder that cannot extract the target's icon
// waits for its parent, the installer, to end before it makes the entry.
// It starts suspended, so that it is in the job before it can start
// anything of its own.
void platformShortcutPlaced(const char* path) {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return;
    if (menuBuilderCount == kMenuBuildersPerOffer) return;
    char builder[MAX_PATH];
    char systemFolder[MAX_PATH];
    if (!systemFilePath(builder, "winemenubuilder.exe")) return;
    if (GetSystemDirectoryA(systemFolder, MAX_PATH) == 0) return;
    HANDLE job = builderJob();
    if (job == nullptr) return;
    char command[kSystemPathSize + MAX_PATH + 8] = "\"";
    std::strcat(command, builder);  // under MAX_PATH
    std::strcat(command, "\" \"");
    std::strcat(command, path);  // a path the installer built, under 128 bytes
    std::strcat(command, "\"");

    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    auto disable = findFunction<decltype(&Wow64DisableWow64FsRedirection)>(
        kernel32, "Wow64DisableWow64FsRedirection");
    auto revert = findFunction<decltype(&Wow64RevertWow64FsRedirection)>(
        kernel32, "Wow64RevertWow64FsRedirection");
    PVOID redirection = nullptr;
    bool disabled = disable != nullptr && revert != nullptr && disable(&redirection);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    BOOL started = CreateProcessA(builder, command, nullptr, nullptr, FALSE,
                                  DETACHED_PROCESS | CREATE_SUSPENDED, nullptr, systemFolder,
                                  &startup, &process);
    if (disabled) revert(redirection);
    if (!started) return;
    if (!AssignProcessToJobObject(job, process.hProcess)) {
        TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return;
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    menuBuilders[menuBuilderCount++] = process.hProcess;
}

// A builder still running at the bound is ended: nothing of the offer's
// outlives it.
void platformShortcutsAnnounced() {
    if (menuBuilderCount == 0) return;
    WaitForMultipleObjects(menuBuilderCount, menuBuilders, TRUE, kMenuBuilderWaitMs);
    for (DWORD i = 0; i < menuBuilderCount; ++i) {
        if (WaitForSingleObject(menuBuilders[i], 0) == WAIT_TIMEOUT) {
            TerminateProcess(menuBuilders[i], 1);
        }
        CloseHandle(menuBuilders[i]);
    }
    menuBuilderCount = 0;
}

// Only a file on a disk is written: under Wine a path may name what Windows
// has not, a Unix FIFO, which opens as a pipe (GetFileType says so), takes
// the bytes and drops them when no one reads it, and the run would say
// "Finished" over a file never saved. The host build refuses the same.
//
// A file opened for writing has no runtime buffer: the installer writes
// each file in one fwrite, which msvcrt then hands to the system as one
// write, straight from the package image. With its 4 KiB buffer, msvcrt
// (Wine's, traced) writes the whole 4 KiB multiples of a large block in
// one write, copies the rest into the buffer and writes it at the flush:
// two writes and a copy for every file whose size is no multiple of 4 KiB.
// A full disk still shows as a short write.
FILE* platformOpenFile(const char* path, const char* mode) {
    FILE* file = std::fopen(path, mode);
    if (file != nullptr && mode[0] == 'w' &&
        GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)))) != FILE_TYPE_DISK) {
        std::fclose(file);
        return nullptr;
    }
    if (file != nullptr && mode[0] == 'w') std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// msvcrt's ftell gives a long, 32 bits here, and under Wine only the low 32
// bits of the position: a file of 4.5 GiB would measure 512 MiB. The
// descriptor's 64-bit length has no such limit.
int64_t platformFileLength(FILE* file) { return _filelengthi64(_fileno(file)); }

// msvcrt's own _vsnprintf, rather than the C99 printf that mingw-w64 links
// in for std::vsnprintf (which alone is most of the executable). It neither
// terminates a text that fills the buffer nor says how long it would have
// been, so the last byte is set here, and a cut text is measured.
int platformFormat(char* buffer, size_t size, const char* format, va_list arguments) {
    if (size == 0) return 0;
    int length = _vsnprintf(buffer, size - 1, format, arguments);
    buffer[size - 1] = 0;
    if (length < 0) length = static_cast<int>(std::strlen(buffer));
    return length;
}

void* platformAllocate(size_t size) { return std::malloc(size); }

void platformRelease(void* block) { std::free(block); }

// exit, not ExitProcess, so that the C runtime flushes and closes its streams.
// A run that ends in the middle of an offer (a full disk) first waits for
// the menu builders already started, as a finished offer does: they run in
// the folder the shortcuts went to.
void platformExit(int status) {
    platformShortcutsAnnounced();
    std::exit(status);
}

// The four arguments are the platform's and are ignored: the installer takes
// no command line and shows no window of its own. Without USER32 there is no
// box in which to say that it could not be loaded, so the run ends at once,
// before anything is read or written, with the status of every other end.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (!loadLibrariesSafely()) return 0;
    return runInstaller();
}
