/* Preloaded into mkpackage by its test: the first time the file named by
   VELTRANE_SWAP is opened, it is changed just before, as another process
   could change it between mkpackage's walk of the tree and its read of the
   file, as VELTRANE_SWAP_HOW says: "link" (or unset), replaced by a
   symbolic link to VELTRANE_SWAP_TARGET; "grow", a byte added; "shrink", a
   byte cut off; "replace", replaced by another file of the same size. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void swapIfNamed(const char* path) {
    static int done;
    const char* named = getenv("VELTRANE_SWAP");
    const char* target = getenv("VELTRANE_SWAP_TARGET");
    const char* how = getenv("VELTRANE_SWAP_HOW");
    if (done || named == NULL || target == NULL || strcmp(path, named) != 0) return;
    done = 1;
    if (how == NULL || strcmp(how, "link") == 0) {
        unlink(path);
        if (symlink(target, path) != 0) abort();
    } else if (strcmp(how, "grow") == 0 || strcmp(how, "shrink") == 0) {
        struct stat info;
        if (stat(path, &info) != 0) abort();
        if (truncate(path, info.st_size + (strcmp(how, "grow") == 0 ? 1 : -1)) != 0) abort();
    } else if (strcmp(how, "replace") == 0) {
        /* The target, of the same size, renamed over the file. */
        if (rename(target, path) != 0) abort();
    }
}

typedef int (*OpenFunction)(const char*, int, ...);

static int openThrough(const char* name, const char* path, int flags, mode_t mode) {
    swapIfNamed(path);
    OpenFunction real = (OpenFunction)dlsym(RTLD_NEXT, name);
    return real(path, flags, mode);
}

int open(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    mode_t mode = (flags & O_CREAT) ? (mode_t)va_arg(rest, int) : 0;
    va_end(rest);
    return openThrough("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    mode_t mode = (flags & O_CREAT) ? (mode_t)va_arg(rest, int) : 0;
    va_end(rest);
    return openThrough("open64", path, flags, mode);
}
