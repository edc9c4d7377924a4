// Runs a command and prints, to stderr, its peak resident memory in bytes
// as "peak_rss N", its peak anonymous resident memory (RssAnon: what the
// process holds of its own, not the file pages it maps, which the kernel
// may drop) as "peak_anon N", and its wall time in nanoseconds as
// "wall_ns N": from just before the fork to just after the child is
// reaped. They are taken here, not in the benchmark's own process: that
// would count the Python interpreter the child was forked from, and the
// few milliseconds it takes to start this launcher, which are most of the
// time of a short command.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

static long long nanoseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// The child's RssAnon now, in bytes; 0 when it cannot be read (the child
// has just ended).
static long long anonymousNow(const char* statusPath) {
    FILE* status = std::fopen(statusPath, "r");
    if (status == nullptr) return 0;
    char line[256];
    long long kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "RssAnon: %lld kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib * 1024;
}

// Reaps the child, sampling its anonymous memory every millisecond until
// then: the kernel keeps a peak of the whole resident set (ru_maxrss), not
// of its anonymous part. A sample misses at most a millisecond's growth.
static pid_t reap(pid_t child, int* status, struct rusage* usage, long long* peakAnon) {
    char statusPath[64];
    std::snprintf(statusPath, sizeof statusPath, "/proc/%d/status", static_cast<int>(child));
    const struct timespec pause = {0, 1000000};
    for (;;) {
        long long now = anonymousNow(statusPath);
        if (now > *peakAnon) *peakAnon = now;
        pid_t done = wait4(child, status, WNOHANG, usage);
        if (done != 0) return done;
        nanosleep(&pause, nullptr);
    }
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-peak-rss COMMAND [ARGS...]\n");
        return 2;
    }
    long long began = nanoseconds();
    pid_t child = fork();
    if (child == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    long long peakAnon = 0;
    if (child < 0 || reap(child, &status, &usage, &peakAnon) != child) return 1;
    long long ended = nanoseconds();
    std::fprintf(stderr, "peak_rss %ld\npeak_anon %lld\nwall_ns %lld\n", usage.ru_maxrss * 1024L,
                 peakAnon, ended - began);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
