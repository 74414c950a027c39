// Backend choice, the contexts, and the dispatch of every hash to the
// backend its context was seeded for.
#include "hash/haraka_backend.h"

#include <string.h>  // explicit_bzero
#if KELVARIS_HAVE_HW
#include <cpuid.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "hash/aes_bitslice.h"
#include "hash/haraka_internal.h"

namespace kelvaris::haraka {
namespace {

// The CPU's features are read only where hardware backends are built (x86-64);
// elsewhere (a portable build, WebAssembly) there is nothing to ask.
#if KELVARIS_HAVE_HW
std::uint64_t xgetbv0() {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t{hi} << 32) | lo;
}
#endif

struct cpu_features {
    bool aesni = false;
    bool vaes = false;
    bool vaes512 = false;

    cpu_features() {
#if KELVARIS_HAVE_HW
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
        // 512-bit registers need the OS to save them too (XCR0 bits 5-7).
        const bool zmm_state = (xgetbv0() & 0xE6) == 0xE6;
        const bool avx512f = (b & bit_AVX512F) != 0;
        vaes512 = vaes && avx512f && zmm_state;
#endif
    }
};

const cpu_features &features() {
    static const cpu_features f;
    return f;
}

const hw::isa_ops *ops_of(backend b) {
#if KELVARIS_HAVE_HW
    switch (b) {
        case backend::aesni:
            return &hw::aesni_ops;
        case backend::vaes:
            return &hw::vaes_ops;
        case backend::vaes512:
            return &hw::vaes512_ops;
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
    for (backend b : all_backends) {
        if (std::strcmp(want, backend_name(b)) == 0 && backend_supported(b)) {
            return b;
        }
    }
    return best;
}

// Chosen once at load; only the test hook use_backend changes it.
std::atomic<backend> g_active{initial_backend()};

void to_bitsliced(portable_keys &k, const round_constants &rc, bool with_secret) {
    for (std::size_t e = 0; e < 10; ++e) {
        load_wide(k.rc512[e], std::span<const std::uint8_t, 64>(rc.rc512[4 * e], 64));
        load_narrow(k.rc256[e], std::span<const std::uint8_t, 32>(rc.rc256[2 * e], 32));
        if (with_secret) {
            load_narrow(k.rc256_sk[e], std::span<const std::uint8_t, 32>(rc.rc256_sk[2 * e], 32));
        }
    }
}

// The calling thread's context, made on first use and wiped and freed when
// the thread ends.
struct thread_slot {
    context *ctx = nullptr;
    ~thread_slot() {
        if (ctx != nullptr) {
            explicit_bzero(static_cast<void *>(ctx), sizeof *ctx);
            ::operator delete(ctx, std::align_val_t{alignof(context)});
        }
    }
};
thread_local thread_slot t_slot;

}  // namespace

backend active_backend() { return g_active.load(std::memory_order_relaxed); }

bool backend_supported(backend b) {
    switch (b) {
        case backend::portable:
            return true;
        case backend::aesni:
            return features().aesni;
        case backend::vaes:
            return features().vaes;
        case backend::vaes512:
            return features().vaes512;
    }
    return false;
}

bool backend_of_id(std::uint8_t id, backend &out) {
    for (backend b : all_backends) {
        if (static_cast<std::uint8_t>(b) == id && backend_supported(b)) {
            out = b;
            return true;
        }
    }
    return false;
}

backend best_backend() {
    if (backend_supported(backend::vaes512)) {
        return backend::vaes512;
    }
    if (backend_supported(backend::vaes)) {
        return backend::vaes;
    }
    if (backend_supported(backend::aesni)) {
        return backend::aesni;
    }
    return backend::portable;
}

const char *backend_name(backend b) {
    switch (b) {
        case backend::portable:
            return "portable";
        case backend::aesni:
            return "aesni";
        case backend::vaes:
            return "vaes";
        case backend::vaes512:
            return "vaes512";
    }
    return "?";
}

bool use_backend(backend b) {
    if (!backend_supported(b)) {
        return false;
    }
    g_active.store(b, std::memory_order_relaxed);
    derive_keys(thread_context(), b);
    return true;
}

void widen_constants(round_constants &rc, backend b, bool with_secret) {
    for (std::size_t e = 0; e < 10; ++e) {
        for (std::size_t half = 0; half < 2; ++half) {
            std::memcpy(rc.rc256x2[e] + 32 * half, rc.rc256[2 * e], 32);
            if (with_secret) {
                std::memcpy(rc.rc256_skx2[e] + 32 * half, rc.rc256_sk[2 * e], 32);
            }
        }
    }
    if (b == backend::vaes512) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            for (std::size_t i = 0; i < 40; ++i) {
                std::memcpy(rc.rc512x4[i] + 16 * lane, rc.rc512[i], 16);
            }
            for (std::size_t i = 0; i < 20; ++i) {
                std::memcpy(rc.rc256x4[i] + 16 * lane, rc.rc256[i], 16);
                if (with_secret) {
                    std::memcpy(rc.rc256_skx4[i] + 16 * lane, rc.rc256_sk[i], 16);
                }
            }
        }
    }
}

void derive_keys(context &ctx, backend b, bool with_secret) {
    ctx.be = b;
    ctx.ops = ops_of(b);
    widen_constants(ctx.rc, b, with_secret);
    if (b == backend::portable) {
        to_bitsliced(ctx.pt, ctx.rc, with_secret);
        portable::rowslice(ctx.pt, with_secret);
    }
}

void wipe_secret(context &ctx) noexcept {
    explicit_bzero(ctx.rc.rc256_sk, sizeof ctx.rc.rc256_sk);
    explicit_bzero(ctx.rc.rc256_skx2, sizeof ctx.rc.rc256_skx2);
    explicit_bzero(ctx.rc.rc256_skx4, sizeof ctx.rc.rc256_skx4);
    if (ctx.be == backend::portable) {
        explicit_bzero(ctx.pt.rc256_sk.data(), sizeof ctx.pt.rc256_sk);
        explicit_bzero(ctx.pt.row256_sk.data(), sizeof ctx.pt.row256_sk);
        explicit_bzero(ctx.pt.wide256_sk.data(), sizeof ctx.pt.wide256_sk);
    }
}

operation_context::operation_context(const std::uint8_t *pub_seed, const std::uint8_t *sk_seed) {
    seed_context(*this, pub_seed, sk_seed, 16, active_backend());
}

operation_context::~operation_context() { wipe_secret(*this); }

context &thread_context() {
    if (t_slot.ctx == nullptr) {
        void *memory =
            ::operator new(sizeof(context), std::align_val_t{alignof(context)}, std::nothrow);
        if (memory == nullptr) {
            // The building blocks cannot report failure; without their
            // context they cannot run at all.
            std::fputs("kelvaris: no memory for the thread's hashing context\n", stderr);
            std::abort();
        }
        auto *ctx = new (memory) context{};
        derive_keys(*ctx, active_backend());
        t_slot.ctx = ctx;
    }
    return *t_slot.ctx;
}

const context &default_context(backend b) {
    struct defaults {
        context ctx[std::size(all_backends)];
        defaults() {
            for (backend x : all_backends) {
                context &c = ctx[static_cast<std::size_t>(x)];
                std::memcpy(c.rc.rc512, haraka_round_constants.data(), sizeof c.rc.rc512);
                if (backend_supported(x)) {
                    derive_keys(c, x);
                }
            }
        }
    };
    static const defaults d;
    return d.ctx[static_cast<std::size_t>(b)];
}

bitsliced_tables tables_of(const context &ctx) {
    portable_keys k;
    to_bitsliced(k, ctx.rc, true);
    return {k.rc512, k.rc256, k.rc256_sk};
}

void set_tables(context &ctx, const bitsliced_tables &t, backend b) {
    for (std::size_t e = 0; e < 10; ++e) {
        std::array<std::uint64_t, 8> q = t.rc512[e];
        store_wide(std::span<std::uint8_t, 64>(ctx.rc.rc512[4 * e], 64), q);
        std::array<std::uint32_t, 8> q32 = t.rc256[e];
        store_narrow(std::span<std::uint8_t, 32>(ctx.rc.rc256[2 * e], 32), q32);
        q32 = t.rc256_sk[e];
        store_narrow(std::span<std::uint8_t, 32>(ctx.rc.rc256_sk[2 * e], 32), q32);
    }
    derive_keys(ctx, b);
}

void perm512(const context &c, std::uint8_t out[64], const std::uint8_t in[64]) {
    if (c.ops != nullptr) {
        c.ops->perm512(out, in, c.rc);
    } else {
        portable::perm512(c.pt, out, in);
    }
}

void hash512(const context &c, std::uint8_t out[32], const std::uint8_t in[64]) {
    if (c.ops != nullptr) {
        c.ops->hash512(out, in, c.rc);
    } else {
        portable::hash512(c.pt, out, in);
    }
}

void hash256(const context &c, std::uint8_t out[32], const std::uint8_t in[32]) {
    if (c.ops != nullptr) {
        c.ops->hash256(out, in, c.rc, false);
    } else {
        portable::hash256(c.pt, out, in);
    }
}

void hash256_sk(const context &c, std::uint8_t out[32], const std::uint8_t in[32]) {
    if (c.ops != nullptr) {
        c.ops->hash256(out, in, c.rc, true);
    } else {
        portable::hash256_sk(c.pt, out, in);
    }
}

void perm512_many(const context &c, std::uint8_t *states, std::size_t n) {
    if (c.ops != nullptr) {
        c.ops->perm512_many(states, n, c.rc);
    } else {
        portable::perm512_many(c.pt, states, n);
    }
}

void thash1_many(const context &c, std::span<const thash1_job> jobs) {
    if (c.ops != nullptr) {
        c.ops->thash1_many(jobs.data(), jobs.size(), c.rc);
    } else {
        portable::thash1_many(c.pt, jobs);
    }
}

void prf_many(const context &c, std::span<const prf_job> jobs) {
    if (c.ops != nullptr) {
        c.ops->prf_many(jobs.data(), jobs.size(), c.rc);
    } else {
        portable::prf_many(c.pt, jobs);
    }
}

namespace {

// The walks of at most MAX_CHAINS jobs on the one-block batches: one
// position of every chain at a time.
constexpr std::size_t MAX_CHAINS = 280;
constexpr std::size_t HASH_FIELD = 31;

void capture_if(const chain_job &j, std::uint32_t position) {
    if (j.capture != nullptr && j.capture_at == position) {
        std::memcpy(j.capture, j.value, 16);
    }
}

void chains_batched(const context &c, std::span<const chain_job> jobs, bool from_secret) {
    std::array<std::array<std::uint8_t, 32>, MAX_CHAINS> addrs;
    std::array<thash1_job, MAX_CHAINS> steps;
    // The jobs that capture a value: only they are looked at after a step.
    std::array<std::uint16_t, MAX_CHAINS> capturing;
    std::size_t captures = 0;
    std::uint32_t first = 16;
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        std::memcpy(addrs[i].data(), jobs[i].addr, 32);
        first = std::min<std::uint32_t>(first, jobs[i].start);
        last = std::max<std::uint32_t>(last, jobs[i].end);
        if (jobs[i].capture != nullptr) {
            capturing[captures++] = static_cast<std::uint16_t>(i);
        }
    }
    if (from_secret) {
        std::array<prf_job, MAX_CHAINS> secrets;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            addrs[i][HASH_FIELD] = 0;
            secrets[i] = {jobs[i].value, addrs[i].data()};
        }
        prf_many(c, std::span(secrets).first(jobs.size()));
    }
    for (std::size_t k = 0; k < captures; ++k) {
        capture_if(jobs[capturing[k]], jobs[capturing[k]].start);
    }
    for (std::uint32_t pos = first; pos < last; ++pos) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (jobs[i].start <= pos && pos < jobs[i].end) {
                addrs[i][HASH_FIELD] = static_cast<std::uint8_t>(pos);
                steps[n++] = {jobs[i].value, jobs[i].value, addrs[i].data()};
            }
        }
        thash1_many(c, std::span(steps).first(n));
        for (std::size_t k = 0; k < captures; ++k) {
            const chain_job &j = jobs[capturing[k]];
            if (j.start <= pos && pos < j.end) {
                capture_if(j, pos + 1);
            }
        }
    }
}

}  // namespace

void chains_many(const context &c, std::span<const chain_job> jobs, bool from_secret) {
    if (c.ops != nullptr && c.ops->chains_many != nullptr) {
        c.ops->chains_many(jobs.data(), jobs.size(), from_secret, c.rc);
        return;
    }
    while (!jobs.empty()) {
        const std::size_t n = std::min(jobs.size(), MAX_CHAINS);
        chains_batched(c, jobs.first(n), from_secret);
        jobs = jobs.subspan(n);
    }
}

}  // namespace kelvaris::haraka
