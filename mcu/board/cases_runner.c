/* Runs one case of the table of verification cases (see cases_runner.h). */
#include "cases_runner.h"

#include "kelvaris_mcu.h"

/* Decodes a little-endian case table in place and passes each case to the verifier, whole or in
   pieces. Callers check the magic through case_count first, because read_case and run_case check
   neither it nor the index. */
enum { FIELDS = 10 };

/* Assembling single bytes makes the result independent of alignment and host byte order. */
static uint32_t le32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

long case_count(const uint8_t *table) {
    static const char magic[8] = {'K', 'M', 'C', 'U', 'C', 'A', 'S', '1'};
    for (int i = 0; i < 8; ++i) {
        if (table[i] != (uint8_t)magic[i]) return -1;
    }
    return (long)le32(table + 8);
}

struct table_case read_case(const uint8_t *table, uint32_t i) {
    /* Entries of ten 32-bit words follow a 16-byte head, so case 2 starts at 16 + 40 * 2 = 96. */
    const uint8_t *e = table + 16 + 4 * FIELDS * i;
    /* Stored offsets count from the start of the table, not from the entry. */
    const struct table_case c = {le32(e), le32(e + 4), table + le32(e + 8), table + le32(e + 16),
                                 table + le32(e + 24), le32(e + 12), le32(e + 20),
                                 (const char *)(table + le32(e + 28))};
    return c;
}

/* With left above 0 the result is never 0, so the streaming loops advance: chunk 64 over 100 bytes
   gives 64, then 36. */
static size_t piece(size_t chunk, size_t left) {
    return chunk == 0 || chunk > left ? left : chunk;
}

int run_case(const uint8_t *table, uint32_t i) {
    const struct table_case c = read_case(table, i);
    switch (c.kind) {
        case CASE_RAW:
            return kelvaris_mcu_verify(c.sig, c.sig_len, c.msg, c.msg_len, c.pk);
        case CASE_RAW_STREAM: {
            kelvaris_mcu_ctx ctx;
            int status = kelvaris_mcu_verify_init(&ctx, c.sig, c.sig_len, c.pk);
            for (size_t at = 0, n; at < c.msg_len; at += n) {
                n = piece(c.chunk, c.msg_len - at);
                /* A failed update is remembered, and final still runs. */
                if (kelvaris_mcu_verify_update(&ctx, c.msg + at, n) != 0) status = -1;
            }
            return kelvaris_mcu_verify_final(&ctx) == 0 && status == 0 ? 0 : -1;
        }
        case CASE_FILE:
            return kelvaris_mcu_verify_file(c.sig, c.sig_len, c.msg, c.msg_len, c.pk, c.ns);
        case CASE_FILE_STREAM: {
            kelvaris_mcu_file_ctx ctx;
            const int init = kelvaris_mcu_file_init(&ctx, c.sig, c.sig_len, c.pk, c.ns);
            if (init != KELVARIS_MCU_OK) return init;
            for (size_t at = 0, n; at < c.msg_len; at += n) {
                n = piece(c.chunk, c.msg_len - at);
                /* The result can be dropped: a refused update closes the context, and final then
                   returns that refusal. */
                kelvaris_mcu_file_update(&ctx, c.msg + at, n);
            }
            return kelvaris_mcu_file_final(&ctx, NULL, NULL);
        }
        default:
            return 1000; /* never a verdict: the comparison fails */
    }
}
