// A step's helper that make-release's end_leftovers cannot end, for
// release_tools_test.py: two processes at a time, each in a session (so a
// process group) of its own. The head is make-release's child (handed to
// it as the subreaper); its successor, made before the head was handed
// over, is the head's child, which end_leftovers does not look for. When
// the head is killed, the successor is handed to make-release in turn and
// at once makes its own successor in a new session: each pass of
// end_leftovers' loop kills one head, never the next.
//
// Every process holds PACKAGE open for writing. Once make-release has
// ended (a pidfd of it polls readable), the one left writes REPLACEMENT over
// the package through that descriptor, whatever name it now has, and
// MARKER gets the line "rewrote". MARKER.ready is made once the first
// successor is in its own session, for the step to wait on before it ends.
// A helper that outlives make-release by nothing ends on its own after 600
// seconds.
//
// usage: escape_pair PACKAGE REPLACEMENT MARKER
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int package = -1, gone = -1;
static char replacement[1 << 16];
static ssize_t length = -1;
static const char* marker;
static time_t started;

static void note(const char* line) {
    FILE* file = fopen(marker, "a");
    if (file != NULL) {
        fprintf(file, "%s\n", line);
        fclose(file);
    }
}

static void finish(void) {
    if (package >= 0 && length > 0 && ftruncate(package, 0) == 0 &&
        pwrite(package, replacement, (size_t)length, 0) == length) {
        note("rewrote");
    }
    _exit(0);
}

// Whether make-release, once known, has ended; waits up to wait_ms.
static int reaper_gone(int wait_ms) {
    if (time(NULL) - started > 600) _exit(0);
    if (gone < 0) {
        if (wait_ms > 0) usleep(wait_ms * 1000);
        return 0;
    }
    struct pollfd ended = {gone, POLLIN, 0};
    return poll(&ended, 1, wait_ms) == 1;
}

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    started = time(NULL);
    marker = argv[3];
    package = open(argv[1], O_WRONLY | O_CLOEXEC);
    int source = open(argv[2], O_RDONLY | O_CLOEXEC);
    length = source < 0 ? -1 : read(source, replacement, sizeof replacement);
    if (source >= 0) close(source);
    for (;;) {
        pid_t me = getpid();
        int ready[2];
        if (pipe(ready) != 0) return 1;
        pid_t successor = fork();
        if (successor < 0) return 1;
        if (successor == 0) {
            setsid();
            close(ready[0]);
            if (write(ready[1], "x", 1) != 1) _exit(1);
            close(ready[1]);
            while (getppid() == me) {
                if (reaper_gone(0)) finish();
                usleep(50);
            }
            if (gone < 0) {
                // Handed over for the first time: the parent is make-release.
                gone = (int)syscall(SYS_pidfd_open, getppid(), 0);
                note("handed to make-release");
            }
            continue;  // the head now: the next one at once
        }
        close(ready[1]);
        char x;
        if (read(ready[0], &x, 1) != 1) return 1;
        close(ready[0]);
        if (gone < 0) {
            char name[4096];
            snprintf(name, sizeof name, "%s.ready", marker);
            FILE* file = fopen(name, "w");
            if (file != NULL) fclose(file);
        }
        for (;;) {
            if (reaper_gone(100)) finish();
        }
    }
}
