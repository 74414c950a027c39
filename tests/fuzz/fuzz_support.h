// Pieces shared by the fuzz targets, their replay driver and the corpus
// generator: a failure that every harness reports the same way, a cursor over
// the fuzzer's bytes, buffers that catch stray accesses, the genuine signed
// messages the signature target compares against, and the encoders of every
// target's input layout (the decoders live in the targets, beside their use).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/rng.h"
#include "sign/api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace kelvaris_fuzz {

using bytes = std::vector<std::uint8_t>;

// A broken property ends the process: libFuzzer records the input as a crash,
// and the replay driver's test fails.
[[noreturn]] inline void fail(const char *what) {
    std::fprintf(stderr, "fuzz property violated: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

inline void require(bool ok, const char *what) {
    if (!ok) {
        fail(what);
    }
}

// Takes fields from the front of the fuzzer's input; past its end every field
// reads as zero, so each input has exactly one meaning.
class input_reader {
public:
    explicit input_reader(std::span<const std::uint8_t> data) : data_(data) {}

    [[nodiscard]] bool empty() const { return at_ == data_.size(); }
    [[nodiscard]] std::size_t remaining() const { return data_.size() - at_; }

    std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }

    std::uint64_t little_endian(std::size_t width) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) {
            v |= std::uint64_t{byte()} << (8 * i);
        }
        return v;
    }

    // Up to `n` bytes: fewer when the input ends first.
    std::span<const std::uint8_t> take(std::size_t n) {
        const std::size_t k = std::min(n, remaining());
        const auto part = data_.subspan(at_, k);
        at_ += k;
        return part;
    }

    std::span<const std::uint8_t> rest() { return take(remaining()); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

// A heap copy of exactly the bytes handed over: under AddressSanitizer any
// access before or behind them is reported, also for a length of 0.
class exact_buffer {
public:
    explicit exact_buffer(std::span<const std::uint8_t> content)
        : size_(content.size()), data_(std::make_unique<std::uint8_t[]>(content.size())) {
        std::copy(content.begin(), content.end(), data_.get());
    }

    [[nodiscard]] std::uint8_t *data() { return data_.get(); }
    [[nodiscard]] const std::uint8_t *data() const { return data_.get(); }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] std::span<const std::uint8_t> view() const { return {data_.get(), size_}; }

private:
    std::size_t size_;
    std::unique_ptr<std::uint8_t[]> data_;
};

// `size` usable bytes between two bands of canary bytes, the whole block an
// exact heap allocation: a write past the usable bytes shows as a changed
// canary in any build, and under AddressSanitizer also beyond the bands.
class guarded_buffer {
public:
    static constexpr std::size_t GUARD = 64;
    static constexpr std::uint8_t CANARY = 0xA5;

    guarded_buffer(std::size_t size, std::uint8_t fill)
        : size_(size), block_(std::make_unique<std::uint8_t[]>(size + 2 * GUARD)) {
        std::fill_n(block_.get(), GUARD, CANARY);
        std::fill_n(block_.get() + GUARD, size, fill);
        std::fill_n(block_.get() + GUARD + size, GUARD, CANARY);
    }

    [[nodiscard]] std::uint8_t *data() { return block_.get() + GUARD; }
    [[nodiscard]] std::span<const std::uint8_t> view() const {
        return {block_.get() + GUARD, size_};
    }

    [[nodiscard]] bool guards_intact() const {
        const auto is_canary = [](std::uint8_t b) { return b == CANARY; };
        return std::all_of(block_.get(), block_.get() + GUARD, is_canary) &&
               std::all_of(block_.get() + GUARD + size_, block_.get() + size_ + 2 * GUARD,
                           is_canary);
    }

private:
    std::size_t size_;
    std::unique_ptr<std::uint8_t[]> block_;
};

inline bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

inline void append(bytes &out, std::span<const std::uint8_t> part) {
    out.insert(out.end(), part.begin(), part.end());
}

inline void append_le(bytes &out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

inline std::span<const std::uint8_t> text_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

// ---------------------------------------------------------------------------
// Signature target: the genuine key pair and signed messages.

// One key pair from a fixed seed, and its signatures of a few fixed messages
// from a generator instantiated with fixed entropy. Signing draws from the
// generator, so the order of the calls is part of what fixes the bytes.
struct genuine_material {
    std::array<std::uint8_t, CRYPTO_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, CRYPTO_SECRETKEYBYTES> sk{};
    std::vector<bytes> messages;
    std::vector<bytes> signed_messages;
};

inline genuine_material make_genuine_material() {
    genuine_material g;

    std::array<std::uint8_t, 48> entropy{};
    std::array<std::uint8_t, CRYPTO_SEEDBYTES> seed{};
    for (std::size_t i = 0; i < entropy.size(); ++i) {
        entropy[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    for (std::size_t i = 0; i < seed.size(); ++i) {
        seed[i] = static_cast<std::uint8_t>(0xC3 ^ (7 * i));
    }
    randombytes_init(entropy.data(), nullptr, 256);
    require(crypto_sign_seed_keypair(g.pk.data(), g.sk.data(), seed.data()) == 0,
            "crypto_sign_seed_keypair of the genuine key failed");

    g.messages.emplace_back();  // the empty message
    const auto text = text_bytes("a message signed once, for the fuzz corpus");
    g.messages.emplace_back(text.begin(), text.end());
    bytes pattern(200);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<std::uint8_t>(31 * i + 5);
    }
    g.messages.push_back(pattern);

    for (const bytes &m : g.messages) {
        bytes sm(CRYPTO_BYTES + m.size());
        unsigned long long smlen = 0;
        require(crypto_sign(sm.data(), &smlen, m.data(), m.size(), g.sk.data()) == 0,
                "crypto_sign of a genuine message failed");
        require(smlen == sm.size(), "crypto_sign gave a wrong signed-message length");
        g.signed_messages.push_back(std::move(sm));
    }
    return g;
}

// Input layout of fuzz_open_verify: one flag byte; the public key (32 bytes)
// when OV_OWN_KEY is set, else the genuine one is used; then for
// crypto_sign_open the signed message (all that is left), for
// crypto_sign_verify a 2-byte little-endian signature length, that many
// signature bytes (fewer if the input ends) and the message (the rest).
inline constexpr std::uint8_t OV_OWN_KEY = 0x01;
inline constexpr std::uint8_t OV_VERIFY = 0x02;
inline constexpr std::uint8_t OV_IN_PLACE = 0x04;  // open into the signed-message buffer

inline bytes encode_open(std::uint8_t flags, std::span<const std::uint8_t> pk,
                         std::span<const std::uint8_t> sm) {
    bytes in;
    in.reserve(1 + pk.size() + sm.size());
    in.push_back(flags);
    if (flags & OV_OWN_KEY) {
        append(in, pk);
    }
    append(in, sm);
    return in;
}

inline bytes encode_verify(std::uint8_t flags, std::span<const std::uint8_t> pk,
                           std::span<const std::uint8_t> sig, std::span<const std::uint8_t> m) {
    bytes in;
    in.reserve(3 + pk.size() + sig.size() + m.size());
    in.push_back(static_cast<std::uint8_t>(flags | OV_VERIFY));
    if (flags & OV_OWN_KEY) {
        append(in, pk);
    }
    append_le(in, sig.size(), 2);
    append(in, sig);
    append(in, m);
    return in;
}

// ---------------------------------------------------------------------------
// Parser target: a list of stream operations, then the stream.

// Input layout of fuzz_kat_parse: a byte whose value modulo 4, plus 1, is the
// number of steps; per step a kind byte (even: FindMarker, odd: ReadHex), a
// byte whose value modulo 64 is the marker's length, the marker bytes (it
// ends early at a zero byte, as C text does) and a 2-byte little-endian
// ReadHex length taken modulo 4097; all that follows is the stream.
struct parse_step {
    bool read_hex;
    std::string_view marker;
    int length;
};

inline constexpr std::size_t PARSE_MAX_STEPS = 4;
inline constexpr std::size_t PARSE_MARKER_MOD = 64;
inline constexpr int PARSE_LENGTH_MOD = 4097;

inline bytes encode_parse(std::span<const parse_step> steps, std::string_view stream) {
    bytes in;
    in.push_back(static_cast<std::uint8_t>(steps.size() - 1));
    for (const parse_step &s : steps) {
        in.push_back(s.read_hex ? 1 : 0);
        in.push_back(static_cast<std::uint8_t>(s.marker.size()));
        append(in, text_bytes(s.marker));
        append_le(in, static_cast<std::uint64_t>(s.length), 2);
    }
    append(in, text_bytes(stream));
    return in;
}

// ---------------------------------------------------------------------------
// Seed expander target: a set-up, then a list of requests.

// Input layout of fuzz_seedexpander: a byte choosing how the maximum length
// is formed from the 8 little-endian bytes that follow (modulo 5: 0 keeps
// their low 8 bits, 1 the low 16, 2 the low 32, 3 all 64, 4 gives
// 2^32 - 1 + (value mod 4), around the limit); the 32-byte seed; the 8-byte
// diversifier; then requests of 3 bytes each: a kind byte and a 2-byte
// little-endian value v. Kind bit 7 asks with a null output. Kind bits 0-1:
// 0 requests v mod 4096 bytes; 1 requests the remaining allowance less
// 1 + (v mod 4) when that allowance is small (at most 65536), else as 0;
// 2 requests the allowance plus (v mod 4); 3 requests 2^64 - 1 - (v mod 256).
inline constexpr std::uint8_t SX_NULL_OUTPUT = 0x80;
enum sx_kind : std::uint8_t { SX_PLAIN = 0, SX_NEAR_LIMIT = 1, SX_AT_LIMIT = 2, SX_HUGE = 3 };
enum sx_maxlen : std::uint8_t {
    SX_MAX8 = 0,
    SX_MAX16 = 1,
    SX_MAX32 = 2,
    SX_MAX64 = 3,
    SX_MAX_EDGE = 4
};

struct sx_request {
    std::uint8_t kind;
    std::uint16_t value;
};

inline bytes encode_seedexpander(sx_maxlen mode, std::uint64_t maxlen_bits,
                                 std::span<const sx_request> requests) {
    bytes in;
    in.push_back(mode);
    append_le(in, maxlen_bits, 8);
    for (std::size_t i = 0; i < 32; ++i) {
        in.push_back(static_cast<std::uint8_t>(0x11 * i + 3));  // seed
    }
    append(in, text_bytes("divrsify"));
    for (const sx_request &r : requests) {
        in.push_back(r.kind);
        append_le(in, r.value, 2);
    }
    return in;
}

}  // namespace kelvaris_fuzz
