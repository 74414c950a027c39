// SHA-256 and SHA-512 (FIPS 180-4) written out, for the builds that have no
// OpenSSL: the WebAssembly engine (js/wasm) and the microcontroller verifier
// (mcu/). Signature files name their key by the SHA-256 of its
// SubjectPublicKeyInfo and sign the SHA-512 of the content; everything
// hashed is public, so nothing is wiped. Header-only and freestanding: no
// heap, no library beyond memcpy and memset. Everything else in the project
// hashes with OpenSSL.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelvaris::sha2 {

// The rotation and shift counts of the four functions, the constants K and
// the initial hash value of each hash.
struct sha256_params {
    using word = std::uint32_t;
    static constexpr int big_sigma0[3] = {2, 13, 22};
    static constexpr int big_sigma1[3] = {6, 11, 25};
    // The first two counts are rotations and the third is a plain right shift, whereas all three
    // counts of the big sigmas rotate. Swapping an entry between the two kinds changes every
    // digest.
    static constexpr int small_sigma0[3] = {7, 18, 3};
    static constexpr int small_sigma1[3] = {17, 19, 10};
    // compress takes its number of rounds from the size of this table, 64 here and 80 in the other
    // parameter set.
    static constexpr std::array<word, 64> k = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
    };
    static constexpr std::array<word, 8> initial = {
        0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
    };
};

// The member names match those of the 32-bit set because the hash template reads its parameters
// only through them.
struct sha512_params {
    using word = std::uint64_t;
    static constexpr int big_sigma0[3] = {28, 34, 39};
    static constexpr int big_sigma1[3] = {14, 18, 41};
    static constexpr int small_sigma0[3] = {1, 8, 7};
    static constexpr int small_sigma1[3] = {19, 61, 6};
    static constexpr std::array<word, 80> k = {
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
    static constexpr std::array<word, 8> initial = {
        0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
        0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
    };
};

// The hash of P: blocks of 16 words, the message length in bits as the last
// two words of the padded message (big-endian throughout).
template <class P>
class hash {
public:
    using word = typename P::word;
    static constexpr std::size_t word_bytes = sizeof(word);
    // 64 bytes for 32-bit words and 128 for 64-bit words; the digests are 32 and 64 bytes.
    static constexpr std::size_t block_bytes = 16 * word_bytes;
    static constexpr std::size_t digest_bytes = 8 * word_bytes;

    // Input may arrive in pieces of any size, and the digest depends only on their concatenation.
    // With 60 bytes of a 64-byte block held, a call with 100 bytes first takes 4 to complete that
    // block, compresses one whole block of 64 straight from the input, and keeps the last 32.
    void update(const std::uint8_t *data, std::size_t n) {
        if (n == 0) {
            return;  // `data` may then be null, which memcpy may not be given
        }
        total_ += n;
        if (used_ != 0) {
            const std::size_t take = n < block_bytes - used_ ? n : block_bytes - used_;
            std::memcpy(block_.data() + used_, data, take);
            used_ += take;
            data += take;
            n -= take;
            // The block is still partial and the input used up. Going on would reach the end of
            // the method, where used_ is set to the zero bytes left, and lose what is buffered.
            if (used_ < block_bytes) {
                return;
            }
            compress(block_.data());
            used_ = 0;
        }
        // Whole blocks are read in place. load works byte by byte, so the caller's data needs no
        // alignment.
        for (; n >= block_bytes; data += block_bytes, n -= block_bytes) {
            compress(data);
        }
        // Fewer than block_bytes bytes remain, possibly none, so the buffer never stays full
        // between calls.
        std::memcpy(block_.data(), data, n);
        used_ = n;
    }

    // Writes digest_bytes bytes to `out`. The padding goes through the same buffer and chaining
    // value as the data and nothing is reset afterwards, so each message needs its own object and
    // finish comes last.
    void finish(std::uint8_t *out) {
        // The bit length, taken before the padding: the byte count times 8,
        // as a number of two words.
        const std::uint64_t high = total_ >> 61;
        const std::uint64_t low = total_ << 3;
        // There is always room for this byte, since used_ is below block_bytes whenever update
        // returns.
        block_[used_++] = 0x80;
        // The length needs the last two words of a block. With 64-byte blocks, a 55-byte message
        // gives used_ = 56 and fits in one block; a 56-byte message gives 57, so this block is
        // zero-filled and compressed and the length goes into another.
        if (used_ > block_bytes - 2 * word_bytes) {
            std::memset(block_.data() + used_, 0, block_bytes - used_);
            compress(block_.data());
            used_ = 0;
        }
        std::memset(block_.data() + used_, 0, block_bytes - used_);
        std::uint8_t *length = block_.data() + block_bytes - 2 * word_bytes;
        if constexpr (word_bytes == 8) {
            store(length, high);
            store(length + 8, low);
        } else {
            // With 32-bit words the length field is 64 bits in all, so only `low` is stored, upper
            // half first.
            store(length, static_cast<word>(low >> 32));
            store(length + 4, static_cast<word>(low));
        }
        compress(block_.data());
        for (std::size_t i = 0; i < 8; ++i) {
            store(out + i * word_bytes, h_[i]);
        }
    }

private:
    // Builds the word from its most significant byte down, which gives the same value on a host of
    // either byte order.
    static word load(const std::uint8_t *p) {
        word w = 0;
        for (std::size_t i = 0; i < word_bytes; ++i) {
            w = static_cast<word>(w << 8) | p[i];
        }
        return w;
    }

    static void store(std::uint8_t *p, word w) {
        for (std::size_t i = word_bytes; i-- > 0; w >>= 8) {
            p[i] = static_cast<std::uint8_t>(w);
        }
    }

    static word big_sigma(word x, const int (&r)[3]) {
        return std::rotr(x, r[0]) ^ std::rotr(x, r[1]) ^ std::rotr(x, r[2]);
    }
    static word small_sigma(word x, const int (&r)[3]) {
        return std::rotr(x, r[0]) ^ std::rotr(x, r[1]) ^ (x >> r[2]);
    }

    // Folds one block into h_. The message schedule is kept as a ring of 16 words instead of one
    // word per round.
    void compress(const std::uint8_t *block) {
        constexpr std::size_t rounds = P::k.size();
        word w[16];
        for (std::size_t t = 0; t < 16; ++t) {
            w[t] = load(block + t * word_bytes);
        }
        word a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        for (std::size_t t = 0; t < rounds; ++t) {
            if (t >= 16) {
                // Before the addition the slot still holds the word from 16 rounds back, which is
                // the fourth term of the recurrence. At t = 16, slot 0 gains terms from slots 14,
                // 9 and 1.
                w[t & 15] += small_sigma(w[(t - 2) & 15], P::small_sigma1) + w[(t - 7) & 15] +
                             small_sigma(w[(t - 15) & 15], P::small_sigma0);
            }
            // The bitwise term picks the bit of f where e is 1 and that of g where e is 0. Sums
            // wrap modulo the word size, as the hash requires.
            const word t1 = h + big_sigma(e, P::big_sigma1) + ((e & f) ^ (~e & g)) + P::k[t] + w[t & 15];
            // The bitwise term is the majority of a, b and c.
            const word t2 = big_sigma(a, P::big_sigma0) + ((a & b) ^ (a & c) ^ (b & c));
            // The variables shift from h downwards so that each is read before it is overwritten;
            // t1 and t2 were computed from the old values.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding the working variables to the previous chaining value, rather than replacing it,
        // completes the compression.
        h_[0] += a;
        h_[1] += b;
        h_[2] += c;
        h_[3] += d;
        h_[4] += e;
        h_[5] += f;
        h_[6] += g;
        h_[7] += h;
    }

    std::array<word, 8> h_ = P::initial;
    std::array<std::uint8_t, block_bytes> block_{};
    // Bytes waiting in block_, below block_bytes between calls.
    std::size_t used_ = 0;
    std::uint64_t total_ = 0;  // bytes hashed
};

using sha256 = hash<sha256_params>;
using sha512 = hash<sha512_params>;

}  // namespace kelvaris::sha2
