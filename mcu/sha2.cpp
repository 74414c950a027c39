// SHA-512 and SHA-256, written from FIPS 180-4.
//
// Why here and not OpenSSL's, as the rest of the project has it: the
// microcontroller verifier links no library but memcpy, memset and memcmp,
// and a signature file signs the SHA-512 of the content, whose key id is
// the SHA-256 of the key. Each compression keeps the last 16 words of its
// message schedule only, so SHA-512 needs 128 bytes of schedule on the
// stack, not 640. Both hash public data only.
#include "mcu/sha2.h"

#include <cstring>

namespace kelvaris::mcu {
namespace {

// One constant per round, read through the K of sha512_shape. The high half of each of the first
// 64 entries is the K256 entry of the same index (0x428a2f98d728ae22 against 0x428a2f98), which
// gives a way to check one table against the other.
constexpr std::uint64_t K512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

constexpr std::uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The initial hash values.
constexpr std::uint64_t H512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                   0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                   0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
// These are the high halves of the H512 words, in the same order.
constexpr std::uint32_t H256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must lie in 1 .. width - 1: at 0 the left shift would be by the full width of W, which is
// undefined. The amounts in the two shapes run from 1 to 61 for 64-bit words and from 2 to 25 for
// 32-bit ones.
template <typename W>
constexpr W rotr(W x, unsigned n) {
    return (x >> n) | (x << (8 * sizeof(W) - n));
}

// Reads byte by byte, so p needs no alignment and the machine's byte order does not matter: 01 02
// 03 04 gives 0x01020304 for a 32-bit W.
template <typename W>
W load_be(const std::uint8_t *p) {
    W v = 0;
    for (std::size_t i = 0; i < sizeof(W); ++i) v = (v << 8) | p[i];
    return v;
}

// Fills from the last byte backwards, taking the low byte of v each time, so the most significant
// byte ends up at p[0].
template <typename W>
void store_be(std::uint8_t *p, W v) {
    for (std::size_t i = sizeof(W); i-- > 0;) {
        p[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

// The rotation and shift amounts of the two functions (FIPS 180-4, 4.1.2
// and 4.1.3): Sigma0, Sigma1, sigma0, sigma1.
struct sha512_shape {
    using W = std::uint64_t;
    static constexpr unsigned S0[3] = {28, 34, 39}, S1[3] = {14, 18, 41};
    // The third amount here is a plain shift, not a rotation as in S0 and S1; compress applies it
    // with >>.
    static constexpr unsigned s0[3] = {1, 8, 7}, s1[3] = {19, 61, 6};
    static constexpr unsigned ROUNDS = 80;
    static constexpr const W *K = K512;
};
struct sha256_shape {
    using W = std::uint32_t;
    static constexpr unsigned S0[3] = {2, 13, 22}, S1[3] = {6, 11, 25};
    static constexpr unsigned s0[3] = {7, 18, 3}, s1[3] = {17, 19, 10};
    static constexpr unsigned ROUNDS = 64;
    static constexpr const W *K = K256;
};

// One compression of the 16-word block at `in` into `h`.
template <typename Shape>
void compress(typename Shape::W h[8], const std::uint8_t *in) {
    using W = typename Shape::W;
    // A ring of the last 16 schedule words: word t lives in slot t % 16, and rounds 0 to 15 use
    // the block's own words.
    W w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be<W>(in + sizeof(W) * i);
    W a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (unsigned t = 0; t < Shape::ROUNDS; ++t) {
        if (t >= 16) {
            const W x = w[(t - 15) % 16], y = w[(t - 2) % 16];
            const W sig0 = rotr(x, Shape::s0[0]) ^ rotr(x, Shape::s0[1]) ^ (x >> Shape::s0[2]);
            const W sig1 = rotr(y, Shape::s1[0]) ^ rotr(y, Shape::s1[1]) ^ (y >> Shape::s1[2]);
            // The slot still holds word t - 16, the fourth term of the sum, so += both uses and
            // replaces it. At t = 16, slot 0 gains sig0 of slot 1, slot 9 and sig1 of slot 14.
            w[t % 16] += sig0 + w[(t - 7) % 16] + sig1;
        }
        const W big1 = rotr(e, Shape::S1[0]) ^ rotr(e, Shape::S1[1]) ^ rotr(e, Shape::S1[2]);
        // The bits of e choose between f and g: f where e has a 1, g where it has a 0. In t2
        // below, each bit is the majority of a, b and c.
        const W t1 = k + big1 + ((e & f) ^ (~e & g)) + Shape::K[t] + w[t % 16];
        const W big0 = rotr(a, Shape::S0[0]) ^ rotr(a, Shape::S0[1]) ^ rotr(a, Shape::S0[2]);
        const W t2 = big0 + ((a & b) ^ (a & c) ^ (b & c));
        // The variables move down from the last to the first, so each is read before it is
        // overwritten; e must take d + t1 before d becomes c.
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
}

}  // namespace

// The block buffer is left unset: with length 0 it counts as empty, and later calls write its
// bytes before compressing them.
void sha512_init(sha512_state &st) {
    std::memcpy(st.h, H512, sizeof st.h);
    st.length = 0;
}

void sha512_update(sha512_state &st, const std::uint8_t *in, std::size_t n) {
    // The buffer's fill is not stored but derived from the total length, so it must be taken
    // before n is added. After 130 bytes it is 2.
    std::size_t fill = st.length % 128;
    st.length += n;
    if (fill != 0) {
        const std::size_t take = n < 128 - fill ? n : 128 - fill;
        std::memcpy(st.block + fill, in, take);
        in += take;
        n -= take;
        fill += take;
        // Input ran out before the block was full; the bytes wait in the buffer for the next call.
        if (fill < 128) return;
        compress<sha512_shape>(st.h, st.block);
    }
    // The buffer is empty from here on, so whole blocks are compressed straight from the input
    // without a copy, and a tail under 128 bytes goes to the buffer's start.
    for (; n >= 128; in += 128, n -= 128) compress<sha512_shape>(st.h, in);
    if (n != 0) std::memcpy(st.block, in, n);
}

void sha512_final(sha512_state &st, std::uint8_t out[64]) {
    // 0x80, zeros, and the length in bits as a 128-bit number.
    std::size_t fill = st.length % 128;
    st.block[fill++] = 0x80;
    // The length field takes bytes 112 to 127. A tail of 111 bytes plus 0x80 just fits before it;
    // a tail of 112 needs a further block.
    if (fill > 112) {
        std::memset(st.block + fill, 0, 128 - fill);
        compress<sha512_shape>(st.h, st.block);
        fill = 0;
    }
    std::memset(st.block + fill, 0, 120 - fill);
    // The bytes counted times 8, as two words: the high one gets the three bits that the shift by
    // 3 pushes out of the low one.
    store_be<std::uint64_t>(st.block + 112, st.length >> 61);
    store_be<std::uint64_t>(st.block + 120, st.length << 3);
    compress<sha512_shape>(st.h, st.block);
    for (int i = 0; i < 8; ++i) store_be<std::uint64_t>(out + 8 * i, st.h[i]);
}

// Hashes a followed by b as one message, with no mark of where they meet: "ab", "c" and "a", "bc"
// give the same digest. `out` is written after both inputs are read, so it may overlap them.
void sha256_two(const std::uint8_t *a, std::size_t na, const std::uint8_t *b, std::size_t nb,
                std::uint8_t out[32]) {
    std::uint32_t h[8];
    std::memcpy(h, H256, sizeof h);
    std::uint8_t block[64];
    std::size_t fill = 0;
    // Widened before the addition, so the sum does not wrap where size_t has 32 bits.
    const std::uint64_t bits = (std::uint64_t{na} + nb) * 8;
    const std::uint8_t *parts[2] = {a, b};
    const std::size_t sizes[2] = {na, nb};
    // fill carries over from a to b, so one block may hold the end of a and the start of b. A part
    // of size 0 is not read.
    for (int part = 0; part < 2; ++part) {
        for (std::size_t i = 0; i < sizes[part]; ++i) {
            block[fill++] = parts[part][i];
            if (fill == 64) {
                compress<sha256_shape>(h, block);
                fill = 0;
            }
        }
    }
    block[fill++] = 0x80;
    // Here the length field is 8 bytes at 56: a tail of 55 bytes ends in this block, one of 56
    // spills into another.
    if (fill > 56) {
        std::memset(block + fill, 0, 64 - fill);
        compress<sha256_shape>(h, block);
        fill = 0;
    }
    std::memset(block + fill, 0, 56 - fill);
    store_be<std::uint64_t>(block + 56, bits);
    compress<sha256_shape>(h, block);
    for (int i = 0; i < 8; ++i) store_be<std::uint32_t>(out + 4 * i, h[i]);
}

}  // namespace kelvaris::mcu
