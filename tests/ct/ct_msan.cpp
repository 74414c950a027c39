// Constant-time check of key generation, signing and the building blocks
// that take secrets, under MemorySanitizer, on one Haraka backend
// (tests/ct/msan.cmake builds it and runs it once per backend).
//
//   ct_msan BACKEND                 the check
//   ct_msan BACKEND --canary KIND   a planted leak instead, which must be
//                                   reported (KIND: secret-branch,
//                                   secret-index, hash-branch), or
//                                   wrong-backend: another backend serves
//                                   the hashes, which must be reported
//
// Each check also says which backend's code computed its hashes, from the
// AES instructions that ran (counted by hash/ct_msan.h: a hardware backend
// runs AES rounds on its own register width, the portable backend none),
// and fails when that is not the backend asked for: a dispatch that ran
// another backend would otherwise pass, unchecked.
//
// Secret bytes are marked uninitialised: the secret seed and message PRF key,
// the random bytes of a signature, and the key seeds and signing randomness
// that randombytes (defined here) hands out. MemorySanitizer then reports,
// and ends the run on, any branch or memory address that depends on them.
// The library unmarks only what a signature publishes (declassify in
// sign.cpp). A check that saw nothing would pass too, so the driver also
// asserts that the marks reach the end: every bit of every secret-derived
// output (the signature but R, keys, hash outputs) is still marked before it
// is unmarked and compared with the bytes an unmarked run gives.
//
// Exit status: 0 checked, 1 failed (MemorySanitizer's reports too, see
// __msan_default_options), 3 skipped: the CPU lacks the backend.
#include <sanitizer/msan_interface.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/params.h"
#include "components/address.h"
#include "components/fors.h"
#include "components/utils.h"
#include "components/wots.h"
#include "hash/haraka.h"
#include "hash/ct_msan.h"
#include "hash/haraka_backend.h"
#include "hash/haraka_context.h"
#include "hash/hash_haraka.h"
#include "hash/hash_internal.h"
#include "hash/thash.h"
#include "sign/api.h"
#include "sign/sign_internal.h"

extern "C" const char *__msan_default_options() { return "exitcode=1:halt_on_error=1"; }

namespace {

namespace hk = kelvaris::haraka;
using namespace kelvaris::params;

template <std::size_t N>
using bytes = std::array<std::uint8_t, N>;

constexpr int SKIPPED = 3;

const char *g_backend = "?";
hk::backend g_forced = hk::backend::portable;
int g_checks = 0;

void mark(const void *p, std::size_t n) { __msan_poison(p, n); }
void unmark(const void *p, std::size_t n) { __msan_unpoison(p, n); }
template <std::size_t N>
void mark(const bytes<N> &b) {
    mark(b.data(), N);
}

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "msan %s: FAILED: %s\n", g_backend, what.c_str());
    std::exit(1);
}

// The bits of the n bytes at p that are not marked: each bit is moved alone
// into a byte of its own, whose mark is then read.
std::size_t unmarked_bits(const std::uint8_t *p, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (unsigned k = 0; k < 8; ++k) {
            volatile std::uint8_t bit = static_cast<std::uint8_t>((p[i] >> k) & 1u);
            count += __msan_test_shadow(const_cast<const std::uint8_t *>(&bit), 1) < 0 ? 1 : 0;
        }
    }
    return count;
}

bool none_marked(const void *p, std::size_t n) { return __msan_test_shadow(p, n) < 0; }

// Every bit of the n bytes at p must be marked: they derive from secrets.
void expect_marked(const std::uint8_t *p, std::size_t n, const std::string &what) {
    const std::size_t lost = unmarked_bits(p, n);
    if (lost != 0) {
        fail(what + ": " + std::to_string(lost) + " of " + std::to_string(8 * n) +
             " secret-derived bits lost their mark");
    }
}
void expect_unmarked(const void *p, std::size_t n, const std::string &what) {
    if (!none_marked(p, n)) {
        fail(what + ": marked, but it is published");
    }
}

// The AES round instructions run since the last call, by register width.
struct rounds_run {
    unsigned long long w128 = 0;
    unsigned long long w256 = 0;
    unsigned long long w512 = 0;
};

rounds_run take_rounds() {
    namespace cm = kelvaris::ct_msan;
    return {cm::aes_rounds_128.exchange(0), cm::aes_rounds_256.exchange(0),
            cm::aes_rounds_512.exchange(0)};
}

// The backend whose code computed the hashes, from the AES instructions that
// ran: each hardware backend's widest are its own (vaes512 on 512-bit
// registers, vaes on 256-bit, aesni on 128-bit only; the two VAES backends
// run some single blocks on 128-bit registers too); the portable backend
// runs none. Rounds of two VAES widths at once mean two backends served.
hk::backend served_by(const rounds_run &r, bool &mixed) {
    mixed = r.w512 != 0 && r.w256 != 0;
    if (r.w512 != 0) return hk::backend::vaes512;
    if (r.w256 != 0) return hk::backend::vaes;
    if (r.w128 != 0) return hk::backend::aesni;
    return hk::backend::portable;
}

// A check passed: no report, and the backend asked for computed its hashes.
void passed(const std::string &what) {
    const rounds_run r = take_rounds();
    bool mixed = false;
    const hk::backend served = served_by(r, mixed);
    const std::string rounds = std::to_string(r.w128) + " / " + std::to_string(r.w256) + " / " +
                               std::to_string(r.w512) +
                               " AES round instructions on 128 / 256 / 512-bit registers";
    if (served != g_forced || mixed) {
        fail(what + ": not served by " + g_backend + " but by " +
             (mixed ? std::string("vaes512 and vaes") : hk::backend_name(served)) + " (" + rounds +
             ")");
    }
    ++g_checks;
    std::printf("msan %s: %s: no report, marks kept; served by %s (%s)\n", g_backend,
                what.c_str(), hk::backend_name(served), rounds.c_str());
    std::fflush(stdout);
}

template <std::size_t N>
bytes<N> pattern(std::uint8_t salt) {
    bytes<N> b{};
    for (std::size_t i = 0; i < N; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + salt);
    return b;
}

// What randombytes hands out next: the bytes of `g_random`, marked.
bytes<CRYPTO_SEEDBYTES> g_random{};

}  // namespace

// The generator of this build: OpenSSL, under which the library's generator
// runs, is not built with MemorySanitizer; this one hands out fixed bytes,
// marked secret, so that the functions that draw from the generator are
// checked too.
extern "C" int randombytes(unsigned char *x, unsigned long long xlen) {
    if (xlen > g_random.size()) fail("randombytes: request too long");
    std::memcpy(x, g_random.data(), static_cast<std::size_t>(xlen));
    mark(x, static_cast<std::size_t>(xlen));
    return 0;
}

namespace {

const bytes<CRYPTO_SEEDBYTES> SEED = pattern<CRYPTO_SEEDBYTES>(1);
const bytes<16> OPTRAND = pattern<16>(2);
const bytes<45> MESSAGE = pattern<45>(3);

// Keys and a signature made on the portable backend with nothing marked: the
// bytes every marked run must give.
struct reference {
    bytes<CRYPTO_PUBLICKEYBYTES> pk{};
    bytes<CRYPTO_SECRETKEYBYTES> sk{};
    bytes<CRYPTO_BYTES> sig{};
};

reference make_reference() {
    reference r;
    hk::use_backend(hk::backend::portable);
    crypto_sign_seed_keypair(r.pk.data(), r.sk.data(), SEED.data());
    unsigned long long len = 0;
    if (kelvaris_sign_signature_with_randomness(r.sig.data(), &len, MESSAGE.data(),
                                                MESSAGE.size(), r.sk.data(),
                                                OPTRAND.data()) != 0) {
        fail("the unmarked reference signature was refused");
    }
    return r;
}

// The secret key as a signer holds it: seed and PRF key secret, the public
// seed and root public.
bytes<CRYPTO_SECRETKEYBYTES> marked_secret_key(const reference &ref) {
    bytes<CRYPTO_SECRETKEYBYTES> sk = ref.sk;
    mark(sk.data(), 32);
    return sk;
}

// A signing call's result: the status and length are published, R is
// published, every other signature byte must still be marked; unmarked, it
// must be the reference signature and verify.
void expect_signature(const std::uint8_t *sig, int status, unsigned long long len,
                      const reference &ref, const std::string &what) {
    expect_unmarked(&status, sizeof status, what + ": status");
    expect_unmarked(&len, sizeof len, what + ": length");
    if (status != 0 || len != CRYPTO_BYTES) fail(what + ": refused");
    expect_unmarked(sig, 16, what + ": R");
    expect_marked(sig + 16, CRYPTO_BYTES - 16, what + ": signature after R");
    unmark(sig, CRYPTO_BYTES);
    if (std::memcmp(sig, ref.sig.data(), CRYPTO_BYTES) != 0) fail(what + ": not the reference");
    if (crypto_sign_verify(sig, CRYPTO_BYTES, MESSAGE.data(), MESSAGE.size(), ref.pk.data()) != 0)
        fail(what + ": does not verify");
}

void check_key_generation(const reference &ref) {
    bytes<CRYPTO_SEEDBYTES> seed = SEED;
    mark(seed.data(), 32);  // secret seed and PRF key; the public seed is public
    bytes<CRYPTO_PUBLICKEYBYTES> pk{};
    bytes<CRYPTO_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    expect_marked(sk.data(), 32, "crypto_sign_seed_keypair: secret seed and PRF key");
    expect_marked(sk.data() + 48, 16, "crypto_sign_seed_keypair: root in the secret key");
    expect_marked(pk.data() + 16, 16, "crypto_sign_seed_keypair: root in the public key");
    expect_unmarked(pk.data(), 16, "crypto_sign_seed_keypair: public seed");
    unmark(pk.data(), pk.size());
    unmark(sk.data(), sk.size());
    if (pk != ref.pk || sk != ref.sk) fail("crypto_sign_seed_keypair: not the reference keys");
    passed("crypto_sign_seed_keypair");

    // The whole seed drawn from the generator, and so marked.
    g_random = SEED;
    crypto_sign_keypair(pk.data(), sk.data());
    expect_marked(pk.data(), pk.size(), "crypto_sign_keypair: public key");
    expect_marked(sk.data(), sk.size(), "crypto_sign_keypair: secret key");
    unmark(pk.data(), pk.size());
    unmark(sk.data(), sk.size());
    if (pk != ref.pk || sk != ref.sk) fail("crypto_sign_keypair: not the reference keys");
    passed("crypto_sign_keypair");
}

void check_signing(const reference &ref) {
    const bytes<CRYPTO_SECRETKEYBYTES> sk = marked_secret_key(ref);
    bytes<16> optrand = OPTRAND;
    mark(optrand);
    bytes<CRYPTO_BYTES> sig{};
    unsigned long long len = 0;

    int status = kelvaris_sign_signature_with_randomness(sig.data(), &len, MESSAGE.data(),
                                                         MESSAGE.size(), sk.data(),
                                                         optrand.data());
    expect_signature(sig.data(), status, len, ref, "kelvaris_sign_signature_with_randomness");
    passed("kelvaris_sign_signature_with_randomness");

    g_random = {};
    std::memcpy(g_random.data(), OPTRAND.data(), OPTRAND.size());
    status = crypto_sign_signature(sig.data(), &len, MESSAGE.data(), MESSAGE.size(), sk.data());
    expect_signature(sig.data(), status, len, ref, "crypto_sign_signature");
    passed("crypto_sign_signature");

    bytes<CRYPTO_BYTES + MESSAGE.size()> sm{};
    status = crypto_sign(sm.data(), &len, MESSAGE.data(), MESSAGE.size(), sk.data());
    expect_unmarked(sm.data() + CRYPTO_BYTES, MESSAGE.size(), "crypto_sign: the message");
    expect_signature(sm.data(), status, len - MESSAGE.size(), ref, "crypto_sign");
    passed("crypto_sign");

    // The parallel signer, its jobs on plain threads in whatever order they
    // run (ct_msan_pool.cpp).
    for (const unsigned threads : {2u, 4u}) {
        sig = {};
        status = kelvaris_sign_signature_parallel(sig.data(), &len, MESSAGE.data(),
                                                  MESSAGE.size(), sk.data(), optrand.data(),
                                                  threads);
        const std::string what =
            "kelvaris_sign_signature_parallel on " + std::to_string(threads) + " threads";
        expect_signature(sig.data(), status, len, ref, what);
        passed(what);
    }
}

// The exported building blocks that take secrets, on the calling thread's
// context seeded with a marked secret seed, and the batched hashes beneath
// them: every output must stay marked in full.
void check_building_blocks() {
    const bytes<16> pub_seed = pattern<16>(4);
    bytes<16> sk_seed = pattern<16>(5);
    mark(sk_seed);
    initialize_hash_function(pub_seed.data(), sk_seed.data());

    hash_address addr{};
    set_layer_addr(&addr, 3);
    set_tree_addr(&addr, 0x1234);
    set_keypair_addr(&addr, 5);

    bytes<16> out{};
    prf_addr(out.data(), sk_seed.data(), addr.bytes);
    expect_marked(out.data(), 16, "prf_addr");

    bytes<16> sk_prf = pattern<16>(6);
    bytes<16> optrand = pattern<16>(7);
    mark(sk_prf);
    mark(optrand);
    for (const std::size_t mlen : {std::size_t{0}, std::size_t{1}, std::size_t{45}}) {
        gen_message_random(out.data(), sk_prf.data(), optrand.data(), MESSAGE.data(), mlen);
        expect_marked(out.data(), 16, "gen_message_random of " + std::to_string(mlen) + " bytes");
    }

    bytes<WOTS_SIG_LEN> wots{};
    wots_gen_pk(wots.data(), sk_seed.data(), pub_seed.data(), &addr);
    expect_marked(wots.data(), wots.size(), "wots_gen_pk");
    wots_sign(wots.data(), MESSAGE.data(), sk_seed.data(), pub_seed.data(), &addr);
    expect_marked(wots.data(), wots.size(), "wots_sign");

    bytes<FORS_SIG_LEN> fors{};
    bytes<16> fors_pk{};
    fors_sign(fors.data(), fors_pk.data(), MESSAGE.data(), sk_seed.data(), pub_seed.data(), &addr);
    expect_marked(fors.data(), fors.size(), "fors_sign: signature");
    expect_marked(fors_pk.data(), 16, "fors_sign: public key");

    bytes<16> root{};
    bytes<3 * 16> path{};
    hash_address tree_addr{};
    set_type(&tree_addr, ADDRESS_TREE);
    set_layer_addr(&tree_addr, 2);
    treehash(root.data(), path.data(), sk_seed.data(), pub_seed.data(), 5, 0, 3,
             kelvaris::sign::wots_gen_leaf, &tree_addr);
    expect_marked(root.data(), 16, "treehash of WOTS+ leaves: root");
    expect_marked(path.data(), path.size(), "treehash of WOTS+ leaves: path");
    passed("prf_addr, gen_message_random, wots_gen_pk, wots_sign, fors_sign, treehash");

    // Hashes of secret values under public constants.
    bytes<35 * 16> value = pattern<35 * 16>(8);
    mark(value);
    for (const std::uint32_t blocks : {1u, 2u, 3u, 35u}) {
        thash(out.data(), value.data(), blocks, pub_seed.data(), addr.bytes);
        expect_marked(out.data(), 16, "thash of " + std::to_string(blocks) + " blocks");
    }
    bytes<64> in64 = pattern<64>(9);
    bytes<32> in32 = pattern<32>(10);
    mark(in64);
    mark(in32);
    bytes<64> out64{};
    bytes<32> out32{};
    haraka512_perm(out64.data(), in64.data());
    expect_marked(out64.data(), 64, "haraka512_perm");
    haraka512(out32.data(), in64.data());
    expect_marked(out32.data(), 32, "haraka512");
    haraka256(out32.data(), in32.data());
    expect_marked(out32.data(), 32, "haraka256");
    const bytes<32> public32 = pattern<32>(16);
    haraka256_sk(out32.data(), public32.data());  // secret constants, public input
    expect_marked(out32.data(), 32, "haraka256_sk");
    bytes<100> stream{};
    for (const std::size_t inlen : {std::size_t{1}, std::size_t{32}, std::size_t{45}}) {
        haraka_S(stream.data(), stream.size(), value.data(), inlen);
        expect_marked(stream.data(), stream.size(),
                      "haraka_S of " + std::to_string(inlen) + " bytes");
    }
    passed("thash, haraka512_perm, haraka512, haraka256, haraka256_sk, haraka_S");

    // The batches, with a single secret byte in each input: the mark must
    // reach every output byte.
    const hk::context &ctx = hk::thread_context();
    constexpr std::size_t JOBS = 19;
    std::array<hash_address, JOBS> addrs{};
    bytes<JOBS * 16> values = pattern<JOBS * 16>(11);
    std::array<hk::thash1_job, JOBS> thash_jobs;
    std::array<hk::prf_job, JOBS> prf_jobs;
    std::array<hk::chain_job, JOBS> chains;
    for (std::size_t i = 0; i < JOBS; ++i) {
        addrs[i] = addr;
        set_chain_addr(&addrs[i], static_cast<std::uint32_t>(i));
        mark(values.data() + 16 * i + i % 16, 1);
        thash_jobs[i] = {values.data() + 16 * i, values.data() + 16 * i, addrs[i].bytes};
        prf_jobs[i] = {values.data() + 16 * i, addrs[i].bytes};
    }
    hk::thash1_many(ctx, thash_jobs);
    expect_marked(values.data(), values.size(), "thash1_many");
    unmark(values.data(), values.size());
    hk::prf_many(ctx, prf_jobs);
    expect_marked(values.data(), values.size(), "prf_many");
    unmark(values.data(), values.size());
    for (std::size_t i = 0; i < JOBS; ++i) {
        mark(values.data() + 16 * i + (i * 5) % 16, 1);
        chains[i] = {values.data() + 16 * i, addrs[i].bytes,
                     static_cast<std::uint8_t>(i % 5), static_cast<std::uint8_t>(15 - i % 3), 0,
                     nullptr};
    }
    hk::chains_many(ctx, chains, false);
    expect_marked(values.data(), values.size(), "chains_many from given values");
    unmark(values.data(), values.size());
    for (std::size_t i = 0; i < JOBS; ++i) {
        chains[i] = {values.data() + 16 * i, addrs[i].bytes, 0, 15, 0, nullptr};
    }
    hk::chains_many(ctx, chains, true);
    expect_marked(values.data(), values.size(), "chains_many from secret values");
    bytes<21 * 64> states = pattern<21 * 64>(12);
    for (std::size_t i = 0; i < 21; ++i) mark(states.data() + 64 * i + (i * 3) % 64, 1);
    hk::perm512_many(ctx, states.data(), 21);
    expect_marked(states.data(), states.size(), "perm512_many");
    bytes<JOBS * 2 * 16> pairs = pattern<JOBS * 2 * 16>(13);
    std::array<kelvaris::hash::thash_job, JOBS> node_jobs;
    for (std::size_t i = 0; i < JOBS; ++i) {
        mark(pairs.data() + 32 * i + (i * 7) % 32, 1);
        node_jobs[i] = {values.data() + 16 * i, pairs.data() + 32 * i, addrs[i].bytes};
    }
    unmark(values.data(), values.size());
    kelvaris::hash::thash_many(ctx, node_jobs, 2);
    expect_marked(values.data(), values.size(), "thash_many of 2 blocks");
    passed("thash1_many, prf_many, chains_many, perm512_many, thash_many");
}

// The planted leaks. Each prints its name just before the leak itself, so
// that a report after that line is the canary's.
[[noreturn]] void run_canary(std::string_view kind) {
    static volatile std::uint8_t table[256];
    bytes<16> secret = pattern<16>(14);
    const auto planted = [&] {
        std::printf("canary %s: planted\n", std::string(kind).c_str());
        std::fflush(stdout);
    };
    if (kind == "secret-branch") {
        mark(secret);
        planted();
        if ((secret[3] & 1) != 0) std::puts("odd");
    } else if (kind == "secret-index") {
        mark(secret);
        planted();
        table[0] = table[secret[3]];
    } else if (kind == "hash-branch") {
        // One secret byte in, through the backend's Haraka, one byte of
        // the hash out: the branch on that byte must be reported.
        const bytes<16> pub_seed = pattern<16>(15);
        initialize_hash_function(pub_seed.data(), nullptr);
        hash_address addr{};
        mark(secret.data() + 15, 1);
        bytes<16> out{};
        thash(out.data(), secret.data(), 1, pub_seed.data(), addr.bytes);
        planted();
        if ((out[0] & 1) != 0) std::puts("odd");
    } else {
        fail("no canary " + std::string(kind));
    }
    std::printf("canary %s: not reported\n", std::string(kind).c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 && !(argc == 4 && std::string_view(argv[2]) == "--canary")) {
        std::fprintf(stderr, "usage: ct_msan BACKEND [--canary KIND]\n");
        return 1;
    }
    g_backend = argv[1];
    hk::backend b{};
    bool known = false;
    for (const hk::backend x : hk::all_backends) {
        if (g_backend == std::string_view(hk::backend_name(x))) {
            b = x;
            known = true;
        }
    }
    if (!known) fail("no such backend");
    if (!hk::backend_supported(b)) {
        std::printf("skipped: the %s backend: this CPU lacks it, so it is not checked here\n",
                    g_backend);
        return SKIPPED;
    }

    const reference ref = make_reference();
    g_forced = b;
    if (!hk::use_backend(b) || hk::active_backend() != b) {
        fail("the library did not take the backend asked for");
    }
    take_rounds();  // the reference's, made on the portable backend
    if (argc == 4 && std::string_view(argv[3]) == "wrong-backend") {
        // The library is switched to another backend behind the check's
        // back, as a dispatch that ignored the choice would: the first
        // check must say so.
        const hk::backend other = b != hk::backend::portable ? hk::backend::portable
                                                              : hk::best_backend();
        if (other == b) {
            std::printf("skipped: canary wrong-backend: the CPU has no backend besides %s\n",
                        g_backend);
            return SKIPPED;
        }
        hk::use_backend(other);
        std::printf("canary wrong-backend: planted (%s serves)\n", hk::backend_name(other));
        std::fflush(stdout);
        check_key_generation(ref);
        std::printf("canary wrong-backend: not reported\n");
        return 1;
    }
    if (argc == 4) run_canary(argv[3]);

    std::printf("msan %s: checking\n", g_backend);
    check_key_generation(ref);
    check_signing(ref);
    check_building_blocks();
    std::printf("msan %s: passed: %d checks, no MemorySanitizer report, every secret-derived "
                "output marked to the end\n",
                g_backend, g_checks);
    return 0;
}
