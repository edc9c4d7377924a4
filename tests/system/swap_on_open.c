/* Preloaded into mkpackage by its test: the first time the file named by
   VELTRANE_SWAP is opened (by its path, or by its name in a folder's
   descriptor), it is changed just before, as another process
   could change it between mkpackage's walk of the tree and its read of the
   file, as VELTRANE_SWAP_HOW says: "link" (or unset), replaced by a
   symbolic link to VELTRANE_SWAP_TARGET (a folder is first moved there, so
   that the link leads to the very folder); "grow", a byte added; "shrink",
   a byte cut off; "rewrite", its first byte written over in place, the size
   kept; "replace", replaced by VELTRANE_SWAP_TARGET, another file of the
   same size or another folder (over an empty one). "grow-on-read" adds the
   byte after the open, just before the file's first read. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static void swapIfNamed(const char* path) {
    static int done;
    const char* named = getenv("VELTRANE_SWAP");
    const char* target = getenv("VELTRANE_SWAP_TARGET");
    const char* how = getenv("VELTRANE_SWAP_HOW");
    if (done || named == NULL || target == NULL || strcmp(path, named) != 0) return;
    if (how != NULL && strcmp(how, "grow-on-read") == 0) return;
    done = 1;
    if (how == NULL || strcmp(how, "link") == 0) {
        struct stat info;
        if (lstat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
            if (rename(path, target) != 0) abort();
        } else {
            unlink(path);
        }
        if (symlink(target, path) != 0) abort();
    } else if (strcmp(how, "grow") == 0 || strcmp(how, "shrink") == 0) {
        struct stat info;
        if (stat(path, &info) != 0) abort();
        if (truncate(path, info.st_size + (strcmp(how, "grow") == 0 ? 1 : -1)) != 0) abort();
    } else if (strcmp(how, "rewrite") == 0) {
        /* The same size, other bytes, written in place. */
        int file = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY);
        if (file < 0 || pwrite(file, "Z", 1, 0) != 1) abort();
        close(file);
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

typedef int (*OpenAtFunction)(int, const char*, int, ...);

/* The path a name opened in a folder's descriptor stands for. */
static void pathOf(int folder, const char* name, char* path, size_t size) {
    char link[64], at[4096];
    ssize_t length;
    if (folder == AT_FDCWD || name[0] == '/') {
        snprintf(path, size, "%s", name);
        return;
    }
    snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
    length = readlink(link, at, sizeof at - 1);
    at[length < 0 ? 0 : length] = 0;
    snprintf(path, size, "%s/%s", at, name);
}

static int openAtThrough(const char* function, int folder, const char* name, int flags,
                         mode_t mode) {
    char path[8192];
    pathOf(folder, name, path, sizeof path);
    swapIfNamed(path);
    OpenAtFunction real = (OpenAtFunction)dlsym(RTLD_NEXT, function);
    return real(folder, name, flags, mode);
}

int openat(int folder, const char* name, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    mode_t mode = (flags & O_CREAT) ? (mode_t)va_arg(rest, int) : 0;
    va_end(rest);
    return openAtThrough("openat", folder, name, flags, mode);
}

int openat64(int folder, const char* name, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    mode_t mode = (flags & O_CREAT) ? (mode_t)va_arg(rest, int) : 0;
    va_end(rest);
    return openAtThrough("openat64", folder, name, flags, mode);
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

typedef ssize_t (*ReadFunction)(int, void*, size_t);

/* "grow-on-read": the first read of the named file finds a byte more than
   its open did. */
ssize_t read(int file, void* bytes, size_t size) {
    static int grown;
    const char* named = getenv("VELTRANE_SWAP");
    const char* how = getenv("VELTRANE_SWAP_HOW");
    if (!grown && named != NULL && how != NULL && strcmp(how, "grow-on-read") == 0) {
        char link[64], path[4096];
        ssize_t length;
        snprintf(link, sizeof link, "/proc/self/fd/%d", file);
        length = readlink(link, path, sizeof path - 1);
        path[length < 0 ? 0 : length] = 0;
        if (strcmp(path, named) == 0) {
            struct stat info;
            grown = 1;
            if (fstat(file, &info) != 0 || truncate(path, info.st_size + 1) != 0) abort();
        }
    }
    return ((ReadFunction)dlsym(RTLD_NEXT, "read"))(file, bytes, size);
}
