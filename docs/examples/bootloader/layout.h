/* The flash layout of the example (docs/mcu.md): the bootloader at the
 * start of flash, then the slots the host writes (a trusted key, a
 * signature file, an image). On a real part the key slot lies in the
 * bootloader's write-protected region, or in one-time-programmable memory;
 * the image slot is what an update rewrites. */
#ifndef KELVARIS_BOOTLOADER_LAYOUT_H
#define KELVARIS_BOOTLOADER_LAYOUT_H

#define KEY_SLOT 0x00010000u       /* 32 bytes: the public key images are signed with */
#define SIGNATURE_SLOT 0x00020000u /* the image's signature file, binary form */
#define SIGNATURE_SLOT_SIZE 0x10000u
#define IMAGE_SLOT 0x00040000u     /* the image: its vector table, then its code */
#define IMAGE_SLOT_SIZE 0x10000u   /* 64 KiB, signed whole (erased flash is 0xff) */

#endif
