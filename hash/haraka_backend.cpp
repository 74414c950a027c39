// The CPU detector, the backend table's registry, the choice of the active
// backend, and the contexts.
#include "hash/haraka_backend.h"

#include <string.h>  // explicit_bzero
#if KELVARIS_X86_BACKENDS
#include <cpuid.h>
#endif
#if KELVARIS_ARM64_BACKENDS && defined(__linux__)
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>

#include "hash/aes_bitslice.h"
#include "hash/haraka_internal.h"
#include "hash/haraka_portable_batch.h"

namespace kelvaris::haraka {
namespace {

// --- The CPU detector ---------------------------------------------------------
//
// The one place that asks the CPU what it has. On x86-64: CPUID for the
// instructions and XGETBV for the operating system's saving of the wide
// registers; on arm64 Linux: the kernel's hardware capabilities. Elsewhere
// (a build without hardware backends, WebAssembly) nothing is asked.

#if KELVARIS_X86_BACKENDS
std::uint64_t xgetbv0() {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t{hi} << 32) | lo;
}

std::uint32_t detect() {
    std::uint32_t f = 0;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
        return f;
    }
    f |= (c & bit_AES) != 0 ? cpu::AES : 0;
    f |= (c & bit_SSE4_1) != 0 ? cpu::SSE41 : 0;
    const bool osxsave = (c & bit_OSXSAVE) != 0;
    const bool avx = (c & bit_AVX) != 0;
    // 256-bit registers need the OS to save them (XCR0 bits 1 and 2), and
    // 512-bit registers bits 5-7 too.
    const std::uint64_t xcr0 = osxsave ? xgetbv0() : 0;
    const bool ymm_state = osxsave && avx && (xcr0 & 0x6) == 0x6;
    const bool zmm_state = ymm_state && (xcr0 & 0xE6) == 0xE6;
    if (!ymm_state || __get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
        return f;
    }
    f |= (b & bit_AVX2) != 0 ? cpu::AVX2 : 0;
    f |= (c & (1u << 9)) != 0 ? cpu::VAES : 0;
    f |= zmm_state && (b & bit_AVX512F) != 0 ? cpu::AVX512F : 0;
    return f;
}
#elif KELVARIS_ARM64_BACKENDS && defined(__linux__)
std::uint32_t detect() {
    // The kernel's AT_HWCAP bits (asm/hwcap.h): ASIMD bit 1, AES bit 3.
    constexpr unsigned long HWCAP_ASIMD_BIT = 1ul << 1;
    constexpr unsigned long HWCAP_AES_BIT = 1ul << 3;
    const unsigned long hw = getauxval(AT_HWCAP);
    std::uint32_t f = 0;
    f |= (hw & HWCAP_ASIMD_BIT) != 0 ? cpu::ASIMD : 0;
    f |= (hw & HWCAP_AES_BIT) != 0 ? cpu::AES : 0;
    return f;
}
#else
std::uint32_t detect() { return 0; }
#endif

struct feature_name {
    std::uint32_t bit;
    const char *name;
};
constexpr feature_name feature_names[] = {
#if defined(__aarch64__)
    {cpu::ASIMD, "asimd"}, {cpu::AES, "aes"},
#else
    {cpu::AES, "aes"},     {cpu::SSE41, "sse4.1"},    {cpu::AVX2, "avx2"},
    {cpu::VAES, "vaes"},   {cpu::AVX512F, "avx512f"},
#endif
};

// --- The registry -------------------------------------------------------------

constexpr std::size_t BACKENDS = std::size(all_backends);

// The names of all backends, those this build lacks included.
constexpr const char *names[BACKENDS] = {"portable", "aesni", "vaes", "vaes512", "armv8aes"};

// Every entry this build has, the CPU's or not.
constexpr const backend_ops *built[] = {
    &portable_backend,
#if KELVARIS_X86_BACKENDS
    &aesni_backend, &vaes_backend, &vaes512_backend,
#endif
#if KELVARIS_ARM64_BACKENDS
    &armv8aes_backend,
#endif
};

bool runs_on(const backend_ops &e, std::uint32_t features) {
    return (features & e.needs) == e.needs;
}
bool runs(const backend_ops &e) { return runs_on(e, cpu_features()); }

// The portable entry whose batches this CPU runs best.
const backend_ops *best_portable() {
#if KELVARIS_X86_BACKENDS
    if (runs(portable_avx2_backend)) {
        return &portable_avx2_backend;
    }
#endif
    return &portable_backend;
}

// Per backend id its entry where this build has it and the CPU runs it.
// Filled once, on first use; only the test hook batch_use_avx2 changes it.
struct registry {
    std::array<std::atomic<const backend_ops *>, BACKENDS> entry{};
    registry() {
        for (const backend_ops *e : built) {
            if (runs(*e)) {
                entry[e->id].store(e, std::memory_order_relaxed);
            }
        }
        entry[static_cast<std::size_t>(backend::portable)].store(best_portable(),
                                                                 std::memory_order_relaxed);
    }
};

registry &the_registry() {
    static registry r;
    return r;
}

// The backend KELVARIS_HARAKA asks for ("auto", unset or empty: the best),
// if the CPU has it. Any other value is reported on standard error, once,
// when the library is loaded, and the best backend is used.
backend initial_backend() {
    const backend best = best_backend();
    const char *want = std::getenv("KELVARIS_HARAKA");
    if (want == nullptr || *want == '\0' || std::strcmp(want, "auto") == 0) {
        return best;
    }
    for (backend b : all_backends) {
        if (std::strcmp(want, backend_name(b)) != 0) {
            continue;
        }
        if (backend_supported(b)) {
            return b;
        }
        std::fprintf(stderr,
                     "kelvaris: KELVARIS_HARAKA=%s: this CPU or build has no %s backend; "
                     "using %s\n",
                     want, want, backend_name(best));
        return best;
    }
    std::string known;
    for (backend b : all_backends) {
        known += known.empty() ? "" : ", ";
        known += backend_name(b);
    }
    std::fprintf(stderr, "kelvaris: KELVARIS_HARAKA=%s is not a backend (auto, %s); using %s\n",
                 want, known.c_str(), backend_name(best));
    return best;
}

// Chosen once, when the library is loaded (or at its first use, if that
// comes first, from another library's initialisation); only the test hook
// use_backend changes it.
std::atomic<backend> &active() {
    static std::atomic<backend> a{initial_backend()};
    return a;
}
[[maybe_unused]] const bool chosen_at_load = (active(), true);

void to_bitsliced(portable_keys &k, const round_constants &rc, bool with_secret) {
    for (std::size_t e = 0; e < 10; ++e) {
        // Each round key packs four consecutive 16-byte constants, so the span runs on into the
        // next rows: e = 2 reads rows 8 to 11, and e = 9 ends at row 39. The 256-bit tables pack
        // two, so there e = 9 reads rows 18 and 19.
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
            // The wipe comes before the release and uses explicit_bzero, which the compiler may
            // not drop as a dead store the way it could a memset.
            explicit_bzero(static_cast<void *>(ctx), sizeof *ctx);
            ::operator delete(ctx, std::align_val_t{alignof(context)});
        }
    }
};
thread_local thread_slot t_slot;

}  // namespace

std::uint32_t cpu_features() {
    static const std::uint32_t f = detect();
    return f;
}

const char *cpu_feature_names() {
    static const std::string s = [] {
        std::string out;
        for (const feature_name &n : feature_names) {
            if ((cpu_features() & n.bit) != 0) {
                out += out.empty() ? "" : " ";
                out += n.name;
            }
        }
        return out.empty() ? std::string("none") : out;
    }();
    return s.c_str();
}

const backend_ops *backend_entry(std::uint8_t id) {
    return id < BACKENDS ? the_registry().entry[id].load(std::memory_order_relaxed) : nullptr;
}

backend active_backend() { return active().load(std::memory_order_relaxed); }

bool backend_supported(backend b) { return backend_entry(static_cast<std::uint8_t>(b)) != nullptr; }

bool backend_of_id(std::uint8_t id, backend &out) {
    if (backend_entry(id) == nullptr) {
        return false;
    }
    out = static_cast<backend>(id);
    return true;
}

backend best_for(std::uint32_t features) {
    // The last of each processor's list is the fastest.
    std::uint8_t best = 0;
    for (const backend_ops *e : built) {
        if (runs_on(*e, features)) {
            best = std::max(best, e->id);
        }
    }
    return static_cast<backend>(best);
}

backend best_backend() { return best_for(cpu_features()); }

const char *backend_name(backend b) {
    const auto i = static_cast<std::size_t>(b);
    return i < BACKENDS ? names[i] : "?";
}

bool use_backend(backend b) {
    if (!backend_supported(b)) {
        return false;
    }
    active().store(b, std::memory_order_relaxed);
    derive_keys(thread_context(), b);
    return true;
}

namespace portable {

bool batch_uses_avx2() {
#if KELVARIS_X86_BACKENDS
    return backend_entry(0) == &portable_avx2_backend;
#else
    return false;
#endif
}

bool batch_use_avx2(bool on) {
#if KELVARIS_X86_BACKENDS
    if (on && !runs(portable_avx2_backend)) {
        return false;
    }
    the_registry().entry[0].store(on ? &portable_avx2_backend : &portable_backend,
                                  std::memory_order_relaxed);
    return true;
#else
    return !on;
#endif
}

void to_bitsliced_keys(portable_keys &k, const round_constants &rc, bool with_secret) {
    to_bitsliced(k, rc, with_secret);
}

}  // namespace portable

void widen_constants(round_constants &rc, backend b, bool with_secret) {
    const backend_ops *e = backend_entry(static_cast<std::uint8_t>(b));
    widen_constants(rc, e != nullptr && e->wide4, with_secret);
}

void widen_constants(round_constants &rc, bool wide4, bool with_secret) {
    for (std::size_t e = 0; e < 10; ++e) {
        for (std::size_t half = 0; half < 2; ++half) {
            std::memcpy(rc.rc256x2[e] + 32 * half, rc.rc256[2 * e], 32);
            if (with_secret) {
                std::memcpy(rc.rc256_skx2[e] + 32 * half, rc.rc256_sk[2 * e], 32);
            }
        }
    }
    if (wide4) {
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

void derive_hardware(context &c, bool with_secret) {
    widen_constants(c.rc, c.ops->wide4, with_secret);
}

void derive_keys(context &ctx, backend b, bool with_secret) {
    ctx.be = b;
    ctx.ops = backend_entry(static_cast<std::uint8_t>(b));
    ctx.ops->derive(ctx, with_secret);
}

// Clears the secret-seed constants in their byte form and in the forms derived from them. The
// public constants stay, so hash512 and hash256 still work on the context afterwards, while
// hash256_sk and prf_many need it seeded again.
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
    // The backend is read once here, so a later use_backend does not alter an operation already
    // under way.
    seed_context(*this, pub_seed, sk_seed, 16, active_backend());
}

operation_context::~operation_context() { wipe_secret(*this); }

context &thread_context() {
    // The slot is thread-local, so this check and the creation below need no lock. A new context
    // takes the backend active at that moment.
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

// The contexts are built together on the first call and shared read-only after that. For a backend
// the CPU lacks, derive_keys is skipped and its entry has no derived tables, so check
// backend_supported before hashing with it.
const context &default_context(backend b) {
    struct defaults {
        context ctx[std::size(all_backends)];
        defaults() {
            for (backend x : all_backends) {
                // Indexing by the enumerator's value needs the backends to be numbered from 0
                // without gaps, matching the size of all_backends.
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
    // Starts from the byte constants rather than ctx.pt, which derive_keys fills just for the
    // portable backend, so this works for a context of any backend.
    to_bitsliced(k, ctx.rc, true);
    return {k.rc512, k.rc256, k.rc256_sk};
}

// The reverse of tables_of: the tables are turned back into byte constants, then derive_keys
// rebuilds what backend b needs. The conversions work on local copies, leaving t unchanged.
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

}  // namespace kelvaris::haraka
