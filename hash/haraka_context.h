// The hashing context: one key's seeded Haraka round constants, in the form
// the chosen backend computes with. Internal to the library.
//
// Every hash of an operation reads its round constants from a context that
// the operation owns (key generation, signing and verification each build
// one on their stack), so operations on different keys never share state and
// any number of them may run at once. The exported building blocks, which
// take no context, use one context per thread (thread_context).
//
// The constants are kept as plain bytes, the order in which the seeding draws
// them; that is also the form the AES instructions take. The portable backend
// needs them bitsliced and row-sliced as well, and only a portable context
// holds those.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hash/haraka_hw.h"
#include "hash/haraka_internal.h"
#include "hash/haraka_rowslice.h"
#include "hash/haraka_table.h"

namespace kelvaris::haraka {

// The backends by id. The ids are the bytes a streaming verification's
// context keeps: they never change meaning.
enum class backend : std::uint8_t { portable, aesni, vaes, vaes512, armv8aes };

// Every backend, slowest first on each processor.
inline constexpr backend all_backends[] = {backend::portable, backend::aesni, backend::vaes,
                                           backend::vaes512, backend::armv8aes};

// The same constants for the portable backend: bitsliced for single hashes,
// row-sliced on 16-byte words for the batches, and on 32-byte words for the
// AVX2 build of the batches (filled only where the CPU has AVX2).
struct portable_keys {
    rc64_table rc512;
    rc32_table rc256;
    rc32_table rc256_sk;
    rowsliced_keys<u16x8> row512;
    rowsliced_keys<u16x8> row256;
    rowsliced_keys<u16x8> row256_sk;
    rowsliced_keys<u16x16> wide512;
    rowsliced_keys<u16x16> wide256;
    rowsliced_keys<u16x16> wide256_sk;
};

struct context {
    backend be = backend::portable;
    // The entry of backend `be` in the backend table, set with the keys.
    const backend_ops *ops = nullptr;
    round_constants rc{};
    portable_keys pt;  // meaningful only when be == backend::portable
};

// The backend the library chose when it was loaded: the fastest the CPU
// runs, or the one KELVARIS_HARAKA names.
backend active_backend();
// The fastest backend this CPU runs.
backend best_backend();
// The fastest backend of this build that a CPU with the features
// `features` (cpu:: bits) runs: the detector's decision, for any CPU.
backend best_for(std::uint32_t features);
// Whether this CPU runs `b`.
bool backend_supported(backend b);
// The backend whose id (its value as a byte) is `id`, into `out`: false,
// leaving `out` alone, when no backend has that id or this CPU lacks it. For
// ids read back from memory the library did not write.
bool backend_of_id(std::uint8_t id, backend &out);
// Name of a backend: "portable", "aesni", "vaes", "vaes512", "armv8aes".
const char *backend_name(backend b);
// Test hook: makes `b` the active backend for contexts seeded from now on and
// converts the calling thread's context to it; returns false, changing
// nothing, when the CPU lacks it. Not for use while other threads hash.
bool use_backend(backend b);

// Seeds `ctx` for backend `b` from the `seed_len`-byte public seed and, unless
// it is null, the secret seed. Without a secret seed the secret-seed
// constants keep what they held. Every expansion runs on the default
// Haraka-512 constants.
void seed_context(context &ctx, const std::uint8_t *pub_seed, const std::uint8_t *sk_seed,
                  std::size_t seed_len, backend b);
// Overwrites the constants derived from the secret seed with zeros.
void wipe_secret(context &ctx) noexcept;
// Brings the backend-specific forms of `ctx` in line with ctx.rc, for
// backend `b` (the conversion used by seeding and by the tests); the forms of
// the secret-seed table only `with_secret`.
void derive_keys(context &ctx, backend b, bool with_secret = true);
// The wide forms of the constants that the hardware backends' batches read
// (each constant twice or four times over, for states side by side in one
// register), from rc512, rc256 and, `with_secret`, rc256_sk: part of
// derive_keys, and all that constants seeded for a hardware backend need.
void widen_constants(round_constants &rc, backend b, bool with_secret);
// The same for a backend whose batches read the four-lane copies (wide4).
void widen_constants(round_constants &rc, bool wide4, bool with_secret);

// A context seeded for one operation on the active backend; the secret-seed
// constants are wiped when it goes out of scope.
class operation_context : public context {
public:
    operation_context(const std::uint8_t *pub_seed, const std::uint8_t *sk_seed);
    ~operation_context();
    operation_context(const operation_context &) = delete;
    operation_context &operator=(const operation_context &) = delete;
};

// The calling thread's context, on which the exported building blocks run:
// seeded by initialize_hash_function and tweak_constants, all zero tables
// until then. It is wiped and freed when the thread ends.
context &thread_context();

// The default Haraka-512 constants (the Haraka-256 tables zero) for `b`.
const context &default_context(backend b);

// The constants of a context in bitsliced form, and the reverse, for the
// tests and for callers that hold bitsliced tables.
struct bitsliced_tables {
    rc64_table rc512;
    rc32_table rc256;
    rc32_table rc256_sk;
    friend bool operator==(const bitsliced_tables &, const bitsliced_tables &) = default;
};
bitsliced_tables tables_of(const context &ctx);
void set_tables(context &ctx, const bitsliced_tables &t, backend b);

}  // namespace kelvaris::haraka
