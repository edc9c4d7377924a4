/* Preloaded into the host installer: the first folder it makes (the
 * install folder, after the package has been loaded, checked and, in a
 * bound build, hashed) first has the bytes of the package named by
 * VELTRANE_REWRITE ("PATH:OFFSET:LENGTH") from OFFSET on, LENGTH of them,
 * changed in place (each complemented), as another program writing the
 * file then would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int rewritten;

/* Complements LENGTH bytes of PATH from OFFSET, a block at a time. */
static void rewrite(void) {
    const char* spec = getenv("VELTRANE_REWRITE");
    char path[4096];
    long long offset, length;
    if (rewritten || spec == NULL || sscanf(spec, "%4095[^:]:%lld:%lld", path, &offset, &length) != 3)
        return;
    rewritten = 1;
    int file = open(path, O_RDWR);
    if (file < 0) return;
    unsigned char block[65536];
    for (long long done = 0; done < length;) {
        size_t part = length - done < (long long)sizeof block ? (size_t)(length - done) : sizeof block;
        if (pread(file, block, part, offset + done) != (ssize_t)part) break;
        for (size_t i = 0; i < part; ++i) block[i] = (unsigned char)~block[i];
        if (pwrite(file, block, part, offset + done) != (ssize_t)part) break;
        done += (long long)part;
    }
    close(file);
}

int mkdirat(int folder, const char* name, mode_t mode) {
    static int (*real)(int, const char*, mode_t);
    if (real == NULL) real = (int (*)(int, const char*, mode_t))dlsym(RTLD_NEXT, "mkdirat");
    rewrite();
    return real(folder, name, mode);
}

int mkdir(const char* name, mode_t mode) {
    static int (*real)(const char*, mode_t);
    if (real == NULL) real = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "mkdir");
    rewrite();
    return real(name, mode);
}
