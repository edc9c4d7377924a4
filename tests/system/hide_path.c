/* Preloaded into mkpackage by its uninstaller test: the file named by
   VELTRANE_HIDE is not there as far as lstat can tell, as on a machine
   where the Windows build has not been made, while the file itself stays
   for the tests that run beside this one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

typedef int (*LstatFunction)(const char*, struct stat*);

/* Whether path is the hidden one; errno is then ENOENT. */
static int hidden(const char* path) {
    const char* named = getenv("VELTRANE_HIDE");
    if (named == NULL || strcmp(path, named) != 0) return 0;
    errno = ENOENT;
    return 1;
}

int lstat(const char* path, struct stat* info) {
    if (hidden(path)) return -1;
    return ((LstatFunction)dlsym(RTLD_NEXT, "lstat"))(path, info);
}

int lstat64(const char* path, struct stat64* info) {
    if (hidden(path)) return -1;
    return ((int (*)(const char*, struct stat64*))dlsym(RTLD_NEXT, "lstat64"))(path, info);
}
