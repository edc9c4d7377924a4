// The game's folder and the folders below it as the walk found them, each
// reached by descriptor from its parent, and a tree file opened as the walk
// found it: what stands at a name swapped since is told, never followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "mkpackage/tree/tree_items.h"

std::vector<TreeFolder> treeFolders;

// How many tree folders are open at once, the game's aside: when more would
// be, all are closed and reopened from the game's folder as they are needed,
// to stay well inside the process's descriptor limit.
static const size_t kMostOpenTreeFolders = 256;
static size_t openTreeFolders = 0;

static void closeTreeFolders();

bool openGameFolder(const std::string& path, std::string* why) {
    // A game's folder opened before, by an earlier call in this process.
    closeTreeFolders();
    if (!treeFolders.empty() && treeFolders[0].descriptor >= 0) close(treeFolders[0].descriptor);
    treeFolders.clear();
    int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat info;
    if (folder < 0 || fstat(folder, &info) != 0) {
        *why = errno == ENOENT    ? "no such folder"
               : errno == ENOTDIR ? "not a folder"
                                  : "cannot read the folder: " + std::string(std::strerror(errno));
        if (folder >= 0) close(folder);
        return false;
    }
    treeFolders.assign(1, TreeFolder());
    treeFolders[0].shown = path;
    treeFolders[0].device = static_cast<uint64_t>(info.st_dev);
    treeFolders[0].inode = static_cast<uint64_t>(info.st_ino);
    treeFolders[0].descriptor = folder;
    return true;
}

static void closeTreeFolders() {
    for (size_t i = 1; i < treeFolders.size(); ++i) {
        if (treeFolders[i].descriptor >= 0) close(treeFolders[i].descriptor);
        treeFolders[i].descriptor = -1;
    }
    openTreeFolders = 0;
}

int treeFolderDescriptor(size_t index) {
    TreeFolder& wanted = treeFolders[index];
    if (wanted.descriptor >= 0) return wanted.descriptor;
    if (openTreeFolders >= kMostOpenTreeFolders) closeTreeFolders();
    int parent = treeFolderDescriptor(wanted.parent);
    if (parent < 0) return -1;
    int folder = openat(parent, wanted.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                                         O_CLOEXEC);
    struct stat info;
    if (folder < 0) return -1;
    if (fstat(folder, &info) != 0 || static_cast<uint64_t>(info.st_dev) != wanted.device ||
        static_cast<uint64_t>(info.st_ino) != wanted.inode) {
        close(folder);
        errno = ESTALE;
        return -1;
    }
    wanted.descriptor = folder;
    ++openTreeFolders;
    return folder;
}

std::string openProblem(int error) {
    if (error == ELOOP) return "a symbolic link (refused, not followed)";
    if (error == ENOTDIR) return "no longer a folder (refused, not followed)";
    if (error == ESTALE) return "replaced while the package was made";
    return std::string("cannot read it: ") + std::strerror(error);
}

int openAsWalked(const Item& item, std::string* why) {
    int folder = treeFolderDescriptor(item.folderIndex);
    int file = folder < 0 ? -1
                          : openat(folder, item.entryName.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        *why = folder < 0 ? "its folder " + treeFolders[item.folderIndex].shown + ": " +
                                openProblem(errno)
               : errno == ELOOP ? "a symbolic link (refused, not followed)"
                                : std::string("cannot read the file: ") + std::strerror(errno);
        return -1;
    }
    struct stat info;
    if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_dev) != item.device ||
        static_cast<uint64_t>(info.st_ino) != item.inode) {
        *why = "replaced while the package was made";
    } else if (static_cast<uint64_t>(info.st_size) != item.size ||
               info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec != item.modified) {
        *why = "changed while the package was made (" + std::to_string(info.st_size) +
               " bytes now, " + std::to_string(item.size) + " when found)";
    } else {
        return file;
    }
    close(file);
    return -1;
}
