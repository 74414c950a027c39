/* The microcontroller verifier's figures on a board under qemu: for every
 * case of the table at CASES_ADDRESS (bench/mcu_bench.py makes it), the
 * instructions each call executes, counted by SysTick with -icount
 * shift=0 (instruction counts, not cycles), and the stack the whole
 * verification uses, found by painting the stack before it and looking for
 * the deepest word changed after it. One line per case:
 *   bench N verdict V instructions INIT UPDATE FINAL stack BYTES
 * INIT, UPDATE and FINAL are the streaming calls' counts (the one-shot
 * kinds report all under FINAL); BYTES is the stack below the caller's
 * frame at the call, for the whole verification.
 * First the two measurements check themselves on what they know: a loop of
 * 2,000,000 instructions, and a function that uses 1024 bytes of stack:
 *   calibrate instructions N stack BYTES */
#include <stddef.h>
#include <stdint.h>

#include "cases_runner.h"
#include "kelvaris_mcu.h"
#include "semihost.h"

#ifndef CASES_ADDRESS
#define CASES_ADDRESS 0x21000000u
#endif

#define PAINT 0xa5c3e187u
enum { CALIBRATION = 100 };

extern uint32_t _stack_bottom;

struct job {
    struct table_case c;
    uint64_t counts[3];
};

/* The contexts of the streaming kinds live here, outside the measured
 * stack, as a caller's would; the one-shot kinds keep theirs on the stack. */
static kelvaris_mcu_ctx raw_ctx;
static kelvaris_mcu_file_ctx file_ctx;

static int run_calibration(struct job *j);

static void raw_update(const uint8_t *p, size_t n) { kelvaris_mcu_verify_update(&raw_ctx, p, n); }
static void file_update(const uint8_t *p, size_t n) { kelvaris_mcu_file_update(&file_ctx, p, n); }

/* The instructions of the updates of a streamed case, `chunk` bytes each. */
static uint64_t timed_updates(void (*update)(const uint8_t *, size_t), const struct table_case *c,
                              size_t chunk) {
    uint64_t t = 0;
    for (size_t at = 0; at < c->msg_len; at += chunk) {
        const size_t n = c->msg_len - at < chunk ? c->msg_len - at : chunk;
        counter_start();
        update(c->msg + at, n);
        t += counter_read();
    }
    return t;
}

static int run(struct job *j) {
    const struct table_case *c = &j->c;
    const size_t chunk = c->chunk == 0 ? c->msg_len : c->chunk;
    int verdict;
    switch (c->kind) {
        case CASE_RAW:
            counter_start();
            verdict = kelvaris_mcu_verify(c->sig, c->sig_len, c->msg, c->msg_len, c->pk);
            j->counts[2] = counter_read();
            return verdict;
        case CASE_FILE:
            counter_start();
            verdict = kelvaris_mcu_verify_file(c->sig, c->sig_len, c->msg, c->msg_len, c->pk, c->ns);
            j->counts[2] = counter_read();
            return verdict;
        case CASE_RAW_STREAM:
            counter_start();
            verdict = kelvaris_mcu_verify_init(&raw_ctx, c->sig, c->sig_len, c->pk);
            j->counts[0] = counter_read();
            j->counts[1] = timed_updates(raw_update, c, chunk);
            counter_start();
            verdict |= kelvaris_mcu_verify_final(&raw_ctx);
            j->counts[2] = counter_read();
            return verdict;
        case CASE_FILE_STREAM:
            counter_start();
            verdict = kelvaris_mcu_file_init(&file_ctx, c->sig, c->sig_len, c->pk, c->ns);
            j->counts[0] = counter_read();
            j->counts[1] = timed_updates(file_update, c, chunk);
            counter_start();
            verdict = kelvaris_mcu_file_final(&file_ctx, NULL, NULL);
            j->counts[2] = counter_read();
            return verdict;
        case CALIBRATION:
            return run_calibration(j);
        default:
            return 1000;
    }
}

/* The stack `run` uses below this frame: the region from the bottom of the
 * stack to just below the current frame is painted, `run` called, and the
 * deepest changed word found. */
__attribute__((noinline)) static uint32_t stack_of(struct job *j, int *verdict) {
    uint32_t sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    uint32_t *const top = (uint32_t *)(sp - 64);
    for (volatile uint32_t *p = &_stack_bottom; p < top; ++p) *p = PAINT;
    *verdict = run(j);
    const volatile uint32_t *p = &_stack_bottom;
    while (p < top && *p == PAINT) ++p;
    return sp - (uint32_t)(uintptr_t)p;
}

/* Known amounts: a loop of 1,000,000 times two instructions, and 1024
 * bytes written below the frame. */
static int loop(void) {
    __asm__ volatile(
        "   mov r0, %0\n"
        "1: subs r0, r0, #1\n"
        "   bne 1b\n"
        :
        : "r"(1000000)
        : "r0", "cc");
    return 0;
}
__attribute__((noinline)) static int deep(void) {
    uint32_t sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    volatile uint32_t *const below = (volatile uint32_t *)(uintptr_t)(sp - 1024);
    for (int i = 0; i < 256; ++i) below[i] = (uint32_t)i;  /* sp - 1024 .. sp - 4 */
    return 0;
}
static int run_calibration(struct job *j) {
    counter_start();
    loop();
    j->counts[2] = counter_read();
    return deep();
}

int main(void) {
    struct job calibration = {{CALIBRATION, 0, NULL, NULL, NULL, 0, 0, NULL}, {0, 0, 0}};
    int ignored;
    const uint32_t calibration_stack = stack_of(&calibration, &ignored);
    put_str("calibrate instructions ");
    put_dec(calibration.counts[2]);
    put_str(" stack ");
    put_dec(calibration_stack);
    put_str("\n");

    const uint8_t *table = (const uint8_t *)CASES_ADDRESS;
    const long count = case_count(table);
    if (count < 0) {
        put_str("no case table at the expected address\n");
        return 2;
    }
    for (uint32_t i = 0; i < (uint32_t)count; ++i) {
        struct job j = {read_case(table, i), {0, 0, 0}};
        int verdict;
        const uint32_t stack = stack_of(&j, &verdict);
        put_str("bench ");
        put_dec(i);
        put_str(" verdict ");
        put_str(verdict < 0 ? "-" : "");
        put_dec((uint64_t)(verdict < 0 ? -verdict : verdict));
        put_str(" instructions ");
        for (int k = 0; k < 3; ++k) {
            put_dec(j.counts[k]);
            put_str(" ");
        }
        put_str("stack ");
        put_dec(stack);
        put_str("\n");
    }
    put_str("bench done\n");
    return 0;
}
