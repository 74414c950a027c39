/* Output and exit through ARM semihosting (the debugger's, or qemu's with
 * -semihosting-config enable=on,target=native), for the board programs. */
#ifndef KELVARIS_MCU_BOARD_SEMIHOST_H
#define KELVARIS_MCU_BOARD_SEMIHOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void put_str(const char *s);
void put_dec(uint64_t v);
void put_hex(const uint8_t *bytes, size_t n);
/* Ends the program with the exit status `code`. */
__attribute__((noreturn)) void board_exit(int code);

/* Instructions executed since counter_start, counted by SysTick: exact to
 * 40 instructions when qemu runs with -icount shift=0 (one instruction a
 * nanosecond, SysTick at the boards' 25 MHz); without -icount the figure
 * means nothing. */
void counter_start(void);
uint64_t counter_read(void);

#ifdef __cplusplus
}
#endif

#endif
