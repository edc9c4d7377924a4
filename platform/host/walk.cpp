// The Linux host's walk by the user-or-root rule: one component at a time,
// never by a path the kernel follows on its own, a folder or link on the
// way entered or followed only when it belongs to the user running the
// program or to root. The drive's descriptors (descriptors.cpp) and the
// desktop's folders (desktop.cpp) are reached this way.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/host/walk.h"

static StepRefusal lastRefusal;

const StepRefusal& refusedStep() { return lastRefusal; }

StepRefusal& lastStepRefusal() { return lastRefusal; }

bool isOwnedSafely(const struct stat& info) {
    return info.st_uid == geteuid() || info.st_uid == 0;
}

void closeIfOpen(int* descriptor) {
    if (*descriptor >= 0) close(*descriptor);
    *descriptor = -1;
}

// Opens one component, never following a link in it (a link comes back as
// a descriptor of the link itself), with openat2 where the kernel has it so
// that no magic link of /proc is followed either.
int openComponent(int folder, const char* name) {
    static bool hasOpenat2 = true;
    if (hasOpenat2) {
        open_how how = {};
        how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long opened = syscall(SYS_openat2, folder, name, &how, sizeof how);
        if (opened >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(opened);
        hasOpenat2 = false;  // an old kernel, or a filter that forbids the call
    }
    return openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

// The text of the link open at `link`; empty when it cannot be read.
static std::string linkText(int link) {
    std::string text(256, '\0');
    for (;;) {
        ssize_t length = readlinkat(link, "", &text[0], text.size());
        if (length < 0) return "";
        if (static_cast<size_t>(length) < text.size()) {
            text.resize(static_cast<size_t>(length));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

// Notes a step refused by the rule, for refusedStep and the box.
static void refuse(const std::string& shown, uid_t owner) {
    lastRefusal.path = shown;
    lastRefusal.owner = owner;
    lastRefusal.refused = true;
    errno = EACCES;
}

// The target of the link open at `link`, whose stat is info, into *target,
// when the link is the user's or root's and the walk has links left to
// follow; false with errno set (and a refusal noted) otherwise.
static bool followableTarget(int link, const struct stat& info, const std::string& shown,
                             int* links, std::string* target) {
    if (!isOwnedSafely(info)) {
        refuse(shown, info.st_uid);
        return false;
    }
    *target = linkText(link);
    if (target->empty() || --*links < 0) {
        errno = ELOOP;
        return false;
    }
    return true;
}

static int walkFolders(int start, std::string_view path, const std::string& shown, int* links,
                       bool nameSteps = false);

// Enters the component `name` of `folder` as a folder: a folder that is the
// user's or root's, or a link of theirs to one, followed by the same rule.
// `shown` is the path the user knows the component by, for a refusal. A new
// descriptor (O_PATH), or -1 with errno set.
int enterStep(int folder, const char* name, const std::string& shown, int* links) {
    int step = openComponent(folder, name);
    if (step < 0) return -1;
    struct stat info;
    if (fstat(step, &info) != 0) {
        closeIfOpen(&step);
        return -1;
    }
    if (!isOwnedSafely(info)) {
        closeIfOpen(&step);
        refuse(shown, info.st_uid);
        return -1;
    }
    if (S_ISDIR(info.st_mode)) return step;
    if (!S_ISLNK(info.st_mode)) {
        closeIfOpen(&step);
        errno = ENOTDIR;
        return -1;
    }
    std::string target;
    bool followed = followableTarget(step, info, shown, links, &target);
    int saved = errno;
    closeIfOpen(&step);
    errno = saved;
    if (!followed) return -1;
    return walkFolders(target[0] == '/' ? AT_FDCWD : folder, target, shown, links);
}

// Walks every component of path as a folder, from `start` (AT_FDCWD for an
// absolute path, which starts at /). A refusal names `shown`; with
// nameSteps, `shown` followed by the components walked so far, each after a
// "/". A new descriptor, or -1.
static int walkFolders(int start, std::string_view path, const std::string& shown, int* links,
                       bool nameSteps) {
    std::string step = shown;
    int current = -1;
    if (start == AT_FDCWD) {
        current = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else {
        current = fcntl(start, F_DUPFD_CLOEXEC, 0);
    }
    while (current >= 0 && !path.empty()) {
        size_t end = path.find('/');
        std::string component(path.substr(0, end));
        path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
        if (component.empty() || component == ".") continue;
        if (nameSteps) step += "/" + component;
        int next = enterStep(current, component.c_str(), step, links);
        int saved = errno;
        closeIfOpen(&current);
        errno = saved;
        current = next;
    }
    return current;
}

// An absolute path as walkFromRoot names its steps: "/" before each
// component, empty ones and "." left out.
std::string wayShown(const std::string& path) {
    std::string shown;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start && path.compare(start, end - start, ".") != 0) {
            shown += "/" + path.substr(start, end - start);
        }
        start = end + 1;
    }
    return shown;
}

// Walks an absolute path from /, one component at a time, by the rule of
// every later step: each folder and link on the way the user's or root's.
// A refusal names the path up to the component refused, as the user would
// find it. A new O_PATH descriptor of the folder, or -1 with errno set.
int walkFromRoot(const std::string& path, int* links) {
    return walkFolders(AT_FDCWD, path, "", links, true);
}

bool wayPassesRule(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    StepRefusal kept = lastRefusal;
    lastRefusal = StepRefusal();
    int links = kMostLinks;
    int reached = walkFromRoot(path, &links);
    closeIfOpen(&reached);
    bool passes = !lastRefusal.refused;
    lastRefusal = kept;
    return passes;
}

// Follows the link open at `link` (whose stat is info), the last component
// of a path in `folder`, by the rule: the link the user's or root's (with
// ownLinks, the user's own only), and every folder on the way to its
// target. The target's folder as a new descriptor, with the target's last
// name in *name; -1 with errno set otherwise.
static int followLastLink(int folder, int link, const struct stat& info, const std::string& shown,
                          bool ownLinks, int* links, std::string* name) {
    std::string target;
    if (ownLinks && info.st_uid != geteuid()) {
        refuse(shown, info.st_uid);
        return -1;
    }
    if (!followableTarget(link, info, shown, links, &target)) return -1;
    size_t slash = target.rfind('/');
    std::string_view folderPart = slash == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(target).substr(0, slash);
    int next = walkFolders(target[0] == '/' ? AT_FDCWD : folder, folderPart, shown, links);
    *name = target.substr(slash == std::string::npos ? 0 : slash + 1);
    if (next >= 0 && (name->empty() || *name == "." || *name == "..")) {
        close(next);
        errno = EISDIR;
        return -1;
    }
    return next;
}

// Opens the file at name in folder, following a link there only by the rule
// of the folders: the link must be the user's or root's, and so must every
// folder on the way to its target. flags must hold O_NOFOLLOW, which makes
// an open of a link fail with ELOOP; the link is then read and its target
// opened in turn.
int openFinal(int folder, const std::string& name, int flags, const std::string& shown) {
    if (folder == AT_FDCWD) return openat(AT_FDCWD, name.c_str(), flags & ~O_NOFOLLOW, 0666);
    int links = kMostLinks;
    int current = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    std::string last = name;
    while (current >= 0) {
        int file = openat(current, last.c_str(), flags, 0666);
        if (file >= 0 || errno != ELOOP) {
            int saved = errno;
            closeIfOpen(&current);
            errno = saved;
            return file;
        }
        int link = openat(current, last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat info;
        bool isLink = link >= 0 && fstat(link, &info) == 0 && S_ISLNK(info.st_mode);
        int next = isLink ? followLastLink(current, link, info, shown, false, &links, &last) : -1;
        int saved = errno;
        closeIfOpen(&link);
        close(current);
        errno = saved;
        current = next;
    }
    return -1;
}

int openLastByRule(const std::string& path, bool ownLinks) {
    size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash + 1 >= path.size()) return -1;
    const std::string shown = wayShown(path);
    int links = kMostLinks;
    int folder = walkFolders(AT_FDCWD, std::string_view(path).substr(0, slash), "", &links, true);
    std::string name = path.substr(slash + 1);
    while (folder >= 0) {
        int last = openComponent(folder, name.c_str());
        struct stat info = {};
        bool known = last >= 0 && fstat(last, &info) == 0;
        if (known && !S_ISLNK(info.st_mode)) {
            close(folder);
            if (isOwnedSafely(info)) return last;
            refuse(shown, info.st_uid);
            close(last);
            return -1;
        }
        int next = !known ? -1
                          : followLastLink(folder, last, info, shown, ownLinks, &links, &name);
        closeIfOpen(&last);
        close(folder);
        folder = next;
    }
    return -1;
}

int walkAsFarAsExists(const std::string& path, std::string* missing) {
    missing->clear();
    if (path.empty() || path[0] != '/') return -1;
    int links = kMostLinks;
    int current = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string shown;
    size_t start = 0;
    while (current >= 0 && start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string component = path.substr(start, end - start);
        if (!component.empty() && component != ".") {
            shown += "/" + component;
            int next = enterStep(current, component.c_str(), shown, &links);
            if (next < 0 && errno == ENOENT) {
                missing->assign(path, start, std::string::npos);
                return current;
            }
            closeIfOpen(&current);
            current = next;
        }
        start = end + 1;
    }
    return current;
}
