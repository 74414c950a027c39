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
 * is read in full before the signature is written. Returns 0. */
KELVARIS_EXPORT int crypto_sign_signature(unsigned char *sig, unsigned long long *siglen,
                                          const unsigned char *m, unsigned long long mlen,
                                          const unsigned char *sk);

/* kelvaris_sign_signature_with_randomness is crypto_sign_signature with the
 * 16 per-signature random bytes `optrand` supplied by the caller instead of
 * drawn from the generator: given the bytes the generator would have drawn,
 * the signature is byte for byte the same. It does not touch the generator.
 * Fresh random bytes make a randomized signature; fixed ones a deterministic
 * one (the same message and key give the same signature). Returns 0. */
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
 * calling thread (the child has none of the pool's threads). Returns 0. */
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

/* crypto_sign writes the signed message (signature, then message) of the
 * `mlen` bytes at `m` into `sm` (17088 + mlen bytes) and its length into
 * `*smlen`. `m` may lie anywhere in `sm`, overlapping it or not (at `sm`
 * itself, at `sm + 17088`, or elsewhere): the message is read and moved to
 * its place before the signature is written. Returns 0. */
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
