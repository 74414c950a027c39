/* The board's half of the bare-metal test: runs every case of the table
 * that the test loads into memory at CASES_ADDRESS (mcu/tests/cases.h has
 * its layout; the signatures and messages are read where they lie, as from
 * flash) and prints each verdict, "case N VERDICT", for the test to compare
 * with the library's. Ends with "cases done" and exit status 0, or a line
 * naming what is wrong with the table and status 2. */
#include <stddef.h>
#include <stdint.h>

#include "kelvaris_mcu.h"
#include "semihost.h"

#ifndef CASES_ADDRESS
#define CASES_ADDRESS 0x21000000u
#endif

enum { KIND_RAW, KIND_RAW_STREAM, KIND_FILE, KIND_FILE_STREAM };
enum { FIELDS = 10, NONE = 0xffffffffu };

static uint32_t le32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static size_t piece(size_t chunk, size_t left) {
    return chunk == 0 || chunk > left ? left : chunk;
}

static int run(const uint8_t *table, const uint8_t *entry) {
    const uint32_t kind = le32(entry), chunk = le32(entry + 4);
    const uint8_t *sig = table + le32(entry + 8);
    const size_t sig_len = le32(entry + 12);
    const uint8_t *msg = table + le32(entry + 16);
    const size_t msg_len = le32(entry + 20);
    const uint8_t *pk = table + le32(entry + 24);
    const char *ns = (const char *)(table + le32(entry + 28));
    switch (kind) {
        case KIND_RAW:
            return kelvaris_mcu_verify(sig, sig_len, msg, msg_len, pk);
        case KIND_RAW_STREAM: {
            kelvaris_mcu_ctx ctx;
            int status = kelvaris_mcu_verify_init(&ctx, sig, sig_len, pk);
            for (size_t at = 0, n; at < msg_len; at += n) {
                n = piece(chunk, msg_len - at);
                if (kelvaris_mcu_verify_update(&ctx, msg + at, n) != 0) status = -1;
            }
            return kelvaris_mcu_verify_final(&ctx) == 0 && status == 0 ? 0 : -1;
        }
        case KIND_FILE:
            return kelvaris_mcu_verify_file(sig, sig_len, msg, msg_len, pk, ns);
        case KIND_FILE_STREAM: {
            kelvaris_mcu_file_ctx ctx;
            const int init = kelvaris_mcu_file_init(&ctx, sig, sig_len, pk, ns);
            if (init != KELVARIS_MCU_OK) return init;
            for (size_t at = 0, n; at < msg_len; at += n) {
                n = piece(chunk, msg_len - at);
                kelvaris_mcu_file_update(&ctx, msg + at, n);
            }
            return kelvaris_mcu_file_final(&ctx, NULL, NULL);
        }
        default:
            return 1000; /* never a verdict: the comparison fails */
    }
}

int main(void) {
    const uint8_t *table = (const uint8_t *)CASES_ADDRESS;
    static const char magic[8] = {'K', 'M', 'C', 'U', 'C', 'A', 'S', '1'};
    for (int i = 0; i < 8; ++i) {
        if (table[i] != (uint8_t)magic[i]) {
            put_str("no case table at the expected address\n");
            return 2;
        }
    }
    const uint32_t count = le32(table + 8);
    for (uint32_t i = 0; i < count; ++i) {
        const int verdict = run(table, table + 16 + 4 * FIELDS * i);
        put_str("case ");
        put_dec(i);
        put_str(verdict < 0 ? " -" : " ");
        put_dec((uint64_t)(verdict < 0 ? -verdict : verdict));
        put_str("\n");
    }
    put_str("cases done\n");
    return 0;
}
