// Fuzz target: the seed expander against a model of its allowance rule.
//
// The input sets an expander up and then makes a list of requests (layout
// beside sx_request in fuzz_support.h). The model tracks the allowance: a
// null output gives SEEDEXPANDER_NULL_OUTPUT before anything else, a request
// not smaller than the allowance gives SEEDEXPANDER_REQUEST_TOO_LONG, and
// both leave the state exactly as it was and the output untouched; an
// accepted request lowers the allowance by its length. Set-up with a
// maximum length above 2^32 - 1 gives SEEDEXPANDER_LIMIT_TOO_LARGE without
// writing the state.
//
// The bytes handed out are checked twice: against the stream computed
// directly with OpenSSL (block k is AES-256 under the seed of diversifier |
// maximum length | k, all big-endian), and against one single request of
// their total length from a fresh expander, however the requests cut them.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "common/rng.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace kelvaris_fuzz;

constexpr std::uint64_t MAX_MAXLEN = 0xFFFFFFFFULL;
constexpr std::size_t MAX_REQUESTS = 64;
constexpr std::uint64_t NEAR_LIMIT_ALLOWANCE = 65536;
constexpr std::size_t REFUSED_BUFFER_LEN = 64;

struct cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// The first `len` bytes of the stream, block by block, straight from OpenSSL.
bytes model_stream(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 8> div,
                   std::uint64_t maxlen, std::size_t len) {
    std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free> ctx(EVP_CIPHER_CTX_new());
    require(
        ctx != nullptr &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, seed.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1,
        "OpenSSL AES-256 set-up failed");
    bytes out;
    std::array<std::uint8_t, 16> block{};
    std::copy(div.begin(), div.end(), block.begin());
    for (std::size_t i = 0; i < 4; ++i) {
        block[8 + i] = static_cast<std::uint8_t>(maxlen >> (24 - 8 * i));
    }
    for (std::uint32_t k = 0; out.size() < len; ++k) {
        for (std::size_t i = 0; i < 4; ++i) {
            block[12 + i] = static_cast<std::uint8_t>(k >> (24 - 8 * i));
        }
        std::array<std::uint8_t, 16> enc{};
        int n = 0;
        require(EVP_EncryptUpdate(ctx.get(), enc.data(), &n, block.data(), 16) == 1 && n == 16,
                "OpenSSL AES-256 failed");
        append(out, enc);
    }
    out.resize(len);
    return out;
}

std::uint32_t block_counter(const seedexpander_state &st) {
    std::uint32_t c = 0;
    for (std::size_t i = 12; i < 16; ++i) {
        c = (c << 8) | st.counter_block[i];
    }
    return c;
}

bool same_state(const seedexpander_state &a, const seedexpander_state &b) {
    return std::memcmp(a.out_block, b.out_block, sizeof a.out_block) == 0 &&
           a.out_used == b.out_used && a.bytes_left == b.bytes_left &&
           std::memcmp(a.cipher_key, b.cipher_key, sizeof a.cipher_key) == 0 &&
           std::memcmp(a.counter_block, b.counter_block, sizeof a.counter_block) == 0;
}

std::uint64_t maxlen_of(std::uint8_t mode, std::uint64_t bits) {
    switch (mode % 5) {
        case SX_MAX8: return bits & 0xFF;
        case SX_MAX16: return bits & 0xFFFF;
        case SX_MAX32: return bits & 0xFFFFFFFF;
        case SX_MAX64: return bits;
        default: return MAX_MAXLEN + (bits % 4);
    }
}

std::uint64_t request_length(std::uint8_t kind, std::uint16_t v, std::uint64_t allowance) {
    switch (kind & 3) {
        case SX_NEAR_LIMIT:
            if (allowance >= 1 && allowance <= NEAR_LIMIT_ALLOWANCE) {
                const std::uint64_t below = 1 + v % 4;
                return allowance > below ? allowance - below : 0;
            }
            return v % 4096;
        case SX_AT_LIMIT: return allowance + v % 4;
        case SX_HUGE: return UINT64_MAX - v % 256;
        default: return v % 4096;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    input_reader in({data, size});
    const std::uint8_t mode = in.byte();
    const std::uint64_t maxlen = maxlen_of(mode, in.little_endian(8));
    std::array<std::uint8_t, 32> seed{};
    std::array<std::uint8_t, 8> div{};
    // Bytes missing at the input's end stay zero.
    const auto seed_part = in.take(seed.size());
    std::copy(seed_part.begin(), seed_part.end(), seed.begin());
    const auto div_part = in.take(div.size());
    std::copy(div_part.begin(), div_part.end(), div.begin());

    seedexpander_state st;
    std::memset(&st, 0xA5, sizeof st);
    if (maxlen > MAX_MAXLEN) {
        seedexpander_state untouched;
        std::memset(&untouched, 0xA5, sizeof untouched);
        require(
            seedexpander_init(&st, seed.data(), div.data(), maxlen) == SEEDEXPANDER_LIMIT_TOO_LARGE,
            "seedexpander_init accepted a maximum length above 2^32 - 1");
        require(std::memcmp(&st, &untouched, sizeof st) == 0,
                "a refused seedexpander_init wrote the state");
        return 0;
    }
    require(seedexpander_init(&st, seed.data(), div.data(), maxlen) == SEEDEXPANDER_OK,
            "seedexpander_init refused a maximum length within the limit");
    require(st.bytes_left == maxlen && st.out_used == 16,
            "seedexpander_init set a wrong allowance or block position");
    require(std::equal(seed.begin(), seed.end(), st.cipher_key), "seedexpander_init: wrong key");
    const seedexpander_state initial = st;

    std::uint64_t allowance = maxlen;
    bytes drawn;
    for (std::size_t i = 0; i < MAX_REQUESTS && !in.empty(); ++i) {
        const std::uint8_t kind = in.byte();
        const auto v = static_cast<std::uint16_t>(in.little_endian(2));
        const std::uint64_t n = request_length(kind, v, allowance);
        const bool null_output = (kind & SX_NULL_OUTPUT) != 0;
        const int expected = null_output      ? SEEDEXPANDER_NULL_OUTPUT
                             : n >= allowance ? SEEDEXPANDER_REQUEST_TOO_LONG
                                              : SEEDEXPANDER_OK;
        const seedexpander_state before = st;

        if (expected != SEEDEXPANDER_OK) {
            // A refused request may hand over a buffer smaller than its
            // length: nothing at all may be written into it.
            guarded_buffer out(
                static_cast<std::size_t>(std::min<std::uint64_t>(n, REFUSED_BUFFER_LEN)), 0x3C);
            const int r = seedexpander(&st, null_output ? nullptr : out.data(), n);
            require(r == expected, "seedexpander gave a wrong status for a refused request");
            require(same_state(st, before), "a refused seedexpander request changed the state");
            require(out.guards_intact() && std::all_of(out.view().begin(), out.view().end(),
                                                       [](std::uint8_t b) { return b == 0x3C; }),
                    "a refused seedexpander request wrote its output");
            continue;
        }

        guarded_buffer out(static_cast<std::size_t>(n), 0x3C);
        const int r = seedexpander(&st, out.data(), n);
        require(r == SEEDEXPANDER_OK, "seedexpander refused a request within the allowance");
        require(out.guards_intact(), "seedexpander wrote outside its output");
        allowance -= n;
        append(drawn, out.view());

        // Where the stream stands is fixed by how much has been drawn: a
        // block is encrypted only when a request needs a byte of it.
        const std::size_t total = drawn.size();
        require(st.bytes_left == allowance, "seedexpander kept a wrong allowance");
        require(block_counter(st) == (total + 15) / 16,
                "seedexpander encrypted a wrong number of blocks");
        require(st.out_used == (total % 16 == 0 ? 16 : static_cast<int>(total % 16)),
                "seedexpander kept a wrong block position");
        require(std::memcmp(st.counter_block, initial.counter_block, 12) == 0 &&
                    std::memcmp(st.cipher_key, initial.cipher_key, 32) == 0,
                "seedexpander changed the key or the fixed part of the counter block");
    }

    require(equal(drawn, model_stream(seed, div, maxlen, drawn.size())),
            "the seed expander's bytes are not the AES-256 counter-mode stream");
    if (!drawn.empty()) {
        seedexpander_state fresh;
        require(seedexpander_init(&fresh, seed.data(), div.data(), maxlen) == SEEDEXPANDER_OK,
                "seedexpander_init failed on the second set-up");
        guarded_buffer whole(drawn.size(), 0);
        require(seedexpander(&fresh, whole.data(), drawn.size()) == SEEDEXPANDER_OK,
                "one request of everything drawn was refused");
        require(whole.guards_intact() && equal(whole.view(), drawn),
                "pieced requests differ from one request of the same total");
    }
    return 0;
}
