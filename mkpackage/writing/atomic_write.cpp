#include "mkpackage/writing/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The temporary file being written, for the signal handler to remove; empty
// when there is none. Set and cleared with the signals blocked.
static char pendingTemporary[4096];
static const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler: the temporary file removed, then the signal's own default
// end, so that the caller sees the run killed by it.
static void removePendingAndEnd(int signal) {
    if (pendingTemporary[0] != 0) unlink(pendingTemporary);
    std::signal(signal, SIG_DFL);
    raise(signal);
}

// Blocks (or unblocks) the cleanup signals around a change of the pending
// file, so that the handler never sees half a path.
static void blockCleanupSignals(bool block) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kCleanupSignals) sigaddset(&set, signal);
    sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Catches the cleanup signals, except one that was ignored when the program
// started: a caller that ignores SIGHUP (nohup) or SIGINT (a background
// job) means the run to go on through it, and so it does.
static void installCleanupHandlers() {
    for (int signal : kCleanupSignals) {
        struct sigaction current;
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        struct sigaction handler = {};
        handler.sa_handler = removePendingAndEnd;
        sigemptyset(&handler.sa_mask);
        sigaction(signal, &handler, nullptr);
    }
}

// Names the temporary file the handler removes (empty: none).
static void setPending(const std::string& temporary) {
    blockCleanupSignals(true);
    std::snprintf(pendingTemporary, sizeof pendingTemporary, "%s", temporary.c_str());
    blockCleanupSignals(false);
}

// Writes all of bytes to out; 0, or the errno of the failure.
static int writeAll(int out, const char* bytes, size_t size) {
    for (size_t done = 0; done < size;) {
        ssize_t put = write(out, bytes + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        if (put == 0) return EIO;
        done += static_cast<size_t>(put);
    }
    return 0;
}

bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string* error) {
    return writeStreamAtomically(
        path,
        [&](int out, std::string* why) {
            int failure = writeAll(out, bytes.data(), bytes.size());
            if (failure != 0) *why = std::string("cannot write: ") + std::strerror(failure);
            return failure == 0;
        },
        error);
}

bool writeStreamAtomically(const std::string& path,
                           const std::function<bool(int out, std::string* error)>& writeParts,
                           std::string* error) {
    std::string temporary = path + ".partial-XXXXXX";
    if (temporary.size() >= sizeof pendingTemporary) {
        *error = "the path is too long";
        return false;
    }
    installCleanupHandlers();
    blockCleanupSignals(true);
    int out = mkstemp(&temporary[0]);
    int created = errno;
    if (out >= 0) std::memcpy(pendingTemporary, temporary.c_str(), temporary.size() + 1);
    blockCleanupSignals(false);
    if (out < 0) {
        size_t slash = path.rfind('/');
        std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
        *error = created == ENOENT
                     ? "the folder " + folder + " does not exist"
                     : "cannot write in the folder " + folder + ": " + std::strerror(created);
        return false;
    }
    // The mode a plain create would give, not mkstemp's owner-only one.
    mode_t mask = umask(0);
    umask(mask);
    int failure = fchmod(out, 0666 & ~mask) == 0 ? 0 : errno;
    std::string why;
    bool written = failure == 0 && writeParts(out, &why);
    if (failure == 0 && written && fsync(out) != 0) failure = errno;
    if (close(out) != 0 && failure == 0 && written) failure = errno;
    if (failure == 0 && written && rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
    if (failure != 0 || !written) unlink(temporary.c_str());
    setPending("");
    if (!written && failure == 0) {
        *error = why;
        return false;
    }
    if (failure != 0) {
        *error = std::string("cannot write: ") + std::strerror(failure);
        return false;
    }
    return true;
}
