/* Runs a command and reports the peak resident memory it reached.
 *
 *   peak_rss REPORT COMMAND [ARGUMENT...]
 *
 * The command inherits standard input, output and error; REPORT receives one
 * line, "max_rss_kib N", and peak_rss exits with the command's status (128 +
 * the signal's number if a signal ended it, 127 if it could not be run).
 *
 * The figure is the ru_maxrss that wait4() gives for the child. Linux keeps a
 * process's peak across exec, so a child forked from a large program (a
 * Python interpreter, say) would report at least that program's size; forked
 * from this small one, the figure is the command's own. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: peak_rss REPORT COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const pid_t child = fork();
    if (child < 0) {
        perror("peak_rss: fork");
        return 127;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        fprintf(stderr, "peak_rss: %s: %s\n", argv[2], strerror(errno));
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            perror("peak_rss: wait4");
            return 127;
        }
    }
    FILE *report = fopen(argv[1], "w");
    if (report == NULL || fprintf(report, "max_rss_kib %ld\n", usage.ru_maxrss) < 0 ||
        fclose(report) != 0) {
        fprintf(stderr, "peak_rss: %s: cannot write the report\n", argv[1]);
        return 127;
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}
