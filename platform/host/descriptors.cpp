// The Linux host's way onto the drive: the prefix is opened once, and every
// folder and file the installer touches on drive c: is reached from that
// descriptor one component at a time, never by a path the kernel follows on
// its own. A folder or link on the way is entered or followed only when it
// belongs to the user running the installer or to root. Run by root, the
// installer would otherwise write wherever another user's folders and links
// in the prefix lead, and a prefix or folder swapped after it was checked
// would move its writes as well; from the descriptor, a swap changes nothing
// of where the bytes go.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/host/descriptors.h"
#include "platform/host/prefix.h"
#include "platform/host/walk.h"

// The prefix and its drive c:, open from the first use until the layer
// forgets them; -1 while not open.
static int prefixDescriptor = -1;
static int driveDescriptor = -1;

// The folders of the drive already reached, by their path below drive_c
// ("Program Files/Veltrane"): a folder is walked to once, and the next
// operation in it starts from its descriptor. So writing a folder's files
// costs one open each, as by path. The table is emptied when it grows past
// kMostOpenFolders, to stay well inside the process's descriptor limit.
static std::unordered_map<std::string, int> openFolders;
static const size_t kMostOpenFolders = 256;

// The folder strictPlaceOf reached last, by its path below drive_c: a
// removal takes a folder's files one after another, so the next one
// usually lies in it.
static std::string strictBelow;
static int strictFolder = -1;

void forgetDescriptors() {
    for (auto& folder : openFolders) close(folder.second);
    openFolders.clear();
    closeIfOpen(&strictFolder);
    closeIfOpen(&driveDescriptor);
    closeIfOpen(&prefixDescriptor);
    lastStepRefusal() = StepRefusal();
}

// The prefix named by the environment, walked to from / by the rule of
// every later step, as the user's ~/.wine may be a link, and opened once;
// its drive c: entered by the same rule.
PrefixState openPrefix() {
    if (driveDescriptor >= 0) return PrefixState::usable;
    lastStepRefusal() = StepRefusal();
    if (prefixDescriptor < 0) {
        int links = kMostLinks;
        prefixDescriptor = walkFromRoot(hostPrefixFolder(), &links);
        // The prefix itself another user's, as Wine refuses it; or a step
        // on the way to it.
        if (prefixDescriptor < 0 && lastStepRefusal().refused) {
            return lastStepRefusal().path == wayShown(hostPrefixFolder()) ? PrefixState::notOwned
                                                                    : PrefixState::unsafe;
        }
    }
    struct stat info;
    if (prefixDescriptor >= 0 && fstat(prefixDescriptor, &info) == 0 &&
        info.st_uid != geteuid()) {
        closeIfOpen(&prefixDescriptor);
        return PrefixState::notOwned;
    }
    if (prefixDescriptor < 0) return PrefixState::noDrive;
    int links = kMostLinks;
    driveDescriptor = enterStep(prefixDescriptor, "drive_c", hostDriveFolder(), &links);
    if (driveDescriptor >= 0) return PrefixState::usable;
    return lastStepRefusal().refused ? PrefixState::unsafe : PrefixState::noDrive;
}

bool prefixStillLeadsToOpened() {
    if (prefixDescriptor < 0) return false;
    StepRefusal kept = lastStepRefusal();
    int links = kMostLinks;
    int again = walkFromRoot(hostPrefixFolder(), &links);
    lastStepRefusal() = kept;
    struct stat now, opened;
    bool same = again >= 0 && fstat(again, &now) == 0 && fstat(prefixDescriptor, &opened) == 0 &&
                now.st_dev == opened.st_dev && now.st_ino == opened.st_ino;
    closeIfOpen(&again);
    return same;
}

// The folder at `below` under drive_c, walked to from the deepest folder
// above it already reached; the descriptor stays the table's.
static int driveFolder(const std::string& below) {
    if (below.empty()) return driveDescriptor;
    auto known = openFolders.find(below);
    if (known != openFolders.end()) return known->second;
    size_t slash = below.rfind('/');
    int parent = driveFolder(slash == std::string::npos ? std::string() : below.substr(0, slash));
    if (parent < 0) return -1;
    int links = kMostLinks;
    std::string name = below.substr(slash == std::string::npos ? 0 : slash + 1);
    int folder = enterStep(parent, name.c_str(), hostDriveFolder() + "/" + below, &links);
    if (folder < 0) return -1;
    if (openFolders.size() >= kMostOpenFolders) {
        for (auto& open : openFolders) close(open.second);
        openFolders.clear();
    }
    openFolders.emplace(below, folder);
    return folder;
}

// The part of a mapped path below drive_c, into *below; false for a path
// not on the drive (a relative one).
static bool pathBelowDrive(const std::string& hostPath, std::string* below) {
    const std::string& drive = hostDriveFolder();
    if (hostPath.compare(0, drive.size(), drive) != 0) return false;
    if (hostPath.size() > drive.size() && hostPath[drive.size()] != '/') return false;
    size_t start = hostPath.size() > drive.size() ? drive.size() + 1 : drive.size();
    below->assign(hostPath, start, std::string::npos);
    while (!below->empty() && below->back() == '/') below->pop_back();
    return true;
}

Place placeOf(const std::string& hostPath) {
    std::string below;
    if (!pathBelowDrive(hostPath, &below)) return Place{AT_FDCWD, hostPath};
    if (openPrefix() != PrefixState::usable) return Place{-1, ""};
    size_t slash = below.rfind('/');
    if (below.empty()) return Place{-1, ""};  // drive_c itself has no folder here
    std::string name = below.substr(slash == std::string::npos ? 0 : slash + 1);
    below.resize(slash == std::string::npos ? 0 : slash);
    return Place{driveFolder(below), name};
}

int openDriveFolder(const std::string& hostPath) {
    std::string below;
    if (!pathBelowDrive(hostPath, &below)) {
        return open(hostPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (openPrefix() != PrefixState::usable) return -1;
    int folder = driveFolder(below);
    return folder < 0 ? -1 : fcntl(folder, F_DUPFD_CLOEXEC, 0);
}

bool folderIsReachable(const std::string& hostPath) {
    lastStepRefusal() = StepRefusal();
    std::string below;
    if (!pathBelowDrive(hostPath, &below) || openPrefix() != PrefixState::usable) {
        return !lastStepRefusal().refused;
    }
    // Walked from the top as far as it exists: a missing folder is no
    // refusal.
    driveFolder(below);
    return !lastStepRefusal().refused;
}


// The folder at `below`, its first ruleSteps components by the rule and
// the rest only as folders, never through a link; a new descriptor or -1.
static int walkStrictly(const std::string& below, int ruleSteps) {
    size_t end = 0;
    for (int step = 0; step < ruleSteps && end != std::string::npos; ++step) {
        end = below.find('/', end == 0 ? 0 : end + 1);
    }
    size_t ruled = end == std::string::npos ? below.size() : end;
    int start = driveFolder(below.substr(0, ruled));
    int current = start < 0 ? -1 : fcntl(start, F_DUPFD_CLOEXEC, 0);
    size_t begin = ruled == 0 ? 0 : ruled + 1;
    while (current >= 0 && begin < below.size()) {
        size_t next = below.find('/', begin);
        if (next == std::string::npos) next = below.size();
        std::string name = below.substr(begin, next - begin);
        begin = next + 1;
        int step = openComponent(current, name.c_str());
        struct stat info = {};
        bool isFolder = step >= 0 && fstat(step, &info) == 0 && S_ISDIR(info.st_mode);
        int saved = step < 0 ? errno : S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR;
        closeIfOpen(&current);
        if (!isFolder) {
            closeIfOpen(&step);
            errno = saved;
            return -1;
        }
        current = step;
    }
    return current;
}

Place strictPlaceOf(const std::string& hostPath, int ruleSteps) {
    std::string below;
    if (!pathBelowDrive(hostPath, &below)) return Place{AT_FDCWD, hostPath};
    if (openPrefix() != PrefixState::usable || below.empty()) return Place{-1, ""};
    size_t slash = below.rfind('/');
    std::string name = below.substr(slash == std::string::npos ? 0 : slash + 1);
    below.resize(slash == std::string::npos ? 0 : slash);
    if (strictFolder >= 0 && below == strictBelow) return Place{strictFolder, name};
    int folder = walkStrictly(below, ruleSteps);
    if (folder < 0) return Place{-1, name};
    closeIfOpen(&strictFolder);
    strictFolder = folder;
    strictBelow = below;
    return Place{strictFolder, name};
}

// Whether `path` below drive_c is `folder` or lies in it.
static bool isAtOrBelow(const std::string& path, const std::string& folder) {
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

void forgetDriveFolder(const std::string& hostPath) {
    std::string below;
    if (!pathBelowDrive(hostPath, &below) || below.empty()) return;
    for (auto open = openFolders.begin(); open != openFolders.end();) {
        if (!isAtOrBelow(open->first, below)) {
            ++open;
            continue;
        }
        close(open->second);
        open = openFolders.erase(open);
    }
    if (strictFolder >= 0 && isAtOrBelow(strictBelow, below)) closeIfOpen(&strictFolder);
}
