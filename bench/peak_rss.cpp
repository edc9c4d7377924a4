// Runs a command and prints, to stderr, its peak resident memory in bytes
// as "peak_rss N" and its wall time in nanoseconds as "wall_ns N": from
// just before the fork to just after the child is reaped. Both are taken
// here, not in the benchmark's own process: that would count the Python
// interpreter the child was forked from, and the few milliseconds it takes
// to start this launcher, which are most of the time of a short command.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

static long long nanoseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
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
    if (child < 0 || wait4(child, &status, 0, &usage) != child) return 1;
    long long ended = nanoseconds();
    std::fprintf(stderr, "peak_rss %ld\nwall_ns %lld\n", usage.ru_maxrss * 1024L, ended - began);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
