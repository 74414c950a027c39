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

// MIX-512 takes new column i from old column (3, 11, 7, 15, 8, 0, 12, 4, 9,
// 1, 13, 5, 2, 10, 6, 14)[i]: old column k goes to MIX512_TO[k]. MIX-256
// takes new column i from old column (0, 4, 1, 5, 2, 6, 3, 7)[i]. The second
// AES round of each Haraka round writes its columns straight to their new
// places; the first keeps them (IN_PLACE).
constexpr std::uint8_t MIX512_TO[16] = {5, 9, 12, 0, 7, 11, 14, 2, 4, 8, 13, 1, 6, 10, 15, 3};
constexpr std::uint8_t MIX256_TO[8] = {0, 2, 4, 6, 1, 3, 5, 7};
constexpr std::uint8_t IN_PLACE[4] = {0, 1, 2, 3};

// One AES round (SubBytes, ShiftRows, MixColumns, AddRoundKey) of the block
// at `in`; output column j goes to out[to[j]]. All of `in` is read first.
KELVARIS_MCU_INLINE void aes_round(word *out, const std::uint8_t *to, const word *in,
                                   const word *rk) {
    const word *const T = TABLE.t;
    const word a = in[0], b = in[1], c = in[2], d = in[3];
    out[to[0]] = T[a & 0xff] ^ rotl(T[(b >> 8) & 0xff], 8) ^ rotl(T[(c >> 16) & 0xff], 16) ^
                 rotl(T[d >> 24], 24) ^ rk[0];
    out[to[1]] = T[b & 0xff] ^ rotl(T[(c >> 8) & 0xff], 8) ^ rotl(T[(d >> 16) & 0xff], 16) ^
                 rotl(T[a >> 24], 24) ^ rk[1];
    out[to[2]] = T[c & 0xff] ^ rotl(T[(d >> 8) & 0xff], 8) ^ rotl(T[(a >> 16) & 0xff], 16) ^
                 rotl(T[b >> 24], 24) ^ rk[2];
    out[to[3]] = T[d & 0xff] ^ rotl(T[(a >> 8) & 0xff], 8) ^ rotl(T[(b >> 16) & 0xff], 16) ^
                 rotl(T[c >> 24], 24) ^ rk[3];
}

// Column j alone of an AES round of the block at `in`.
KELVARIS_MCU_INLINE word aes_column(const word *in, int j, const word *rk) {
    const word *const T = TABLE.t;
    return T[in[j] & 0xff] ^ rotl(T[(in[(j + 1) % 4] >> 8) & 0xff], 8) ^
           rotl(T[(in[(j + 2) % 4] >> 16) & 0xff], 16) ^ rotl(T[in[(j + 3) % 4] >> 24], 24) ^
           rk[j];
}

// Haraka rounds first .. last - 1 on BLOCKS blocks (4: Haraka-512, 2:
// Haraka-256), whose AES round e of block b takes the round key at
// rc + 4 * (e * BLOCKS + b). A block's two AES rounds of one Haraka round
// follow each other with its columns in registers; the second writes them,
// moved by MIX, to the other buffer, so the state goes back and forth
// between `cur` and `other`. Returns where it ends.
template <int BLOCKS>
KELVARIS_MCU_INLINE word *haraka_rounds(word *cur, word *other, const word *rc, int first,
                                        int last, const std::uint8_t *mix_to) {
    for (int r = first; r < last; ++r) {
        const word *const k = rc + 8 * BLOCKS * r;
        for (int b = 0; b < BLOCKS; ++b) {
            word x[4];
            aes_round(x, IN_PLACE, cur + 4 * b, k + 4 * b);
            aes_round(other, mix_to + 4 * b, x, k + 4 * (BLOCKS + b));
        }
        word *const next = other;
        other = cur;
        cur = next;
    }
    return cur;
}

// Two AES rounds of one block, keys k0 then k1: a Haraka round before its MIX.
KELVARIS_MCU_INLINE void aes_twice(word out[4], const word in[4], const word *k0,
                                   const word *k1) {
    word x[4];
    aes_round(x, IN_PLACE, in, k0);
    aes_round(out, IN_PLACE, x, k1);
}

}  // namespace

void perm512(word s[16], const word *rc) {
    word t[16];
    const word *const end = haraka_rounds<4>(s, t, rc, 0, 5, MIX512_TO);
    for (int i = 0; i < 16; ++i) s[i] = end[i];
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

void thash1_prepare(thash1_prefix &p, const hash_address &addr, const round_keys &keys) {
    const word *const rc = keys.w;
    word a[4];
    load_value(a, addr.bytes);
    const word zero[4] = {};
    // Haraka-256 round 0 of block 0 takes the keys at 0 and 8, Haraka-512
    // round 0 of block 0 those at 0 and 16, of block 3 those at 12 and 28.
    word x[4];
    aes_round(x, IN_PLACE, a, rc);
    aes_round(p.mask_block0, IN_PLACE, x, rc + 8);
    aes_round(p.hash_block0, IN_PLACE, x, rc + 16);
    aes_twice(p.hash_block3, zero, rc + 12, rc + 28);
}

// Haraka-256 of the address, then Haraka-512 of address, masked value and
// zeros, as in thash1 of haraka.h. Round 0 of the blocks that do not change
// within a layer comes from the prefix, and the last round computes only
// the columns that reach the 16 bytes kept: 48 of the 60 AES block rounds.
void thash1(word out[4], const word in[4], const hash_address &addr, const thash1_prefix &p,
            const round_keys &keys) {
    const word *const rc = keys.w;
    word a[8];
    for (int i = 0; i < 8; ++i) a[i] = load_le32(addr.bytes + 4 * i);
    word s[16], t[16], x[4];

    // The bitmask: bytes 0-15 of Haraka-256 of the address, that is new
    // columns 0-3, which MIX-256 takes from columns 0 and 1 of each block.
    for (int j = 0; j < 4; ++j) s[MIX256_TO[j]] = p.mask_block0[j];
    aes_twice(x, a + 4, rc + 4, rc + 12);
    for (int j = 0; j < 4; ++j) s[MIX256_TO[4 + j]] = x[j];
    const word *cur = haraka_rounds<2>(s, t, rc, 1, 4, MIX256_TO);
    word m[4];
    aes_round(x, IN_PLACE, cur, rc + 64);
    m[0] = aes_column(x, 0, rc + 72);
    m[2] = aes_column(x, 1, rc + 72);
    aes_round(x, IN_PLACE, cur + 4, rc + 68);
    m[1] = aes_column(x, 0, rc + 76);
    m[3] = aes_column(x, 1, rc + 76);

    // The hash: bytes 8-15 and 24-31 of Haraka-512 of address | value XOR
    // mask | zeros, with the feed-forward: new columns 2, 3, 6, 7, which
    // MIX-512 takes from columns 3 and 0 of blocks 1 and 3.
    word v[4];
    for (int j = 0; j < 4; ++j) v[j] = in[j] ^ m[j] ^ a[j];
    for (int j = 0; j < 4; ++j) s[MIX512_TO[j]] = p.hash_block0[j];
    aes_twice(x, a + 4, rc + 4, rc + 20);
    for (int j = 0; j < 4; ++j) s[MIX512_TO[4 + j]] = x[j];
    aes_twice(x, v, rc + 8, rc + 24);
    for (int j = 0; j < 4; ++j) s[MIX512_TO[8 + j]] = x[j];
    for (int j = 0; j < 4; ++j) s[MIX512_TO[12 + j]] = p.hash_block3[j];
    cur = haraka_rounds<4>(s, t, rc, 1, 4, MIX512_TO);
    aes_round(x, IN_PLACE, cur + 4, rc + 132);
    const word block1_col0 = aes_column(x, 0, rc + 148);
    const word block1_col3 = aes_column(x, 3, rc + 148);
    aes_round(x, IN_PLACE, cur + 12, rc + 140);
    out[0] = block1_col3 ^ a[2];
    out[1] = aes_column(x, 3, rc + 156) ^ a[3];
    out[2] = aes_column(x, 0, rc + 156) ^ a[6];
    out[3] = block1_col0 ^ a[7];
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
