/* A program that does nothing but (with PROBE_verify) verify a signature of
 * the scheme or (with PROBE_file) a signature file, from bytes it does not
 * know at build time: the differences of the three programs' sizes are the
 * flash that each use of the verifier takes, its tables included. */
#include <stdint.h>

#include "kelvaris_mcu.h"

int main(void) {
    const uint8_t *const flash = (const uint8_t *)0x21000000u;
    int verdict = 0;
#if defined(PROBE_verify)
    verdict = kelvaris_mcu_verify(flash, KELVARIS_MCU_SIGNATURE_BYTES, flash + 20000, 100,
                                  flash + 30000);
#elif defined(PROBE_file)
    verdict = kelvaris_mcu_verify_file(flash, kelvaris_mcu_file_length(flash, 30000),
                                       flash + 40000, 100, flash + 30000, "firmware");
#else
    (void)flash;
#endif
    return verdict;
}
