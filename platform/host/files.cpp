// The Linux host's file operations on the mapped paths (paths.cpp):
// the folders the installer enters and makes, the shared shortcut folders,
// and the file opens behind the whole-file operations, with why an open for
// reading failed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/host/descriptors.h"
#include "platform/host/host.h"
#include "platform/host/paths.h"
#include "platform/platform.h"

// Every operation on the drive starts from the descriptor of its folder
// (descriptors.cpp), never from a path the kernel walks on its own.
bool platformEnterDirectory(const char* path) {
    int folder = openDriveFolder(mapForOperation(path));
    if (folder < 0) return false;
    bool entered = fchdir(folder) == 0;
    close(folder);
    return entered;
}

bool platformCreateDirectory(const char* path) {
    Place place = placeOf(mapForOperation(path));
    if (mkdirat(place.folder, place.name.c_str(), 0777) != 0) return false;
    rememberCreated(true);
    return true;
}

// The folders exactly as Wine's shell spells them in a fresh prefix, so that
// a box naming one reads the same on both builds. Whether the folder exists
// is for the caller to find out, as for any other path.
bool platformSharedFolder(SharedFolder which, char (&folder)[kSystemPathSize]) {
    const char* path = which == SharedFolder::programs
                           ? "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"
                           : "C:\\users\\Public\\Desktop";
    std::snprintf(folder, sizeof folder, "%s", path);
    return true;
}

// Opens what stands at the path for writing as Wine does with it: an
// existing file is emptied, but one whose mode has no write bit (what Wine
// shows as the read-only attribute) is refused whoever asks, root included,
// and keeps its content. A symbolic link is followed when it and the folders
// on the way to its target are the user's or root's (openFinal), and a
// dangling one gets its target created (O_CREAT); another user's link is
// never written through. Only a regular file is written: a FIFO, which
// Wine opens as a pipe that drops what no one reads, or a device is refused,
// like a folder; a FIFO with no reader fails the open at once (ENXIO,
// O_NONBLOCK), so nothing is ever waited on.
static int openExistingForWriting(const Place& place, const std::string& target) {
    int descriptor = openFinal(place.folder, place.name,
                               O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_CREAT | O_NOFOLLOW, target);
    if (descriptor < 0) return -1;
    struct stat info;
    bool refused = fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) ||
                   (info.st_mode & 0222) == 0 || ftruncate(descriptor, 0) != 0;
    if (refused) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// A stream on an open descriptor, unbuffered; nullptr (and the descriptor
// closed) when none can be had.
static FILE* unbufferedStream(int descriptor, const char* mode) {
    FILE* file = fdopen(descriptor, mode);
    if (file == nullptr) {
        close(descriptor);
        return nullptr;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// Why the last open for reading failed (hostLastOpenFailure).
static OpenFailure lastOpenFailure = OpenFailure::none;

// What a failed open's errno says of the path, a refusal by the rule
// aside: a missing name or folder on the way, a name the user may not
// read, or a socket or a device with no driver behind it, which refuse the
// open itself (a FIFO opens, and is told by its kind).
static OpenFailure failureOfError(int error) {
    switch (error) {
    case ENOENT: case ENOTDIR: return OpenFailure::absent;
    case EACCES: case EPERM: return OpenFailure::denied;
    case ENXIO: case ENODEV: return OpenFailure::notAFile;
    default: return OpenFailure::other;
    }
}

// Opens a file for reading (platformOpenFile), and notes why it could not
// be opened (lastOpenFailure). A folder or link of another user's met on
// the way or in the file's place is a refusal of the rule's, told apart
// from a plain denial; the refusal noted for the prefix's box before is
// kept as it was.
static FILE* openForReading(const char* path) {
    StepRefusal kept = lastStepRefusal();
    lastStepRefusal() = StepRefusal();
    const std::string& target = mapForOperation(path);
    errno = 0;
    Place place = placeOf(target);
    int error = errno;
    int descriptor = -1;
    if (place.folder != -1) {
        descriptor = openFinal(place.folder, place.name,
                               O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, target);
        error = errno;
    }
    struct stat info;
    lastOpenFailure = OpenFailure::none;
    if (descriptor < 0) {
        lastOpenFailure =
            lastStepRefusal().refused ? OpenFailure::othersWay : failureOfError(error);
    } else if (fstat(descriptor, &info) != 0) {
        lastOpenFailure = OpenFailure::other;
    } else if (!S_ISREG(info.st_mode)) {
        lastOpenFailure = S_ISDIR(info.st_mode) ? OpenFailure::folder : OpenFailure::notAFile;
    }
    lastStepRefusal() = kept;
    if (lastOpenFailure != OpenFailure::none) {
        closeIfOpen(&descriptor);
        return nullptr;
    }
    FILE* file = unbufferedStream(descriptor, "rb");
    if (file == nullptr) lastOpenFailure = OpenFailure::other;
    return file;
}

// Opens a file without ever waiting, as a stream with no buffer: the
// installer reads and writes each file in one call, which then goes to the
// system as one read or write, straight between the file and the package
// image, with no copy through a buffer.
//   - Reading: a FIFO at the path is not waited on (O_NONBLOCK, which a
//     regular file ignores), and what is read must be a regular file, the
//     only kind Windows has, so a FIFO, a device or a folder named like the
//     package is passed over.
//   - Writing a new file, the common case: one open that creates it
//     (O_EXCL), with no other call, since nothing can be in the way; it
//     never follows a link (O_NOFOLLOW), so a link made in its place after
//     the lookup fails it as an existing name.
//   - Writing over what exists: openExistingForWriting, which refuses a
//     read-only file and anything but a regular file, and follows a
//     symbolic link as Wine does.
FILE* platformOpenFile(const char* path, const char* mode) {
    if (mode[0] != 'w') return openForReading(path);
    const std::string& target = mapForOperation(path);
    Place place = placeOf(target);
    int descriptor = openat(place.folder, place.name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor < 0 && errno == EEXIST) descriptor = openExistingForWriting(place, target);
    FILE* file = descriptor < 0 ? nullptr : unbufferedStream(descriptor, mode);
    if (file != nullptr) rememberCreated(false);
    return file;
}

OpenFailure hostLastOpenFailure() { return lastOpenFailure; }

int64_t platformFileLength(FILE* file) {
    struct stat info;
    if (fstat(fileno(file), &info) != 0) return -1;
    return static_cast<int64_t>(info.st_size);
}
