// Haraka v2 on a table-based AES round, for the microcontroller verifier.
//
// Why a table and not the library's bitsliced core: a verifier handles only
// public data (the public key, the message, the signature), so timing that
// depends on the data it hashes reveals nothing, and a 32-bit core does an
// AES round on one column in four table loads, three rotations and four
// XORs, where the bitsliced circuit costs several times as many
// instructions and its state does not fit the registers. The table is
// 256 words (1 KiB), const, and stays in flash; the other three tables of
// the usual four-table form are rotations of it, free in the ARM barrel
// shifter. Signing never runs on this core: it keeps the library's
// constant-time ones.
#include "mcu/haraka.h"

#include "hash/haraka_round_constants.h"

#define KELVARIS_MCU_INLINE inline __attribute__((always_inline))

namespace kelvaris::mcu {
namespace {

// GF(2^8) with the AES polynomial x^8 + x^4 + x^3 + x + 1.
constexpr std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t p = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1) p ^= a;
        const bool carry = (a & 0x80) != 0;
        a = static_cast<std::uint8_t>(a << 1);
        if (carry) a ^= 0x1b;
        b >>= 1;
    }
    return p;
}

constexpr std::uint8_t rotl8(std::uint8_t x, int n) {
    return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}

// The AES S-box: the inverse in GF(2^8) (x^254, 0 for 0), then the affine map.
constexpr std::uint8_t sbox(std::uint8_t x) {
    std::uint8_t inv = 1;
    std::uint8_t base = x;
    for (unsigned e = 254; e != 0; e >>= 1) {
        if (e & 1) inv = gf_mul(inv, base);
        base = gf_mul(base, base);
    }
    return static_cast<std::uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^
                                     rotl8(inv, 4) ^ 0x63);
}
static_assert(sbox(0x00) == 0x63 && sbox(0x01) == 0x7c && sbox(0x53) == 0xed &&
              sbox(0xff) == 0x16);

// T[x]: the column that byte x in row 0 contributes to SubBytes and
// MixColumns, rows 0..3 in the low to high bytes (2s, s, s, 3s). A byte in
// row r contributes T[x] rotated left by 8r bits.
struct aes_table {
    word t[256];
};
constexpr aes_table make_table() {
    aes_table table{};
    for (int x = 0; x < 256; ++x) {
        const std::uint8_t s = sbox(static_cast<std::uint8_t>(x));
        table.t[x] = word{gf_mul(s, 2)} | (word{s} << 8) | (word{s} << 16) |
                     (word{gf_mul(s, 3)} << 24);
    }
    return table;
}
constexpr aes_table TABLE = make_table();
static_assert(TABLE.t[0] == 0xa56363c6u && TABLE.t[0xff] == 0x3a16162cu);

// The published Haraka-512 round constants in the layout of round_keys:
// RC(i) is words 4i .. 4i + 3.
struct default_keys {
    word w[160];
};
constexpr default_keys make_default_keys() {
    default_keys k{};
    for (int i = 0; i < 40; ++i) {
        for (int j = 0; j < 4; ++j) {
            const auto &rc = haraka::ROUND_CONSTANT_BYTES[i];
            k.w[4 * i + j] = word{rc[4 * j]} | (word{rc[4 * j + 1]} << 8) |
                             (word{rc[4 * j + 2]} << 16) | (word{rc[4 * j + 3]} << 24);
        }
    }
    return k;
}
constexpr default_keys DEFAULT_KEYS = make_default_keys();
static_assert(DEFAULT_KEYS.w[0] == 0x75817b9du && DEFAULT_KEYS.w[159] == 0x756acc03u);

KELVARIS_MCU_INLINE word rotl(word x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// One AES round (SubBytes, ShiftRows, MixColumns, AddRoundKey) of the block
// at `in`; output column j goes to out[Dj]. All of `in` is read first, so
// `out` may overlap it.
template <int D0, int D1, int D2, int D3>
KELVARIS_MCU_INLINE void aes_round(word *out, const word *in, const word *rk) {
    const word *const T = TABLE.t;
    const word a = in[0], b = in[1], c = in[2], d = in[3];
    const word o0 = T[a & 0xff] ^ rotl(T[(b >> 8) & 0xff], 8) ^ rotl(T[(c >> 16) & 0xff], 16) ^
                    rotl(T[d >> 24], 24) ^ rk[0];
    const word o1 = T[b & 0xff] ^ rotl(T[(c >> 8) & 0xff], 8) ^ rotl(T[(d >> 16) & 0xff], 16) ^
                    rotl(T[a >> 24], 24) ^ rk[1];
    const word o2 = T[c & 0xff] ^ rotl(T[(d >> 8) & 0xff], 8) ^ rotl(T[(a >> 16) & 0xff], 16) ^
                    rotl(T[b >> 24], 24) ^ rk[2];
    const word o3 = T[d & 0xff] ^ rotl(T[(a >> 8) & 0xff], 8) ^ rotl(T[(b >> 16) & 0xff], 16) ^
                    rotl(T[c >> 24], 24) ^ rk[3];
    out[D0] = o0;
    out[D1] = o1;
    out[D2] = o2;
    out[D3] = o3;
}

// Haraka-256's permutation of an 8-word state (two blocks), on round keys in
// the Haraka-256 layout.
void perm256(word s[8], const word *rc) {
    word t[8];
    for (int r = 0; r < 5; ++r, rc += 16) {
        aes_round<0, 1, 2, 3>(t, s, rc);
        aes_round<0, 1, 2, 3>(t + 4, s + 4, rc + 4);
        // MIX-256 takes new column i from old column (0, 4, 1, 5, 2, 6, 3,
        // 7)[i]: block 0's columns go to 0, 2, 4, 6, block 1's to 1, 3, 5, 7.
        aes_round<0, 2, 4, 6>(s, t, rc + 8);
        aes_round<1, 3, 5, 7>(s, t + 4, rc + 12);
    }
}

}  // namespace

void perm512(word s[16], const word *rc) {
    word t[16];
    for (int r = 0; r < 5; ++r, rc += 32) {
        aes_round<0, 1, 2, 3>(t, s, rc);
        aes_round<0, 1, 2, 3>(t + 4, s + 4, rc + 4);
        aes_round<0, 1, 2, 3>(t + 8, s + 8, rc + 8);
        aes_round<0, 1, 2, 3>(t + 12, s + 12, rc + 12);
        // MIX-512 takes new column i from old column (3, 11, 7, 15, 8, 0, 12,
        // 4, 9, 1, 13, 5, 2, 10, 6, 14)[i]; the second AES round writes each
        // old column straight to its new place.
        aes_round<5, 9, 12, 0>(s, t, rc + 16);
        aes_round<7, 11, 14, 2>(s, t + 4, rc + 20);
        aes_round<4, 8, 13, 1>(s, t + 8, rc + 24);
        aes_round<6, 10, 15, 3>(s, t + 12, rc + 28);
    }
}

void seed_keys(round_keys &keys, const std::uint8_t seed[16]) {
    // Haraka-S of 16 bytes: they and the padding make one block.
    word s[16] = {};
    load_value(s, seed);
    s[4] = 0x1f;
    s[7] = 0x80u << 24;
    for (int block = 0; block < 20; ++block) {
        perm512(s, DEFAULT_KEYS.w);
        for (int i = 0; i < 8; ++i) keys.w[8 * block + i] = s[i];
    }
}

void sponge_absorb(sponge &sp, const round_keys &keys, const std::uint8_t *in, std::size_t n) {
    while (n > 0) {
        if (sp.fill == 0 && n >= 32) {
            for (int i = 0; i < 8; ++i) sp.s[i] ^= load_le32(in + 4 * i);
            perm512(sp.s, keys.w);
            in += 32;
            n -= 32;
            continue;
        }
        sp.s[sp.fill / 4] ^= word{*in++} << (8 * (sp.fill % 4));
        --n;
        if (++sp.fill == 32) {
            perm512(sp.s, keys.w);
            sp.fill = 0;
        }
    }
}

void sponge_finish(sponge &sp, const round_keys &keys, std::uint8_t *out, std::size_t n) {
    sp.s[sp.fill / 4] ^= word{0x1f} << (8 * (sp.fill % 4));
    sp.s[7] ^= 0x80u << 24;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 32 == 0) perm512(sp.s, keys.w);
        out[i] = byte_of(sp.s, i % 32);
    }
}

void thash1(word out[4], const word in[4], const hash_address &addr, const round_keys &keys) {
    word a[8];
    for (int i = 0; i < 8; ++i) a[i] = load_le32(addr.bytes + 4 * i);
    // The bitmask: the first 16 bytes of Haraka-256 of the address.
    word h[8];
    for (int i = 0; i < 8; ++i) h[i] = a[i];
    perm256(h, keys.w);
    // Haraka-512 of address | masked value | 16 zero bytes; the hash is
    // bytes 8-15 and 24-31 of permutation XOR input.
    word s[16];
    for (int i = 0; i < 8; ++i) s[i] = a[i];
    for (int i = 0; i < 4; ++i) s[8 + i] = in[i] ^ h[i] ^ a[i];
    for (int i = 12; i < 16; ++i) s[i] = 0;
    perm512(s, keys.w);
    out[0] = s[2] ^ a[2];
    out[1] = s[3] ^ a[3];
    out[2] = s[6] ^ a[6];
    out[3] = s[7] ^ a[7];
}

void thash_start(thash_stream &ts, const hash_address &addr, const round_keys &keys) {
    for (int i = 0; i < 8; ++i) ts.data[i] = load_le32(addr.bytes + 4 * i);
    for (int i = 8; i < 16; ++i) ts.data[i] = 0;
    perm512(ts.data, keys.w);
    // The bitmask's sponge has absorbed the address alone: its padding
    // block follows.
    for (int i = 0; i < 16; ++i) ts.mask[i] = ts.data[i];
    ts.mask[0] ^= 0x1f;
    ts.mask[7] ^= 0x80u << 24;
    ts.count = 0;
}

void thash_absorb(thash_stream &ts, const word v[4], const round_keys &keys) {
    const unsigned half = ts.count % 2 * 4;
    if (half == 0) perm512(ts.mask, keys.w);  // the next 32 bytes of bitmask
    for (unsigned i = 0; i < 4; ++i) ts.data[half + i] ^= v[i] ^ ts.mask[half + i];
    if (half != 0) perm512(ts.data, keys.w);
    ++ts.count;
}

void thash_finish(thash_stream &ts, word out[4], const round_keys &keys) {
    ts.data[ts.count % 2 * 4] ^= 0x1f;
    ts.data[7] ^= 0x80u << 24;
    perm512(ts.data, keys.w);
    for (int i = 0; i < 4; ++i) out[i] = ts.data[i];
}

}  // namespace kelvaris::mcu
