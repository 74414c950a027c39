/* A minimal bootloader: verifies the image in its flash slot against the
 * signature file in the next slot and the key in the key slot, then starts
 * it; refuses to start anything else. The image, its signature and the key
 * are read in place, where they lie in flash. */
#include <stddef.h>
#include <stdint.h>

#include "kelvaris_mcu.h"
#include "layout.h"
#include "semihost.h"

#define SCB_VTOR (*(volatile uint32_t *)0xE000ED08u)

static const char *reason(int verdict) {
    switch (verdict) {
        case KELVARIS_MCU_BAD_SIGNATURE: return "bad signature";
        case KELVARIS_MCU_NOT_A_SIGNATURE_FILE: return "no signature file";
        case KELVARIS_MCU_UNKNOWN_VERSION: return "unknown signature file version";
        case KELVARIS_MCU_DAMAGED: return "damaged signature file";
        case KELVARIS_MCU_WRONG_KEY: return "signed by another key";
        case KELVARIS_MCU_WRONG_NAMESPACE: return "not signed as firmware";
        default: return "cannot verify";
    }
}

/* Starts the image: its vector table holds the initial stack pointer, then
 * the address of its reset handler. */
__attribute__((noreturn)) static void start_image(uint32_t base) {
    const volatile uint32_t *vectors = (const volatile uint32_t *)base;
    SCB_VTOR = base;
    __asm__ volatile("msr msp, %0\n\tbx %1" : : "r"(vectors[0]), "r"(vectors[1]) : "memory");
    __builtin_unreachable();
}

int main(void) {
    const uint8_t *key = (const uint8_t *)KEY_SLOT;
    const uint8_t *sig = (const uint8_t *)SIGNATURE_SLOT;
    const uint8_t *image = (const uint8_t *)IMAGE_SLOT;

    kelvaris_mcu_file_ctx ctx;
    const size_t sig_len = kelvaris_mcu_file_length(sig, SIGNATURE_SLOT_SIZE);
    int verdict = kelvaris_mcu_file_init(&ctx, sig, sig_len, key, "firmware");
    if (verdict == KELVARIS_MCU_OK) {
        verdict = kelvaris_mcu_file_update(&ctx, image, IMAGE_SLOT_SIZE);
    }
    const uint8_t *comment = NULL;
    size_t comment_len = 0;
    if (verdict == KELVARIS_MCU_OK) {
        verdict = kelvaris_mcu_file_final(&ctx, &comment, &comment_len);
    }
    /* The verdict is looked at twice, each time read anew: one skipped
     * branch (a glitch) does not start an unverified image. */
    volatile int checked = verdict;
    if (checked != KELVARIS_MCU_OK) {
        put_str("bootloader: image refused: ");
        put_str(reason(checked));
        put_str("\n");
        return 1;
    }
    put_str("bootloader: image verified (");
    char text[80];
    size_t n = comment_len < sizeof text - 1 ? comment_len : sizeof text - 1;
    for (size_t i = 0; i < n; ++i) text[i] = (char)comment[i];
    text[n] = 0;
    put_str(text);
    put_str("), starting it\n");
    if (checked == KELVARIS_MCU_OK) start_image(IMAGE_SLOT);
    return 1;
}
