/* Runs one case of the table of verification cases (mcu/tests/cases.h has
 * its layout) on the verifier: the programs that print the verdicts on a
 * board (board/board_test.c) and on a host of another byte order
 * (tests/table_runner.c) share it. The table's bytes are read in place. */
#ifndef KELVARIS_MCU_CASES_RUNNER_H
#define KELVARIS_MCU_CASES_RUNNER_H

#include <stddef.h>
#include <stdint.h>

enum { CASE_RAW, CASE_RAW_STREAM, CASE_FILE, CASE_FILE_STREAM };

/* One case: how to verify (CASE_*), in pieces of `chunk` bytes (0: whole),
 * the signature or signature file, the message or content, the key and
 * the namespace asked for (NUL-terminated). */
struct table_case {
    uint32_t kind, chunk;
    const uint8_t *sig, *msg, *pk;
    size_t sig_len, msg_len;
    const char *ns;
};

/* The number of cases, or -1 when `table` does not start with the table's
 * magic bytes. */
long case_count(const uint8_t *table);
/* Case `i` of the table. */
struct table_case read_case(const uint8_t *table, uint32_t i);
/* The verifier's verdict on case `i`. */
int run_case(const uint8_t *table, uint32_t i);

#endif
