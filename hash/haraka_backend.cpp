// Backend choice and the batched hashes.
#include "hash/haraka_backend.h"

#include <cpuid.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <span>

#include "hash/aes_bitslice.h"
#include "hash/haraka_internal.h"

namespace kelvaris::haraka {
namespace {

hw::round_keys g_keys{};

std::uint64_t xgetbv0() {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t{hi} << 32) | lo;
}

struct cpu_features {
    bool aesni = false;
    bool vaes = false;

    cpu_features() {
        if (!KELVARIS_HAVE_HW) {
            return;
        }
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
            return;
        }
        const bool sse41 = (c & bit_SSE4_1) != 0;
        const bool osxsave = (c & bit_OSXSAVE) != 0;
        const bool avx = (c & bit_AVX) != 0;
        aesni = (c & bit_AES) != 0 && sse41;
        // 256-bit registers need the OS to save them (XCR0 bits 1 and 2).
        const bool ymm_state = osxsave && avx && (xgetbv0() & 0x6) == 0x6;
        if (!ymm_state || __get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
            return;
        }
        const bool avx2 = (b & bit_AVX2) != 0;
        const bool vaes_bit = (c & (1u << 9)) != 0;
        vaes = aesni && avx2 && vaes_bit;
    }
};

const cpu_features &features() {
    static const cpu_features f;
    return f;
}

bool supported(backend b) {
    switch (b) {
        case backend::portable:
            return true;
        case backend::aesni:
            return features().aesni;
        case backend::vaes:
            return features().vaes;
    }
    return false;
}

const hw::isa_ops *ops_of(backend b) {
#if KELVARIS_HAVE_HW
    switch (b) {
        case backend::aesni:
            return &hw::aesni_ops;
        case backend::vaes:
            return &hw::vaes_ops;
        case backend::portable:
            break;
    }
#else
    (void)b;
#endif
    return nullptr;
}

// The backend asked for by KELVARIS_HARAKA, if the CPU has it, else the best.
backend initial_backend() {
    const backend best = best_backend();
    const char *want = std::getenv("KELVARIS_HARAKA");
    if (want == nullptr) {
        return best;
    }
    for (backend b : {backend::portable, backend::aesni, backend::vaes}) {
        if (std::strcmp(want, backend_name(b)) == 0 && supported(b)) {
            return b;
        }
    }
    return best;
}

backend g_active = initial_backend();
const hw::isa_ops *g_ops = ops_of(g_active);

void store_key16(std::uint8_t (&plain)[16], std::uint8_t (&doubled)[32], const std::uint8_t *src) {
    std::memcpy(plain, src, 16);
    std::memcpy(doubled, src, 16);
    std::memcpy(doubled + 16, src, 16);
}

}  // namespace

backend active_backend() { return g_active; }

backend best_backend() {
    if (supported(backend::vaes)) {
        return backend::vaes;
    }
    if (supported(backend::aesni)) {
        return backend::aesni;
    }
    return backend::portable;
}

bool use_backend(backend b) {
    if (!supported(b)) {
        return false;
    }
    g_active = b;
    g_ops = ops_of(b);
    return true;
}

const char *backend_name(backend b) {
    switch (b) {
        case backend::portable:
            return "portable";
        case backend::aesni:
            return "aesni";
        case backend::vaes:
            return "vaes";
    }
    return "?";
}

void sync_round_keys() {
    portable::refresh_round_keys();
    for (std::size_t e = 0; e < 10; ++e) {
        std::array<std::uint64_t, 8> q = tweaked512_rc64[e];
        std::array<std::uint8_t, 64> bytes;
        store_wide(bytes, q);
        for (std::size_t b = 0; b < 4; ++b) {
            store_key16(g_keys.rc512[4 * e + b], g_keys.rc512x2[4 * e + b], &bytes[16 * b]);
        }
        std::array<std::uint32_t, 8> q32 = tweaked256_rc32[e];
        std::array<std::uint8_t, 32> bytes32;
        store_narrow(bytes32, q32);
        for (std::size_t b = 0; b < 2; ++b) {
            store_key16(g_keys.rc256[2 * e + b], g_keys.rc256x2[2 * e + b], &bytes32[16 * b]);
        }
        q32 = tweaked256_rc32_sseed[e];
        store_narrow(bytes32, q32);
        for (std::size_t b = 0; b < 2; ++b) {
            store_key16(g_keys.rc256_sk[2 * e + b], g_keys.rc256_skx2[2 * e + b],
                        &bytes32[16 * b]);
        }
    }
}

void perm512(std::uint8_t out[64], const std::uint8_t in[64]) {
    if (g_ops != nullptr) {
        g_ops->perm512(out, in, g_keys);
    } else {
        portable::perm512(out, in);
    }
}

void hash512(std::uint8_t out[32], const std::uint8_t in[64]) {
    if (g_ops != nullptr) {
        g_ops->hash512(out, in, g_keys);
    } else {
        portable::hash512(out, in);
    }
}

void hash256(std::uint8_t out[32], const std::uint8_t in[32]) {
    if (g_ops != nullptr) {
        g_ops->hash256(out, in, g_keys, false);
    } else {
        portable::hash256(out, in);
    }
}

void hash256_sk(std::uint8_t out[32], const std::uint8_t in[32]) {
    if (g_ops != nullptr) {
        g_ops->hash256(out, in, g_keys, true);
    } else {
        portable::hash256_sk(out, in);
    }
}

void perm512_many(std::uint8_t *states, std::size_t n) {
    if (g_ops != nullptr) {
        g_ops->perm512_many(states, n, g_keys);
        return;
    }
    portable::perm512_many(states, n);
}

void thash1_many(std::span<const thash1_job> jobs) {
    if (g_ops != nullptr) {
        g_ops->thash1_many(jobs.data(), jobs.size(), g_keys);
        return;
    }
    portable::thash1_many(jobs);
}

void prf_many(std::span<const prf_job> jobs) {
    if (g_ops != nullptr) {
        g_ops->prf_many(jobs.data(), jobs.size(), g_keys);
        return;
    }
    portable::prf_many(jobs);
}

}  // namespace kelvaris::haraka

