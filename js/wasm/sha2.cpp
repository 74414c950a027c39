/*
 * SHA-256 and SHA-512 (FIPS 180-4) for the WebAssembly engine, which has no
 * OpenSSL: signature files name their key by the SHA-256 of its
 * SubjectPublicKeyInfo and sign the SHA-512 of the content. SHA-512 is
 * incremental, so a page can hash a file as it arrives in constant memory;
 * SHA-256 hashes one short buffer (51 bytes, in practice).
 *
 * Exports, for js/lib/wasm.js:
 *   kelvaris_wasm_sha512_new()             a new hashing state, or 0 without memory
 *   kelvaris_wasm_sha512_input(state)      where its input buffer (SHA512_INPUT_BYTES) is
 *   kelvaris_wasm_sha512_update(state, n)  hashes the first n bytes of that buffer
 *   kelvaris_wasm_sha512_final(state, out) writes the 64-byte hash to out
 *   kelvaris_wasm_sha512_free(state)
 *   kelvaris_wasm_sha256(out, data, n)     the 32-byte hash of n bytes
 * Everything hashed is public (signature files, content, public keys), so
 * nothing is wiped.
 */
#include <cstddef>
#include <cstdint>
#include <new>

#include "common/sha2.h"

#define WASM_EXPORT(name) __attribute__((export_name(#name), visibility("default")))

namespace {

using kelvaris::sha2::sha256;
using kelvaris::sha2::sha512;

// The bytes that one kelvaris_wasm_sha512_update call takes: the JavaScript
// side copies the content into the state's buffer this much at a time.
constexpr std::size_t SHA512_INPUT_BYTES = 64 * 1024;

struct sha512_stream {
    sha512 hash;
    std::uint8_t input[SHA512_INPUT_BYTES];
};

}  // namespace

extern "C" {

WASM_EXPORT(kelvaris_wasm_sha512_new)
sha512_stream *kelvaris_wasm_sha512_new() { return new (std::nothrow) sha512_stream(); }

WASM_EXPORT(kelvaris_wasm_sha512_input)
std::uint8_t *kelvaris_wasm_sha512_input(sha512_stream *s) { return s->input; }

WASM_EXPORT(kelvaris_wasm_sha512_input_bytes)
std::size_t kelvaris_wasm_sha512_input_bytes() { return SHA512_INPUT_BYTES; }

WASM_EXPORT(kelvaris_wasm_sha512_update)
int kelvaris_wasm_sha512_update(sha512_stream *s, std::size_t n) {
    if (n > SHA512_INPUT_BYTES) {
        return -1;
    }
    s->hash.update(s->input, n);
    return 0;
}

WASM_EXPORT(kelvaris_wasm_sha512_final)
void kelvaris_wasm_sha512_final(sha512_stream *s, std::uint8_t *out) { s->hash.finish(out); }

WASM_EXPORT(kelvaris_wasm_sha512_free)
void kelvaris_wasm_sha512_free(sha512_stream *s) { delete s; }

WASM_EXPORT(kelvaris_wasm_sha256)
void kelvaris_wasm_sha256(std::uint8_t *out, const std::uint8_t *data, std::size_t n) {
    sha256 hash;
    hash.update(data, n);
    hash.finish(out);
}

}  // extern "C"
