// The Linux host's side of the uninstaller: what stands at a path, a
// file's SHA-256, and removals, each on the mapped path (paths.cpp) from the
// descriptor of its folder (descriptors.cpp). Below the program's fixed
// folders (the install folder, the shortcut folders) no link is ever
// followed, whoever's it is: the uninstaller removes by name, and a link of
// root's in the install folder must not lead it to root's files elsewhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <openssl/evp.h>

#include "platform/host/descriptors.h"
#include "platform/host/paths.h"
#include "platform/platform.h"

// How many folders below c: the fixed folder `folder` (ending in a
// backslash or not) names, when `path` lies inside it; 0 otherwise.
static int stepsIfInside(const char* path, const char* folder) {
    size_t length = std::strlen(folder);
    if (length < 3 || strncasecmp(path, folder, length) != 0) return 0;
    if (folder[length - 1] != '\\' && path[length] != '\\') return 0;
    int steps = 0;
    for (size_t at = 2; at < length; ++at) {
        bool starts = folder[at] != '\\' && folder[at - 1] == '\\';
        steps += starts ? 1 : 0;
    }
    return steps;
}

// How many of the path's folders below c: are walked by the rule: those
// of the deepest fixed folder it lies in (links of the user's or root's
// followed on the way there, as the installer followed them); every folder
// below that is entered only as a folder.
static int ruleStepsOf(const char* path) {
    int steps = 0;
    auto deeper = [&](const char* folder) {
        int inside = stepsIfInside(path, folder);
        if (inside > steps) steps = inside;
    };
    for (const char* const* folder = programFolders; *folder != nullptr; ++folder) deeper(*folder);
    for (SharedFolder which : {SharedFolder::programs, SharedFolder::desktop}) {
        char folder[kSystemPathSize];
        if (platformSharedFolder(which, folder)) deeper(folder);
    }
    return steps;
}

// The place of a path about to be looked at or removed.
static Place removalPlace(const char* path) {
    return strictPlaceOf(mapForOperation(path), ruleStepsOf(path));
}

// A folder that could not be reached: not there (or not a folder, or a
// link on the way, which is not followed), or a step refused by the rule.
static bool wayIsMissing(int error) {
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

PathKind platformPathKind(const char* path) {
    Place place = removalPlace(path);
    if (place.folder == -1) return wayIsMissing(errno) ? PathKind::absent : PathKind::other;
    struct stat info;
    if (fstatat(place.folder, place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? PathKind::absent : PathKind::other;
    }
    if (S_ISLNK(info.st_mode)) return PathKind::link;
    if (S_ISDIR(info.st_mode)) return PathKind::folder;
    return S_ISREG(info.st_mode) ? PathKind::file : PathKind::other;
}

// The buffer files are hashed through, and the one hashing context, kept
// for the run: a removal of many small files allocates nothing per file.
static unsigned char digestBuffer[1 << 16];
static EVP_MD_CTX* digestContext;

// The SHA-256 of exactly size bytes of the open file, read in pieces.
static bool hashWhole(int file, int64_t size, unsigned char (&digest)[kDigestSize]) {
    if (digestContext == nullptr) digestContext = EVP_MD_CTX_new();
    if (digestContext == nullptr || EVP_DigestInit_ex(digestContext, EVP_sha256(), nullptr) != 1) {
        return false;
    }
    for (int64_t left = size; left > 0;) {
        size_t piece = left < static_cast<int64_t>(sizeof digestBuffer)
                           ? static_cast<size_t>(left) : sizeof digestBuffer;
        ssize_t got = read(file, digestBuffer, piece);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            return false;
        }
        if (EVP_DigestUpdate(digestContext, digestBuffer, static_cast<size_t>(got)) != 1) {
            return false;
        }
        left -= got;
    }
    unsigned int length = 0;
    return EVP_DigestFinal_ex(digestContext, digest, &length) == 1 && length == kDigestSize;
}

// Never opens a link (O_NOFOLLOW) or waits on a FIFO (O_NONBLOCK), and
// reads nothing of what is not a regular file of the size the list says.
// O_NOATIME where the file's owner allows it (the kernel refuses it to
// others): a file just installed has its access time at its change time,
// so each read would write its inode back, only for the inode to be freed
// a moment later.
bool platformFileDigest(const char* path, int64_t size, unsigned char (&digest)[kDigestSize]) {
    Place place = removalPlace(path);
    if (place.folder == -1) return false;
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int file = openat(place.folder, place.name.c_str(), flags | O_NOATIME);
    if (file < 0 && errno == EPERM) file = openat(place.folder, place.name.c_str(), flags);
    if (file < 0) return false;
    struct stat info;
    bool hashed = fstat(file, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == size &&
                  hashWhole(file, size, digest);
    close(file);
    return hashed;
}

// unlinkat never follows a link: a link there goes itself.
Removal platformRemoveFile(const char* path) {
    Place place = removalPlace(path);
    if (place.folder == -1) return wayIsMissing(errno) ? Removal::absent : Removal::failed;
    if (unlinkat(place.folder, place.name.c_str(), 0) != 0) {
        return errno == ENOENT ? Removal::absent : Removal::failed;
    }
    rememberRemoved(false);
    return Removal::removed;
}

// A folder goes only when empty (the kernel refuses any other); a link
// standing there goes itself, a file stays. The host has no later removal.
Removal platformRemoveFolder(const char* path, bool) {
    Place place = removalPlace(path);
    if (place.folder == -1) return wayIsMissing(errno) ? Removal::absent : Removal::failed;
    struct stat info;
    if (fstatat(place.folder, place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Removal::absent : Removal::failed;
    }
    bool isLink = S_ISLNK(info.st_mode);
    if (!isLink && !S_ISDIR(info.st_mode)) return Removal::failed;
    if (unlinkat(place.folder, place.name.c_str(), isLink ? 0 : AT_REMOVEDIR) != 0) {
        return errno == ENOENT ? Removal::absent : Removal::failed;
    }
    rememberRemoved(!isLink);
    return Removal::removed;
}
