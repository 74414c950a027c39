// The deterministic random byte generator (CTR_DRBG over AES-256 without
// derivation function, reseeding or additional input) and the seed expander.
//
// Both reach AES-256 only through AES256_ECB, which encrypts one block under a
// cipher context of its own: no key schedule outlives a call.
#include "common/rng.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/fork_detect.h"
#include "common/rng_internal.h"

extern "C" {
drbg_state DRBG_ctx = {};
}

namespace {

// Guards DRBG_ctx and the two records below: every request of randombytes
// and every instantiation runs whole under it, so each request draws one
// contiguous piece of the stream. The lock is taken around fork(), so a child
// never inherits it held by a thread that does not exist there.
pthread_mutex_t g_drbg_lock = PTHREAD_MUTEX_INITIALIZER;

// Whether the generator seeded itself from the operating system (it was
// never given a seed by randombytes_init). A self-seeded stream belongs to
// the process that seeded it (fork_detect's owner): a child made by fork()
// or clone() would otherwise go on with its parent's stream and hand out the
// parent's next key seeds and signing randomness. So a process that is not
// the owner (a page the kernel wiped in it, its process id, or the fork
// handler below tells) seeds anew before it draws. A stream from
// randombytes_init is kept across fork(), deterministic as documented.
bool g_self_seeded = false;

void drbg_lock() noexcept { pthread_mutex_lock(&g_drbg_lock); }
void drbg_unlock() noexcept { pthread_mutex_unlock(&g_drbg_lock); }
// In the child, the lock taken before fork() is released, and the stream is
// marked as another process's: the process id alone could be a reused one.
void drbg_unlock_in_child() noexcept {
    kelvaris::fork_detect::forget_owner();
    drbg_unlock();
}

[[maybe_unused]] const int g_fork_handlers =
    pthread_atfork(drbg_lock, drbg_unlock, drbg_unlock_in_child);

class drbg_guard {
public:
    drbg_guard() noexcept { drbg_lock(); }
    ~drbg_guard() { drbg_unlock(); }
    drbg_guard(const drbg_guard&) = delete;
    drbg_guard& operator=(const drbg_guard&) = delete;
};

}  // namespace

namespace {

using kelvaris::kat::BLOCK_LEN;
using kelvaris::kat::ctr_fill;
using kelvaris::kat::increment_be;

constexpr std::size_t KEY_LEN = 32;
constexpr std::size_t SEED_LEN = KEY_LEN + BLOCK_LEN;  // SP 800-90A seedlen for AES-256
constexpr unsigned long long SEEDEXPANDER_MAX_LEN = 0xFFFFFFFFull;

struct cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free>;

// A block function for ctr_fill that encrypts under `key`. The key
// schedule is made once, for all the blocks of one fill, and cleansed by
// OpenSSL when the context is freed.
class aes256_under {
public:
    explicit aes256_under(const unsigned char* key) : ctx_(EVP_CIPHER_CTX_new()) {
        if (!ctx_ || EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_ecb(), nullptr, key, nullptr) != 1)
            handleErrors();
    }
    void operator()(const unsigned char* in, unsigned char* out) const {
        int produced = 0;
        if (EVP_EncryptUpdate(ctx_.get(), out, &produced, in, static_cast<int>(BLOCK_LEN)) != 1)
            handleErrors();
    }

private:
    cipher_ctx ctx_;
};

// Fills `out` from the kernel's entropy pool. A generator that cannot be seeded
// must not produce bytes at all, so failure ends the process.
void os_entropy(std::span<unsigned char> out) {
    while (!out.empty()) {
        const ssize_t got = getrandom(out.data(), out.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::perror("randombytes: getrandom");
            std::abort();
        }
        out = out.subspan(static_cast<std::size_t>(got));
    }
}

// reseed_counter 0 marks a generator that was never instantiated, so the
// count steps over 0 when it wraps after 2^32 requests.
void advance_reseed_counter() noexcept {
    unsigned next = static_cast<unsigned>(DRBG_ctx.reseed_counter) + 1u;
    if (next == 0) next = 1;
    DRBG_ctx.reseed_counter = static_cast<int>(next);
}

}  // namespace

extern "C" {

void handleErrors(void) {
    ERR_print_errors_fp(stderr);
    std::abort();
}

void AES256_ECB(const unsigned char* key, const unsigned char* ctr, unsigned char* buffer) {
    const cipher_ctx ctx{EVP_CIPHER_CTX_new()};
    if (!ctx) handleErrors();
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key, nullptr) != 1)
        handleErrors();
    int produced = 0;  // always one block; ECB with no finishing call
    if (EVP_EncryptUpdate(ctx.get(), buffer, &produced, ctr, static_cast<int>(BLOCK_LEN)) != 1)
        handleErrors();
}

void AES256_CTR_DRBG_Update(const unsigned char* provided_data, unsigned char* key,
                            unsigned char* v) {
    // Three counter blocks under the old key; the key changes only afterwards.
    std::array<unsigned char, SEED_LEN> temp;
    ctr_fill(temp, std::span<unsigned char, BLOCK_LEN>(v, BLOCK_LEN), aes256_under(key));
    if (provided_data != nullptr) {
        for (std::size_t i = 0; i < SEED_LEN; ++i) temp[i] ^= provided_data[i];
    }
    std::memcpy(key, temp.data(), KEY_LEN);
    std::memcpy(v, temp.data() + KEY_LEN, BLOCK_LEN);
    OPENSSL_cleanse(temp.data(), temp.size());
}

namespace {

// Instantiation; the caller holds the lock.
void instantiate(const unsigned char* entropy_input, const unsigned char* personalization_string) {
    std::array<unsigned char, SEED_LEN> seed_material;
    std::memcpy(seed_material.data(), entropy_input, SEED_LEN);
    if (personalization_string != nullptr) {
        for (std::size_t i = 0; i < SEED_LEN; ++i) seed_material[i] ^= personalization_string[i];
    }
    std::memset(DRBG_ctx.key, 0, sizeof DRBG_ctx.key);
    std::memset(DRBG_ctx.v, 0, sizeof DRBG_ctx.v);
    AES256_CTR_DRBG_Update(seed_material.data(), DRBG_ctx.key, DRBG_ctx.v);
    DRBG_ctx.reseed_counter = 1;
    OPENSSL_cleanse(seed_material.data(), seed_material.size());
}

}  // namespace

void randombytes_init(const unsigned char* entropy_input,
                      const unsigned char* personalization_string, int security_strength) {
    (void)security_strength;  // the construction has one strength, 256 bits
    const drbg_guard guard;
    instantiate(entropy_input, personalization_string);
    g_self_seeded = false;
}

int randombytes(unsigned char* x, unsigned long long xlen) {
    const drbg_guard guard;
    // Never instantiated (the all-zero state would give every process the
    // same bytes), or seeded from the kernel in another process than this
    // one: seed from the kernel first.
    const bool never_seeded = DRBG_ctx.reseed_counter == 0;
    if (never_seeded || (g_self_seeded && kelvaris::fork_detect::not_owner())) {
        std::array<unsigned char, SEED_LEN> entropy;
        os_entropy(entropy);
        instantiate(entropy.data(), nullptr);
        OPENSSL_cleanse(entropy.data(), entropy.size());
        g_self_seeded = true;
        kelvaris::fork_detect::take_ownership();
    }
    ctr_fill(std::span<unsigned char>(x, static_cast<std::size_t>(xlen)),
             std::span<unsigned char, BLOCK_LEN>(DRBG_ctx.v), aes256_under(DRBG_ctx.key));
    AES256_CTR_DRBG_Update(nullptr, DRBG_ctx.key, DRBG_ctx.v);
    advance_reseed_counter();
    return 0;
}

int seedexpander_init(seedexpander_state* ctx, const unsigned char* seed,
                      const unsigned char* diversifier, unsigned long long maxlen) {
    if (maxlen > SEEDEXPANDER_MAX_LEN) return SEEDEXPANDER_LIMIT_TOO_LARGE;

    ctx->bytes_left = maxlen;
    std::memcpy(ctx->cipher_key, seed, sizeof ctx->cipher_key);
    // counter_block = diversifier (8) | maxlen, big-endian (4) | block counter (4)
    std::memcpy(ctx->counter_block, diversifier, 8);
    for (int i = 0; i < 4; ++i)
        ctx->counter_block[8 + i] = static_cast<unsigned char>(maxlen >> (24 - 8 * i));
    std::memset(ctx->counter_block + 12, 0, 4);
    ctx->out_used = static_cast<int>(BLOCK_LEN);
    std::memset(ctx->out_block, 0, sizeof ctx->out_block);
    return SEEDEXPANDER_OK;
}

int seedexpander(seedexpander_state* ctx, unsigned char* x, unsigned long long xlen) {
    if (x == nullptr) return SEEDEXPANDER_NULL_OUTPUT;
    if (xlen >= ctx->bytes_left) return SEEDEXPANDER_REQUEST_TOO_LONG;
    ctx->bytes_left -= xlen;

    const std::span<unsigned char> block_counter = std::span(ctx->counter_block).subspan<12, 4>();
    std::span<unsigned char> out(x, static_cast<std::size_t>(xlen));
    while (!out.empty()) {
        const auto used = static_cast<std::size_t>(ctx->out_used);
        const std::size_t n = std::min(out.size(), BLOCK_LEN - used);
        std::copy_n(ctx->out_block + used, n, out.begin());
        ctx->out_used += static_cast<int>(n);
        out = out.subspan(n);
        if (out.empty()) break;
        // The next block is made only once a request needs it.
        AES256_ECB(ctx->cipher_key, ctx->counter_block, ctx->out_block);
        ctx->out_used = 0;
        increment_be(block_counter);
    }
    return SEEDEXPANDER_OK;
}

}  // extern "C"
