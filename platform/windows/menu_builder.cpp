// The Windows platform's menu builders: under Wine, Wine's own builder for
// each shortcut placed, and once more when the uninstaller has removed
// them, from the system folder, in a job that ends them with the program.
#include <windows.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/windows/loading.h"
#include "platform/windows/menu_leftovers.h"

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

// Whether this runs under Wine, whose ntdll exports wine_get_version.
static bool underWine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Starts Wine's menu builder with arguments (under MAX_PATH bytes), taken
// from the system folder by its full path and started there, with WoW64's
// redirection off so that a 64-bit prefix runs its own 64-bit builder, as
// Wine's shell does. It starts suspended, so that it is in the job before
// it can start anything of its own. Its process handle, or nullptr when it
// could not be started in the job.
static HANDLE startMenuBuilder(const char* arguments) {
    char builder[MAX_PATH];
    char systemFolder[MAX_PATH];
    if (!systemFilePath(builder, "winemenubuilder.exe")) return nullptr;
    if (GetSystemDirectoryA(systemFolder, MAX_PATH) == 0) return nullptr;
    HANDLE job = builderJob();
    if (job == nullptr) return nullptr;
    char command[kSystemPathSize + MAX_PATH + 8] = "\"";
    std::strcat(command, builder);  // under MAX_PATH
    std::strcat(command, "\" ");
    std::strcat(command, arguments);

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
    if (!started) return nullptr;
    if (!AssignProcessToJobObject(job, process.hProcess)) {
        TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return nullptr;
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    return process.hProcess;
}

// Under Wine a shortcut copied into place is unknown to the Linux desktop
// until Wine's menu builder reads it; Wine's own shell starts the builder
// when a program saves a shortcut through it, and this does the same.
// Without -w: with it, a builder that cannot extract the target's icon
// waits for its parent, the installer, to end before it makes the entry.
void platformShortcutPlaced(const char* path) {
    if (!underWine() || menuBuilderCount == kMenuBuildersPerOffer) return;
    char arguments[kSystemPathSize + 2] = "\"";
    std::strcat(arguments, path);  // a path the installer built, under 128 bytes
    std::strcat(arguments, "\"");
    HANDLE builder = startMenuBuilder(arguments);
    if (builder != nullptr) menuBuilders[menuBuilderCount++] = builder;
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

// Under Wine, the builder's -r drops each menu and desktop entry whose
// shortcut file is gone, and the menus' files that named them; what it
// leaves of the game's menu folder goes after it (menu_leftovers.cpp). It
// is waited for as an offer's builders are, and ended at the bound.
void platformShortcutsRemoved(const char* menuFolder) {
    if (!underWine()) return;
    HANDLE builder = startMenuBuilder("-r");
    if (builder == nullptr) return;
    if (WaitForSingleObject(builder, kMenuBuilderWaitMs) == WAIT_TIMEOUT) {
        TerminateProcess(builder, 1);
    }
    CloseHandle(builder);
    removeMenuLeftovers(menuFolder);
}
