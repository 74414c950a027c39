/* Preloaded into the command-line tool by cli_test.sh to make single file
 * system calls fail, so that the tool's recovery from them can be watched:
 *
 *   KELVARIS_FAULT_RENAME_TO=SUFFIX  rename() onto a name ending in SUFFIX
 *                                    fails with EIO
 *   KELVARIS_FAULT_LINK_TO=SUFFIX    link() onto a name ending in SUFFIX
 *                                    fails with EIO
 *   KELVARIS_FAULT_NO_LINKS=1        every link() fails with EPERM, as on a
 *                                    file system without hard links
 *   KELVARIS_FAULT_DIR_FSYNC=N       the N-th fsync() of a directory (from 1)
 *                                    fails with EIO
 *
 * Each injected failure is logged to standard error as "fault: CALL NAME",
 * so a test can tell that the fault was reached. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int ends_with(const char *s, const char *suffix) {
    const size_t n = strlen(s), m = strlen(suffix);
    return m <= n && strcmp(s + n - m, suffix) == 0;
}

static int matches(const char *variable, const char *path) {
    const char *suffix = getenv(variable);
    return suffix != NULL && *suffix != '\0' && ends_with(path, suffix);
}

static void logged(const char *call, const char *name) {
    fprintf(stderr, "fault: %s %s\n", call, name);
}

int rename(const char *from, const char *to) {
    static int (*real)(const char *, const char *);
    if (matches("KELVARIS_FAULT_RENAME_TO", to)) {
        logged("rename", to);
        errno = EIO;
        return -1;
    }
    if (real == NULL) {
        real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    }
    return real(from, to);
}

int link(const char *from, const char *to) {
    static int (*real)(const char *, const char *);
    const char *no_links = getenv("KELVARIS_FAULT_NO_LINKS");
    if (no_links != NULL && strcmp(no_links, "1") == 0) {
        logged("link", to);
        errno = EPERM;
        return -1;
    }
    if (matches("KELVARIS_FAULT_LINK_TO", to)) {
        logged("link", to);
        errno = EIO;
        return -1;
    }
    if (real == NULL) {
        real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "link");
    }
    return real(from, to);
}

int fsync(int fd) {
    static int (*real)(int);
    static int directories;
    const char *nth = getenv("KELVARIS_FAULT_DIR_FSYNC");
    struct stat st;
    if (nth != NULL && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
        ++directories == atoi(nth)) {
        logged("fsync", "directory");
        errno = EIO;
        return -1;
    }
    if (real == NULL) {
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    }
    return real(fd);
}
