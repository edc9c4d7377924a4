// The Windows platform's menu builders: under Wine, Wine's own builder for
// each shortcut placed, from the system folder, in a job that ends them
// with the installer.
#include <windows.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/windows/loading.h"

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
