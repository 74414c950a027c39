/*
 * KELVARIS signature interface.
 *
 * A stateless hash-based signature scheme: a FORS few-time signature of the
 * message digest under a hypertree of 22 layers of WOTS+ Merkle trees, every
 * hash built from Haraka v2 computed in constant time.
 *
 * Keys, signatures and signed messages are plain byte strings:
 *   secret key  (64 bytes)  secret seed | message PRF key | public seed | root
 *   public key  (32 bytes)  public seed | root
 *   signature   (17088 bytes)
 *   signed msg  signature followed by the message
 *
 * Status results: 0 for success, -1 for an invalid signature.
 *
 * Signatures are checked before they are released: every signing function
 * recomputes, as a verifier would, the message digest from the signature's
 * R and the message, and from it and the finished signature the value each
 * layer signed, and compares them in constant time with the R and values it
 * derived and with the public key's root. A fault while signing (a glitch,
 * a flipped bit of memory) or a damaged secret key makes them differ; the
 * function then returns -1, zeroes the signature's bytes, reports a length
 * of 0 and releases nothing. A signature that passes is byte for byte the
 * one an unchecked signer would give.
 *
 * Threads: every function here may be called from any number of threads at
 * once, with the same or different keys, and gives exactly the bytes it
 * would give alone. Each operation keeps its hashing state on its own stack
 * and wipes what derives from the secret seed before it returns. The only
 * state shared between calls is the random byte generator (rng.h), from
 * which crypto_sign_keypair draws its key seed and crypto_sign_signature and
 * crypto_sign their 16 random bytes per signature; it is locked, so these
 * calls are safe too, but their output is reproducible from randombytes_init
 * only while one thread draws from the generator.
 *
 * Buffers: inputs may overlap outputs wherever a function's comment says so;
 * elsewhere they must not.
 */
#ifndef KELVARIS_SIGN_API_H
#define KELVARIS_SIGN_API_H

#ifndef KELVARIS_EXPORT
#define KELVARIS_EXPORT __attribute__((visibility("default")))
#endif

#include <stddef.h>

#define CRYPTO_SECRETKEYBYTES 64
#define CRYPTO_PUBLICKEYBYTES 32
#define CRYPTO_BYTES 17088
#define CRYPTO_SEEDBYTES 48
#define CRYPTO_ALGNAME "KELVARIS"

#ifdef __cplusplus
extern "C" {
#endif

/* crypto_sign_secretkeybytes returns the size of a secret key, 64. */
KELVARIS_EXPORT unsigned long long crypto_sign_secretkeybytes(void);
/* crypto_sign_publickeybytes returns the size of a public key, 32. */
KELVARIS_EXPORT unsigned long long crypto_sign_publickeybytes(void);
/* crypto_sign_bytes returns the size of a signature, 17088. */
KELVARIS_EXPORT unsigned long long crypto_sign_bytes(void);
/* crypto_sign_seedbytes returns the size of a key-generation seed, 48. */
KELVARIS_EXPORT unsigned long long crypto_sign_seedbytes(void);

/* crypto_sign_seed_keypair makes the key pair of the 48-byte `seed`
 * (secret seed, message PRF key, public seed) into `pk` and `sk`. Returns 0. */
KELVARIS_EXPORT int crypto_sign_seed_keypair(unsigned char *pk, unsigned char *sk,
                                             const unsigned char *seed);

/* crypto_sign_keypair draws a 48-byte seed from the random byte generator
 * (randombytes) and makes its key pair. Returns 0. */
KELVARIS_EXPORT int crypto_sign_keypair(unsigned char *pk, unsigned char *sk);

/* crypto_sign_signature writes the detached signature of the `mlen` bytes at
 * `m` under `sk` into `sig` (17088 bytes) and 17088 into `*siglen`. It draws
 * 16 bytes from the random byte generator. `sig` may overlap `m`: the message
 * is read in full before the signature is written. Returns 0; -1 when the
 * signature fails its check (see above), with `sig` zeroed and `*siglen` 0. */
KELVARIS_EXPORT int crypto_sign_signature(unsigned char *sig, unsigned long long *siglen,
                                          const unsigned char *m, unsigned long long mlen,
                                          const unsigned char *sk);

/* kelvaris_sign_signature_with_randomness is crypto_sign_signature with the
 * 16 per-signature random bytes `optrand` supplied by the caller instead of
 * drawn from the generator: given the bytes the generator would have drawn,
 * the signature is byte for byte the same. It does not touch the generator.
 * Fresh random bytes make a randomized signature; fixed ones a deterministic
 * one (the same message and key give the same signature). Returns 0, or -1
 * as crypto_sign_signature does. */
KELVARIS_EXPORT int kelvaris_sign_signature_with_randomness(
    unsigned char *sig, unsigned long long *siglen, const unsigned char *m,
    unsigned long long mlen, const unsigned char *sk, const unsigned char optrand[16]);

/* kelvaris_sign_signature_parallel is kelvaris_sign_signature_with_randomness
 * computed on up to `threads` cores: byte for byte the same signature, with
 * the same overlaps of `sig` and `m` allowed. Once the message digest is
 * known, the hypertree's 22 trees and the 33 FORS trees are built side by
 * side; the WOTS+ signatures follow each root as it is done. `threads` = 0
 * uses every core this process may run on, 1 signs on the calling thread
 * alone; more than the cores counts as all of them. The work runs on the
 * calling thread and the library's one worker pool: its threads (one fewer
 * than the cores) are started by the first call and kept, callers signing at
 * once share them rather than adding threads of their own, and between calls
 * they sleep in the kernel, using no CPU time (they stay awake for a tenth of
 * a millisecond after a call, for a caller that signs again at once). In a
 * child forked from a process that has used the pool, the call signs on the
 * calling thread (the child has none of the pool's threads). Returns 0, or
 * -1 as crypto_sign_signature does. */
KELVARIS_EXPORT int kelvaris_sign_signature_parallel(
    unsigned char *sig, unsigned long long *siglen, const unsigned char *m,
    unsigned long long mlen, const unsigned char *sk, const unsigned char optrand[16],
    unsigned threads);

/* crypto_sign_verify checks the `siglen`-byte signature `sig` of the `mlen`
 * bytes at `m` under `pk`. Returns 0 when it is valid, -1 otherwise; a length
 * other than 17088 is invalid. Writes none of its arguments. */
KELVARIS_EXPORT int crypto_sign_verify(const unsigned char *sig, unsigned long long siglen,
                                       const unsigned char *m, unsigned long long mlen,
                                       const unsigned char *pk);

/* kelvaris_verify_batch checks `count` signatures at once: result[i] is what
 * crypto_sign_verify(sig[i], siglen[i], m[i], mlen[i], pk[i]) returns, 0 for
 * a valid signature and -1 otherwise, whatever the other items hold. Any mix
 * of keys, message lengths and malformed items is allowed; an item whose
 * signature or key is null, or whose message is null with a length other
 * than 0, is invalid (-1). Eight verifications run interleaved on the calling
 * thread, so that the core's AES units stay busy: per signature this is
 * faster than crypto_sign_verify one after the other. Nothing is allocated;
 * the calling thread needs about 160 KB of stack. Writes only result[].
 * Returns 0 when every result was computed; -1, writing nothing, when count
 * is not 0 and one of the arrays is null. */
KELVARIS_EXPORT int kelvaris_verify_batch(size_t count, const unsigned char *const sig[],
                                          const unsigned long long siglen[],
                                          const unsigned char *const m[],
                                          const unsigned long long mlen[],
                                          const unsigned char *const pk[], int result[]);

/* kelvaris_verify_batch_parallel is kelvaris_verify_batch on up to `threads`
 * cores (0: every core this process may run on; 1: the calling thread
 * alone), on the worker pool of kelvaris_sign_signature_parallel. The batch
 * is handed out eight signatures at a time, so only batches of more than
 * eight use a second core. The results are the same. */
KELVARIS_EXPORT int kelvaris_verify_batch_parallel(
    size_t count, const unsigned char *const sig[], const unsigned long long siglen[],
    const unsigned char *const m[], const unsigned long long mlen[],
    const unsigned char *const pk[], int result[], unsigned threads);

/* Streaming verification: a message that arrives in pieces, checked in
 * constant memory. The caller owns the context (no allocation is made):
 *
 *   kelvaris_verify_ctx ctx;
 *   kelvaris_verify_init(&ctx, sig, siglen, pk);
 *   while (more input) kelvaris_verify_update(&ctx, piece, piece_len);
 *   valid = kelvaris_verify_final(&ctx, sig, siglen) == 0;
 *
 * The signature is needed at the start: the message digest begins with its
 * first 16 bytes. final takes it again (the context keeps only those 16
 * bytes and the key) and must be given the same signature; one whose first
 * 16 bytes differ is invalid. The answer is crypto_sign_verify's on the
 * concatenated pieces, however the message is cut. A context is used by one
 * thread at a time and may be copied byte for byte (the copy continues
 * independently). Signing cannot stream: it reads the message twice. */
#define KELVARIS_VERIFY_CTX_BYTES 16384
typedef struct __attribute__((aligned(64))) kelvaris_verify_ctx {
    unsigned char opaque[KELVARIS_VERIFY_CTX_BYTES];
} kelvaris_verify_ctx;

/* kelvaris_verify_init sets `ctx` up for the signature `sig` of `siglen`
 * bytes under `pk`. Returns 0; -1 when the signature cannot be valid (a
 * length other than 17088, or a null `sig` or `pk`): the context is then set
 * up all the same, and final returns -1. */
KELVARIS_EXPORT int kelvaris_verify_init(kelvaris_verify_ctx *ctx, const unsigned char *sig,
                                         unsigned long long siglen, const unsigned char *pk);

/* kelvaris_verify_update feeds the next `mlen` bytes of the message (`m` may
 * be null when `mlen` is 0). Returns 0; -1 when the context is not set up or
 * already finished, or when the signature can no longer be valid (final then
 * returns -1). */
KELVARIS_EXPORT int kelvaris_verify_update(kelvaris_verify_ctx *ctx, const unsigned char *m,
                                           unsigned long long mlen);

/* kelvaris_verify_final ends the verification: 0 when `sig` is a valid
 * signature of the message fed under the key given to init, -1 otherwise
 * (also for a context not set up or already finished). The context is
 * finished afterwards; init sets it up again. */
KELVARIS_EXPORT int kelvaris_verify_final(kelvaris_verify_ctx *ctx, const unsigned char *sig,
                                          unsigned long long siglen);

/* crypto_sign writes the signed message (signature, then message) of the
 * `mlen` bytes at `m` into `sm` (17088 + mlen bytes) and its length into
 * `*smlen`. `m` may lie anywhere in `sm`, overlapping it or not (at `sm`
 * itself, at `sm + 17088`, or elsewhere): the message is read and moved to
 * its place before the signature is written. Returns 0; -1 when the
 * signature fails its check (see above), with the 17088 + mlen bytes of `sm`
 * zeroed and `*smlen` 0. */
KELVARIS_EXPORT int crypto_sign(unsigned char *sm, unsigned long long *smlen,
                                const unsigned char *m, unsigned long long mlen,
                                const unsigned char *sk);

/* crypto_sign_open checks the `smlen`-byte signed message `sm` under `pk`.
 * On success it moves the message to the front of `m`, sets `*mlen` and
 * returns 0. Otherwise it zeroes the first `smlen` bytes of `m`, sets `*mlen`
 * to 0 and returns -1. `m` may be `sm` or overlap it anywhere: nothing is
 * written to `m` before the signature has been checked in full.
 * WARNING: `m` must hold `smlen` bytes, not only the message. */
KELVARIS_EXPORT int crypto_sign_open(unsigned char *m, unsigned long long *mlen,
                                     const unsigned char *sm, unsigned long long smlen,
                                     const unsigned char *pk);

#ifdef __cplusplus
}
#endif

#endif /* KELVARIS_SIGN_API_H */
