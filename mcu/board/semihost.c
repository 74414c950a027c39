/* Semihosting output, exit, and the SysTick instruction counter of the
 * board programs (see semihost.h). */
#include "semihost.h"

enum { SYS_WRITE0 = 0x04, SYS_EXIT = 0x18, SYS_EXIT_EXTENDED = 0x20 };
enum { ADP_STOPPED_APPLICATION_EXIT = 0x20026 };

static uintptr_t semihost(uintptr_t op, const void *arg) {
    register uintptr_t r0 __asm__("r0") = op;
    register const void *r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

void put_str(const char *s) { semihost(SYS_WRITE0, s); }

void put_dec(uint64_t v) {
    char buf[24];
    char *p = buf + sizeof buf - 1;
    *p = 0;
    do {
        *--p = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    put_str(p);
}

void put_hex(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    char buf[65];
    while (n > 0) {
        size_t k = n > 32 ? 32 : n;
        for (size_t i = 0; i < k; ++i) {
            buf[2 * i] = digits[bytes[i] >> 4];
            buf[2 * i + 1] = digits[bytes[i] & 15];
        }
        buf[2 * k] = 0;
        put_str(buf);
        bytes += k;
        n -= k;
    }
}

void board_exit(int code) {
    const uintptr_t block[2] = {ADP_STOPPED_APPLICATION_EXIT, (uintptr_t)code};
    semihost(SYS_EXIT_EXTENDED, block);
    semihost(SYS_EXIT, (const void *)(uintptr_t)ADP_STOPPED_APPLICATION_EXIT);
    for (;;) {
    }
}

/* SysTick: the 24-bit counter counts down from its reload value at the
 * processor clock, one tick every 40 instructions under -icount shift=0.
 * A measurement restarts it, so that its first reading is a full count;
 * the interrupt of a wrap (every 671 M instructions) is counted. */
#define SYST_CSR (*(volatile uint32_t *)0xE000E010u)
#define SYST_RVR (*(volatile uint32_t *)0xE000E014u)
#define SYST_CVR (*(volatile uint32_t *)0xE000E018u)
enum { SYSTICK_RELOAD = 0xFFFFFF, INSTRUCTIONS_PER_TICK = 40 };

static volatile uint32_t systick_wraps;
static uint32_t count_start;

void systick_handler(void) { systick_wraps = systick_wraps + 1; }

void counter_start(void) {
    SYST_CSR = 0;
    SYST_RVR = SYSTICK_RELOAD;
    SYST_CVR = 0; /* the next tick loads the reload value */
    SYST_CSR = 7; /* processor clock, interrupt, enabled */
    while (SYST_CVR == 0) {
    }
    systick_wraps = 0;
    count_start = SYST_CVR;
}

uint64_t counter_read(void) {
    uint32_t wraps, value;
    do {
        wraps = systick_wraps;
        value = SYST_CVR;
    } while (wraps != systick_wraps || value == 0);
    const uint64_t ticks = (uint64_t)wraps * (SYSTICK_RELOAD + 1) + count_start - value;
    return ticks * INSTRUCTIONS_PER_TICK;
}
