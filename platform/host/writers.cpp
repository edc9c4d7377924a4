// The host's rule on who may write a file or folder: by its owner, its
// mode, its group, an access list, and the processes that hold it open to
// write. The menu builder's loader and folders (desktop.cpp and the
// builder's files) and the package image (image.cpp) are held to it.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/host/walk.h"
#include "platform/host/writers.h"

// Whether the group is the user's primary group and no one else's: no
// other member listed, and no other account with it as its own. Only then
// may the group's write bit stand on a file or folder no one else writes.
static bool groupIsUsersAlone(gid_t group) {
    struct passwd* entry = getpwuid(geteuid());
    if (entry == nullptr || entry->pw_gid != group) return false;
    const std::string name = entry->pw_name;  // the next calls reuse the entry
    const uid_t user = entry->pw_uid;
    struct group* members = getgrgid(group);
    for (char** member = members != nullptr ? members->gr_mem : nullptr;
         member != nullptr && *member != nullptr; ++member) {
        if (name != *member) return false;
    }
    bool alone = true;
    setpwent();
    while (alone && (entry = getpwent()) != nullptr) {
        alone = entry->pw_gid != group || entry->pw_uid == user;
    }
    endpwent();
    return alone;
}

bool onlyOwnerMayWrite(const struct stat& info) {
    if ((info.st_mode & S_IWOTH) != 0) return false;
    return (info.st_mode & S_IWGRP) == 0 || groupIsUsersAlone(info.st_gid);
}

// A read lease is refused (EAGAIN) while any descriptor of the file is open
// to write, anyone's; it is dropped again at once, so that no later open
// of the file waits on it. A second descriptor takes it, from the one the
// caller reads: a lease taken on a descriptor ends with it.
bool heldOpenToWrite(int descriptor) {
    int reading = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (reading < 0) return false;
    bool held = false;
    if (fcntl(reading, F_SETLEASE, F_RDLCK) != 0) {
        held = errno == EAGAIN || errno == EBUSY;
    } else {
        fcntl(reading, F_SETLEASE, F_UNLCK);
    }
    close(reading);
    return held;
}

// With an access list, the group's bits of the mode are its mask: a write
// bit there lets the named users and groups of the list write.
static bool accessListLetsOthersWrite(int descriptor, const struct stat& info) {
    if ((info.st_mode & S_IWGRP) == 0) return false;
    return fgetxattr(descriptor, "system.posix_acl_access", nullptr, 0) > 0;
}

bool othersMayWrite(int descriptor, const struct stat& info) {
    return !isOwnedSafely(info) || !onlyOwnerMayWrite(info) ||
           accessListLetsOthersWrite(descriptor, info) || heldOpenToWrite(descriptor);
}
