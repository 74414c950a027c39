/* Preloaded into the command-line tool by the CLI cases (cli_cases_outputs.py)
 * to make single file system calls fail, or to make something happen at a
 * chosen moment, so that the tool's recovery can be watched:
 *
 *   KELVARIS_FAULT_RENAME_TO=SUFFIX  rename() onto a name ending in SUFFIX
 *                                    fails with EIO
 *   KELVARIS_FAULT_LINK_TO=SUFFIX    link() or linkat() onto a name ending in
 *                                    SUFFIX fails with EIO
 *   KELVARIS_FAULT_NO_LINKS=1        every link() and linkat() fails with
 *                                    EPERM, and open() with O_TMPFILE with
 *                                    EOPNOTSUPP, as on a file system without
 *                                    hard links
 *   KELVARIS_FAULT_NO_TMPFILE=1      open() with O_TMPFILE fails with
 *                                    EOPNOTSUPP, as on a file system without
 *                                    unnamed files
 *   KELVARIS_FAULT_DIR_FSYNC=N       the N-th fsync() of a directory (from 1)
 *                                    fails with EIO
 *   KELVARIS_FAULT_SIGTERM_AFTER=CALL[:N]
 *                                    right after the N-th (default first)
 *                                    successful CALL the process sends
 *                                    itself SIGTERM; CALL is mkstemp, create
 *                                    (open() with O_CREAT or O_TMPFILE),
 *                                    link (link() or linkat()) or rename
 *   KELVARIS_FAULT_CHANGE=HOW:PATH   when the file PATH is first read
 *                                    (read()) or mapped into memory, it is
 *                                    changed: HOW is grow
 *                                    (bytes appended), rewrite (its first
 *                                    bytes overwritten in place, same size)
 *                                    or replace (another file renamed over
 *                                    its name)
 *
 * Each injected fault is logged to standard error as "fault: CALL NAME",
 * so a test can tell that the fault was reached. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int ends_with(const char *s, const char *suffix) {
    const size_t n = strlen(s), m = strlen(suffix);
    return m <= n && strcmp(s + n - m, suffix) == 0;
}

static int matches(const char *variable, const char *path) {
    const char *suffix = getenv(variable);
    return suffix != NULL && *suffix != '\0' && ends_with(path, suffix);
}

static int enabled(const char *variable) {
    const char *value = getenv(variable);
    return value != NULL && strcmp(value, "1") == 0;
}

static void logged(const char *call, const char *name) {
    fprintf(stderr, "fault: %s %s\n", call, name);
}

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

/* After a successful `call`: SIGTERM, if KELVARIS_FAULT_SIGTERM_AFTER asks
 * for this one. */
static void after(const char *call, const char *name) {
    static int counts[4];
    static const char *const calls[4] = {"mkstemp", "create", "link", "rename"};
    const char *want = getenv("KELVARIS_FAULT_SIGTERM_AFTER");
    if (want == NULL) {
        return;
    }
    const size_t len = strcspn(want, ":");
    if (strlen(call) != len || strncmp(want, call, len) != 0) {
        return;
    }
    const int nth = want[len] == ':' ? atoi(want + len + 1) : 1;
    for (int i = 0; i < 4; ++i) {
        if (strcmp(calls[i], call) == 0 && ++counts[i] == nth) {
            logged(call, name);
            fprintf(stderr, "fault: SIGTERM\n");
            raise(SIGTERM);
        }
    }
}

int rename(const char *from, const char *to) {
    static int (*real)(const char *, const char *);
    if (matches("KELVARIS_FAULT_RENAME_TO", to)) {
        logged("rename", to);
        errno = EIO;
        return -1;
    }
    if (real == NULL) {
        real = (int (*)(const char *, const char *))next("rename");
    }
    const int r = real(from, to);
    if (r == 0) {
        after("rename", to);
    }
    return r;
}

/* The faults of link() and linkat() onto `to`; 0 when there is none. */
static int link_fault(const char *call, const char *to) {
    if (enabled("KELVARIS_FAULT_NO_LINKS")) {
        logged(call, to);
        errno = EPERM;
        return -1;
    }
    if (matches("KELVARIS_FAULT_LINK_TO", to)) {
        logged(call, to);
        errno = EIO;
        return -1;
    }
    return 0;
}

int link(const char *from, const char *to) {
    static int (*real)(const char *, const char *);
    if (link_fault("link", to) != 0) {
        return -1;
    }
    if (real == NULL) {
        real = (int (*)(const char *, const char *))next("link");
    }
    const int r = real(from, to);
    if (r == 0) {
        after("link", to);
    }
    return r;
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
    static int (*real)(int, const char *, int, const char *, int);
    if (link_fault("linkat", to) != 0) {
        return -1;
    }
    if (real == NULL) {
        real = (int (*)(int, const char *, int, const char *, int))next("linkat");
    }
    const int r = real(from_dir, from, to_dir, to, flags);
    if (r == 0) {
        after("link", to);
    }
    return r;
}

int mkstemp(char *template) {
    static int (*real)(char *);
    if (real == NULL) {
        real = (int (*)(char *))next("mkstemp");
    }
    const int fd = real(template);
    if (fd >= 0) {
        after("mkstemp", template);
    }
    return fd;
}

static int is_tmpfile(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

static int open_with(const char *name, const char *path, int flags, mode_t mode) {
    static int (*reals[2])(const char *, int, ...);
    const int which = strcmp(name, "open") == 0 ? 0 : 1;
    if (is_tmpfile(flags) &&
        (enabled("KELVARIS_FAULT_NO_TMPFILE") || enabled("KELVARIS_FAULT_NO_LINKS"))) {
        logged("open O_TMPFILE", path);
        errno = EOPNOTSUPP;
        return -1;
    }
    if (reals[which] == NULL) {
        reals[which] = (int (*)(const char *, int, ...))next(name);
    }
    const int fd = reals[which](path, flags, mode);
    if (fd >= 0 && ((flags & O_CREAT) != 0 || is_tmpfile(flags))) {
        after("create", path);
    }
    return fd;
}

int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || is_tmpfile(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return open_with("open", path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || is_tmpfile(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return open_with("open64", path, flags, mode);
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
        real = (int (*)(int))next("fsync");
    }
    return real(fd);
}

/* KELVARIS_FAULT_CHANGE: changes the file `path` as `how` says. The change
 * waits a moment first, so that it gets a later timestamp even on a file
 * system whose clock is coarse. */
static void change_file(const char *how, const char *path) {
    static int (*real_open)(const char *, int, ...);
    static int (*real_rename)(const char *, const char *);
    if (real_open == NULL) {
        real_open = (int (*)(const char *, int, ...))next("open");
        real_rename = (int (*)(const char *, const char *))next("rename");
    }
    const struct timespec pause = {0, 30 * 1000 * 1000};
    nanosleep(&pause, NULL);
    static const char more[] = "bytes written while the file was being read\n";
    int ok = 0;
    if (strcmp(how, "grow") == 0) {
        const int fd = real_open(path, O_WRONLY | O_APPEND);
        ok = fd >= 0 && write(fd, more, sizeof more - 1) == (ssize_t)(sizeof more - 1);
        if (fd >= 0) {
            close(fd);
        }
    } else if (strcmp(how, "rewrite") == 0) {
        const int fd = real_open(path, O_WRONLY);
        ok = fd >= 0 && pwrite(fd, "CHANGED", 7, 0) == 7;
        if (fd >= 0) {
            close(fd);
        }
    } else if (strcmp(how, "replace") == 0) {
        char other[4096];
        snprintf(other, sizeof other, "%s.replacement", path);
        const int fd = real_open(other, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ok = fd >= 0 && write(fd, more, sizeof more - 1) == (ssize_t)(sizeof more - 1);
        if (fd >= 0) {
            close(fd);
        }
        ok = ok && real_rename(other, path) == 0;
    }
    logged(ok ? "change" : "change FAILED", path);
}

/* Changes the file once, the first time `fd` (just read or mapped) is the
 * file KELVARIS_FAULT_CHANGE names. */
static void change_if_named(int fd) {
    static int done;
    const char *change = getenv("KELVARIS_FAULT_CHANGE");
    if (fd >= 0 && change != NULL && !done) {
        const char *colon = strchr(change, ':');
        struct stat mapped, named;
        if (colon != NULL && fstat(fd, &mapped) == 0 && stat(colon + 1, &named) == 0 &&
            mapped.st_dev == named.st_dev && mapped.st_ino == named.st_ino) {
            char how[16];
            snprintf(how, sizeof how, "%.*s", (int)(colon - change), change);
            done = 1;
            change_file(how, colon + 1);
        }
    }
}

static void *map_with(const char *name, void *addr, size_t length, int prot, int flags, int fd,
                      off_t offset) {
    static void *(*reals[2])(void *, size_t, int, int, int, off_t);
    const int which = strcmp(name, "mmap") == 0 ? 0 : 1;
    if (reals[which] == NULL) {
        reals[which] = (void *(*)(void *, size_t, int, int, int, off_t))next(name);
    }
    void *const map = reals[which](addr, length, prot, flags, fd, offset);
    if (map != MAP_FAILED) {
        change_if_named(fd);
    }
    return map;
}

ssize_t read(int fd, void *buf, size_t count) {
    static ssize_t (*real)(int, void *, size_t);
    if (real == NULL) {
        real = (ssize_t (*)(int, void *, size_t))next("read");
    }
    const ssize_t got = real(fd, buf, count);
    if (got > 0) {
        change_if_named(fd);
    }
    return got;
}

void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return map_with("mmap", addr, length, prot, flags, fd, offset);
}

void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return map_with("mmap64", addr, length, prot, flags, fd, offset);
}
