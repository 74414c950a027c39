/* Reset and the vector table of the board programs: copies .data, clears
 * .bss, starts the SysTick counter, runs main and exits with its status. */
#include <stdint.h>

#include "semihost.h"

extern uint32_t _data_start, _data_end, _data_load, _bss_start, _bss_end, _stack_top;
int main(void);
void systick_handler(void);

__attribute__((noreturn)) void reset_handler(void) {
    const uint8_t *from = (const uint8_t *)&_data_load;
    for (uint8_t *to = (uint8_t *)&_data_start; to < (uint8_t *)&_data_end;) {
        *to++ = *from++;
    }
    for (uint32_t *p = &_bss_start; p < &_bss_end;) {
        *p++ = 0;
    }
    board_exit(main());
}

static void fault_handler(void) {
    put_str("FAULT\n");
    board_exit(3);
}

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    (void (*)(void))&_stack_top, reset_handler, fault_handler, fault_handler, fault_handler,
    fault_handler, fault_handler, 0, 0, 0, 0, fault_handler, fault_handler, 0, fault_handler,
    systick_handler,
};
