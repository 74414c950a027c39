/* The table of verification cases on a hosted system, for a host of another
 * byte order than the boards' (the big-endian s390x under qemu-s390x):
 *   table_runner TABLE
 * prints "case N VERDICT" for each case and "cases done", as the boards'
 * runner does. */
#include <stdio.h>
#include <stdlib.h>

#include "cases_runner.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s TABLE\n", argv[0]);
        return 2;
    }
    FILE *f = fopen(argv[1], "rb");
    if (f == NULL || fseek(f, 0, SEEK_END) != 0) {
        fprintf(stderr, "table_runner: cannot read %s\n", argv[1]);
        return 2;
    }
    const long size = ftell(f);
    uint8_t *table = malloc(size > 16 ? (size_t)size : 16);
    rewind(f);
    if (size < 16 || table == NULL || fread(table, 1, (size_t)size, f) != (size_t)size) {
        fprintf(stderr, "table_runner: cannot read %s\n", argv[1]);
        return 2;
    }
    fclose(f);
    const long count = case_count(table);
    if (count < 0) {
        fprintf(stderr, "table_runner: %s is not a table of cases\n", argv[1]);
        return 2;
    }
    for (long i = 0; i < count; ++i) printf("case %ld %d\n", i, run_case(table, (uint32_t)i));
    printf("cases done\n");
    free(table);
    return 0;
}
