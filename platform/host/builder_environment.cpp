// The environment Wine's menu builder is given on the Linux host: the loader
// found on PATH and opened by the rule, and the variables passed on by the
// rule.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/desktop.h"
#include "platform/host/descriptors.h"
#include "platform/host/prefix.h"
#include "platform/host/writers.h"

extern char** environ;

bool isRegularFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isFolder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isExecutableFile(const std::string& path) {
    return isRegularFile(path) && access(path.c_str(), X_OK) == 0;
}

int openLoader(const std::string& path) {
    StepRefusal kept = lastStepRefusal();
    lastStepRefusal() = StepRefusal();
    int loader = openLastByRule(path, false);
    bool refused = lastStepRefusal().refused;
    lastStepRefusal() = kept;
    struct stat info = {};
    const char* why = refused ? "passes through another user's folder or link" : nullptr;
    if (loader >= 0 && (fstat(loader, &info) != 0 || !S_ISREG(info.st_mode))) {
        closeIfOpen(&loader);  // gone, or no longer a file, since it was found
    } else if (loader >= 0 && !onlyOwnerMayWrite(info)) {
        why = "may be written by others";
        closeIfOpen(&loader);
    }
    if (why != nullptr) {
        std::fprintf(stderr, "%s: the Wine loader '%s' %s: it is not run\n",
                     program_invocation_short_name, path.c_str(), why);
    }
    return loader;
}

// An empty or relative entry names the working folder, which the
// installer moves into the drive's folders as it goes, and which holds
// whatever the package put there: it is skipped. So is an entry whose
// program openLoader refuses, with its line, and the search goes on.
int findLoaderOnPath(const char* name, std::string* found) {
    const char* path = std::getenv("PATH");
    for (const char* entry = path != nullptr ? path : ""; *entry != 0;) {
        const char* end = std::strchr(entry, ':');
        size_t length = end != nullptr ? static_cast<size_t>(end - entry) : std::strlen(entry);
        std::string candidate = std::string(entry, length) + "/" + name;
        int loader = length > 0 && entry[0] == '/' && isExecutableFile(candidate)
                         ? openLoader(candidate)
                         : -1;
        if (loader >= 0) {
            *found = candidate;
            return loader;
        }
        if (end == nullptr) break;
        entry = end + 1;
    }
    return -1;
}

// A variable's value with each absolute path in it ("a:b" lists too) whose
// way passes the rule of the drive's steps; for a list (PATH, XDG_*_DIRS)
// the refused parts are left out, any other is dropped whole (empty).
// Wine, run as root, would otherwise read and write where another user's
// folders and links lead.
static std::string valueByRule(const std::string& name, const std::string& value) {
    bool isList = name == "PATH" ||
                  (name.size() > 5 && name.compare(name.size() - 5, 5, "_DIRS") == 0);
    std::string kept;
    bool first = true;
    size_t start = 0;
    for (;;) {
        size_t end = value.find(':', start);
        std::string part = value.substr(start, end == std::string::npos ? std::string::npos
                                                                        : end - start);
        if (part.empty() || part[0] != '/' || wayPassesRule(part)) {
            kept += (first ? "" : ":") + part;
            first = false;
        } else {
            std::fprintf(stderr, "%s: %s names '%s', which passes through another "
                                 "user's folder or link: %s\n", program_invocation_short_name,
                         name.c_str(), part.c_str(),
                         isList ? "left out of it for Wine's menu builder"
                                : "not given to Wine's menu builder");
            if (!isList) return "";
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return kept;
}

// The variables the builder is given, "NAME=value" each: the prefix as this
// process found it, HOME, the XDG folders and the display it writes for,
// the locale (Wine stores names outside ASCII only under a UTF-8 one),
// TMPDIR, under which Wine finds the prefix's running server (without it a
// second server would start for the same prefix), Wine's own WINESERVER,
// WINELOADER and WINEDEBUG, and PATH as found, each folder or file they
// name by the rule (valueByRule). Nothing else of the installer's
// environment is passed on. Made once an install, when the loader is found.
std::vector<std::string> builderVariables;

void findBuilderEnvironment() {
    static const char* const kept[] = {
        "HOME=", "PATH=", "DISPLAY=", "WAYLAND_DISPLAY=", "XAUTHORITY=", "LANG=", "LANGUAGE=",
        "TMPDIR=", "WINESERVER=", "WINELOADER=", "WINEDEBUG=", "XDG_", "LC_",
    };
    std::vector<std::string>& variables = builderVariables;
    variables.assign(1, "WINEPREFIX=" + hostPrefixFolder());
    for (char** variable = environ; *variable != nullptr; ++variable) {
        for (const char* prefix : kept) {
            if (std::strncmp(*variable, prefix, std::strlen(prefix)) != 0) continue;
            const char* equals = std::strchr(*variable, '=');
            if (equals == nullptr) break;
            std::string name(*variable, static_cast<size_t>(equals - *variable));
            std::string value = valueByRule(name, equals + 1);
            if (!value.empty() || equals[1] == 0) variables.push_back(name + "=" + value);
            break;
        }
    }
}

