/* The board's half of the bare-metal test: runs every case of the table
 * that the test loads into memory at CASES_ADDRESS (mcu/tests/cases.h has
 * its layout; the signatures and messages are read where they lie, as from
 * flash) and prints each verdict, "case N VERDICT", for the test to compare
 * with the library's. Ends with "cases done" and exit status 0, or a line
 * naming what is wrong with the table and status 2. */
#include <stdint.h>

#include "cases_runner.h"
#include "semihost.h"

#ifndef CASES_ADDRESS
#define CASES_ADDRESS 0x21000000u
#endif

int main(void) {
    const uint8_t *table = (const uint8_t *)CASES_ADDRESS;
    const long count = case_count(table);
    if (count < 0) {
        put_str("no case table at the expected address\n");
        return 2;
    }
    for (uint32_t i = 0; i < (uint32_t)count; ++i) {
        const int verdict = run_case(table, i);
        put_str("case ");
        put_dec(i);
        put_str(verdict < 0 ? " -" : " ");
        put_dec((uint64_t)(verdict < 0 ? -verdict : verdict));
        put_str("\n");
    }
    put_str("cases done\n");
    return 0;
}
