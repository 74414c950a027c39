/*
 * KELVARIS signature verification for microcontrollers: verify-only, in C,
 * with no heap, no static writable state and no library calls beyond
 * memcpy, memset and memcmp. Every function is reentrant: all working state
 * is on the caller's stack or in a context the caller owns, so any number of
 * verifications may run at once (from interrupts, or tasks of an RTOS).
 *
 * The signature, the message and the signature file are read in place and
 * never copied whole: they may lie in memory-mapped flash. Under a streaming
 * context they must stay readable and unchanged from init to final.
 *
 * Verdicts are those of the library on the host: kelvaris_mcu_verify
 * returns what crypto_sign_verify returns for the same bytes, and
 * kelvaris_mcu_verify_file accepts exactly the signature files (binary
 * form) that the library's file verification accepts, refusing the others
 * for the same reason.
 */
#ifndef KELVARIS_MCU_H
#define KELVARIS_MCU_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KELVARIS_MCU_PUBLIC_KEY_BYTES 32
#define KELVARIS_MCU_SIGNATURE_BYTES 17088

/* ---- signatures of the scheme ------------------------------------------ */

/* 0 when `sig` (siglen bytes) is a valid signature of the message under the
 * 32-byte public key `pk`, -1 otherwise (also for a signature length other
 * than 17088 and for null pointers, a null message with length 0 aside). */
int kelvaris_mcu_verify(const uint8_t *sig, size_t siglen, const uint8_t *msg, size_t msglen,
                        const uint8_t *pk);

/* A verification whose message comes in pieces (an image read from flash a
 * sector at a time). 768 bytes; its contents are private. */
typedef struct {
    uint64_t opaque[96];
} kelvaris_mcu_ctx;

/* Starts a verification of `sig` under `pk`: 0, or -1 when the signature
 * cannot be valid (length, null pointers), after which update and final
 * return -1 too. The signature is read at final, in place; the key is
 * copied. */
int kelvaris_mcu_verify_init(kelvaris_mcu_ctx *ctx, const uint8_t *sig, size_t siglen,
                             const uint8_t *pk);
/* Hashes the next `len` bytes of the message: 0, or -1 (a context that is
 * not started, or a null chunk with a length). */
int kelvaris_mcu_verify_update(kelvaris_mcu_ctx *ctx, const uint8_t *chunk, size_t len);
/* The verdict, as kelvaris_mcu_verify gives it for the whole message; ends
 * the verification (a second final returns -1). */
int kelvaris_mcu_verify_final(kelvaris_mcu_ctx *ctx);

/* ---- signature files (binary form) -------------------------------------
 *
 * A signature file signs the SHA-512 of the content together with a
 * namespace (what the signature is for), the signer's key id and a trusted
 * comment (docs/signature-files.md). A file made for another namespace
 * never verifies, so a signature made for any other purpose with the same
 * key is not taken for one of `firmware`. Only the binary form is read
 * here (`kelvaris sign --binary`); armor text is refused as
 * KELVARIS_MCU_NOT_A_SIGNATURE_FILE. */

#define KELVARIS_MCU_OK 0
/* The signature does not hold: the content, a header byte or the signature
 * was changed. */
#define KELVARIS_MCU_BAD_SIGNATURE (-1)
/* Not the binary form of a signature file. */
#define KELVARIS_MCU_NOT_A_SIGNATURE_FILE (-2)
/* A version of the format this verifier does not read. */
#define KELVARIS_MCU_UNKNOWN_VERSION (-3)
/* A field outside its rules, a file cut short, bytes after the signature. */
#define KELVARIS_MCU_DAMAGED (-4)
/* Signed by another key (its key id is not the given key's). */
#define KELVARIS_MCU_WRONG_KEY (-5)
/* Signed for another namespace. */
#define KELVARIS_MCU_WRONG_NAMESPACE (-6)
/* A null pointer, an expected namespace that breaks the namespace rules,
 * or a context that is not started. */
#define KELVARIS_MCU_BAD_ARGUMENT (-7)

/* The length of the signature file that starts at `file`, as its header
 * gives it (the header and the 17088 bytes after it), for a file kept in a
 * flash slot of `room` bytes with whatever follows it: 0 when the bytes
 * do not start like the binary form or the length would pass `room`. Only
 * the lengths are read: verification checks the rest. */
size_t kelvaris_mcu_file_length(const uint8_t *file, size_t room);

/* Verifies the signature file `file` (filelen bytes) of `content` under the
 * 32-byte key `pk` for the namespace `expected_namespace` (a NUL-terminated
 * string, such as "firmware"): KELVARIS_MCU_OK or one of the refusals
 * above, checked in the library's order (form, version, fields, key,
 * namespace, signature). */
int kelvaris_mcu_verify_file(const uint8_t *file, size_t filelen, const uint8_t *content,
                             size_t contentlen, const uint8_t *pk,
                             const char *expected_namespace);

/* The same with the content in pieces. 848 bytes (the scheme's context
 * inside); private contents. */
typedef struct {
    uint64_t opaque[106];
} kelvaris_mcu_file_ctx;

/* Checks everything but the signature, which needs the content: 0, or the
 * refusal (after which update and final return it again). */
int kelvaris_mcu_file_init(kelvaris_mcu_file_ctx *ctx, const uint8_t *file, size_t filelen,
                           const uint8_t *pk, const char *expected_namespace);
int kelvaris_mcu_file_update(kelvaris_mcu_file_ctx *ctx, const uint8_t *chunk, size_t len);
/* The verdict. On KELVARIS_MCU_OK, and only then, *comment and
 * *comment_len (either may be null) locate the trusted comment inside the
 * file: UTF-8 without control characters, covered by the signature. */
int kelvaris_mcu_file_final(kelvaris_mcu_file_ctx *ctx, const uint8_t **comment,
                            size_t *comment_len);

#ifdef __cplusplus
}
#endif

#endif /* KELVARIS_MCU_H */
