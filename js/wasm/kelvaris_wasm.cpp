/*
 * The functions the WebAssembly module exports to the package's JavaScript
 * (js/lib/wasm.js): the library's key generation from a seed, signing with
 * the caller's 16 random bytes and verification, with 32-bit lengths, the
 * one integer type that crosses into JavaScript as a plain number. Buffers
 * are allocated by the JavaScript side with the module's malloc and free.
 */
#include <cstddef>

#include "sign/api.h"

#define WASM_EXPORT(name) __attribute__((export_name(#name), visibility("default")))

extern "C" {

WASM_EXPORT(kelvaris_wasm_keypair)
int kelvaris_wasm_keypair(unsigned char *pk, unsigned char *sk, const unsigned char *seed) {
    return crypto_sign_seed_keypair(pk, sk, seed);
}

WASM_EXPORT(kelvaris_wasm_sign)
int kelvaris_wasm_sign(unsigned char *sig, const unsigned char *m, std::size_t mlen,
                       const unsigned char *sk, const unsigned char *randomness) {
    unsigned long long siglen = 0;
    return kelvaris_sign_signature_with_randomness(sig, &siglen, m, mlen, sk, randomness);
}

WASM_EXPORT(kelvaris_wasm_verify)
int kelvaris_wasm_verify(const unsigned char *sig, std::size_t siglen, const unsigned char *m,
                         std::size_t mlen, const unsigned char *pk) {
    return crypto_sign_verify(sig, siglen, m, mlen, pk);
}

// The hashing backend the module runs (always the portable core: WebAssembly
// has no AES instructions), a NUL-terminated string in its memory.
WASM_EXPORT(kelvaris_wasm_backend)
const char *kelvaris_wasm_backend(void) { return kelvaris_backend_name(); }

}  // extern "C"
