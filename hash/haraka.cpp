// Haraka v2 on the bitsliced AES core: the permutations and hashes, their
// round-constant tables, and the Haraka-S sponge.
#include "hash/haraka.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "hash/aes_bitslice.h"
#include "hash/haraka_backend.h"
#include "hash/haraka_core.h"
#include "hash/haraka_internal.h"

namespace kelvaris::haraka {
namespace {

// The forty published Haraka v2 round constants RC0..RC39, each as its 16
// bytes in memory order (least significant byte of the 128-bit value first).
constexpr std::array<std::array<std::uint8_t, 16>, 40> kRoundConstants = {{
    {0x9d, 0x7b, 0x81, 0x75, 0xf0, 0xfe, 0xc5, 0xb2, 0x0a, 0xc0, 0x20, 0xe6, 0x4c, 0x70, 0x84, 0x06},  // RC0
    {0x17, 0xf7, 0x08, 0x2f, 0xa4, 0x6b, 0x0f, 0x64, 0x6b, 0xa0, 0xf3, 0x88, 0xe1, 0xb4, 0x66, 0x8b},  // RC1
    {0x14, 0x91, 0x02, 0x9f, 0x60, 0x9d, 0x02, 0xcf, 0x98, 0x84, 0xf2, 0x53, 0x2d, 0xde, 0x02, 0x34},  // RC2
    {0x79, 0x4f, 0x5b, 0xfd, 0xaf, 0xbc, 0xf3, 0xbb, 0x08, 0x4f, 0x7b, 0x2e, 0xe6, 0xea, 0xd6, 0x0e},  // RC3
    {0x44, 0x70, 0x39, 0xbe, 0x1c, 0xcd, 0xee, 0x79, 0x8b, 0x44, 0x72, 0x48, 0xcb, 0xb0, 0xcf, 0xcb},  // RC4
    {0x7b, 0x05, 0x8a, 0x2b, 0xed, 0x35, 0x53, 0x8d, 0xb7, 0x32, 0x90, 0x6e, 0xee, 0xcd, 0xea, 0x7e},  // RC5
    {0x1b, 0xef, 0x4f, 0xda, 0x61, 0x27, 0x41, 0xe2, 0xd0, 0x7c, 0x2e, 0x5e, 0x43, 0x8f, 0xc2, 0x67},  // RC6
    {0x3b, 0x0b, 0xc7, 0x1f, 0xe2, 0xfd, 0x5f, 0x67, 0x07, 0xcc, 0xca, 0xaf, 0xb0, 0xd9, 0x24, 0x29},  // RC7
    {0xee, 0x65, 0xd4, 0xb9, 0xca, 0x8f, 0xdb, 0xec, 0xe9, 0x7f, 0x86, 0xe6, 0xf1, 0x63, 0x4d, 0xab},  // RC8
    {0x33, 0x7e, 0x03, 0xad, 0x4f, 0x40, 0x2a, 0x5b, 0x64, 0xcd, 0xb7, 0xd4, 0x84, 0xbf, 0x30, 0x1c},  // RC9
    {0x00, 0x98, 0xf6, 0x8d, 0x2e, 0x8b, 0x02, 0x69, 0xbf, 0x23, 0x17, 0x94, 0xb9, 0x0b, 0xcc, 0xb2},  // RC10
    {0x8a, 0x2d, 0x9d, 0x5c, 0xc8, 0x9e, 0xaa, 0x4a, 0x72, 0x55, 0x6f, 0xde, 0xa6, 0x78, 0x04, 0xfa},  // RC11
    {0xd4, 0x9f, 0x12, 0x29, 0x2e, 0x4f, 0xfa, 0x0e, 0x12, 0x2a, 0x77, 0x6b, 0x2b, 0x9f, 0xb4, 0xdf},  // RC12
    {0xee, 0x12, 0x6a, 0xbb, 0xae, 0x11, 0xd6, 0x32, 0x36, 0xa2, 0x49, 0xf4, 0x44, 0x03, 0xa1, 0x1e},  // RC13
    {0xa6, 0xec, 0xa8, 0x9c, 0xc9, 0x00, 0x96, 0x5f, 0x84, 0x00, 0x05, 0x4b, 0x88, 0x49, 0x04, 0xaf},  // RC14
    {0xec, 0x93, 0xe5, 0x27, 0xe3, 0xc7, 0xa2, 0x78, 0x4f, 0x9c, 0x19, 0x9d, 0xd8, 0x5e, 0x02, 0x21},  // RC15
    {0x73, 0x01, 0xd4, 0x82, 0xcd, 0x2e, 0x28, 0xb9, 0xb7, 0xc9, 0x59, 0xa7, 0xf8, 0xaa, 0x3a, 0xbf},  // RC16
    {0x6b, 0x7d, 0x30, 0x10, 0xd9, 0xef, 0xf2, 0x37, 0x17, 0xb0, 0x86, 0x61, 0x0d, 0x70, 0x60, 0x62},  // RC17
    {0xc6, 0x9a, 0xfc, 0xf6, 0x53, 0x91, 0xc2, 0x81, 0x43, 0x04, 0x30, 0x21, 0xc2, 0x45, 0xca, 0x5a},  // RC18
    {0x3a, 0x94, 0xd1, 0x36, 0xe8, 0x92, 0xaf, 0x2c, 0xbb, 0x68, 0x6b, 0x22, 0x3c, 0x97, 0x23, 0x92},  // RC19
    {0xb4, 0x71, 0x10, 0xe5, 0x58, 0xb9, 0xba, 0x6c, 0xeb, 0x86, 0x58, 0x22, 0x38, 0x92, 0xbf, 0xd3},  // RC20
    {0x8d, 0x12, 0xe1, 0x24, 0xdd, 0xfd, 0x3d, 0x93, 0x77, 0xc6, 0xf0, 0xae, 0xe5, 0x3c, 0x86, 0xdb},  // RC21
    {0xb1, 0x12, 0x22, 0xcb, 0xe3, 0x8d, 0xe4, 0x83, 0x9c, 0xa0, 0xeb, 0xff, 0x68, 0x62, 0x60, 0xbb},  // RC22
    {0x7d, 0xf7, 0x2b, 0xc7, 0x4e, 0x1a, 0xb9, 0x2d, 0x9c, 0xd1, 0xe4, 0xe2, 0xdc, 0xd3, 0x4b, 0x73},  // RC23
    {0x4e, 0x92, 0xb3, 0x2c, 0xc4, 0x15, 0x14, 0x4b, 0x43, 0x1b, 0x30, 0x61, 0xc3, 0x47, 0xbb, 0x43},  // RC24
    {0x99, 0x68, 0xeb, 0x16, 0xdd, 0x31, 0xb2, 0x03, 0xf6, 0xef, 0x07, 0xe7, 0xa8, 0x75, 0xa7, 0xdb},  // RC25
    {0x2c, 0x47, 0xca, 0x7e, 0x02, 0x23, 0x5e, 0x8e, 0x77, 0x59, 0x75, 0x3c, 0x4b, 0x61, 0xf3, 0x6d},  // RC26
    {0xf9, 0x17, 0x86, 0xb8, 0xb9, 0xe5, 0x1b, 0x6d, 0x77, 0x7d, 0xde, 0xd6, 0x17, 0x5a, 0xa7, 0xcd},  // RC27
    {0x5d, 0xee, 0x46, 0xa9, 0x9d, 0x06, 0x6c, 0x9d, 0xaa, 0xe9, 0xa8, 0x6b, 0xf0, 0x43, 0x6b, 0xec},  // RC28
    {0xc1, 0x27, 0xf3, 0x3b, 0x59, 0x11, 0x53, 0xa2, 0x2b, 0x33, 0x57, 0xf9, 0x50, 0x69, 0x1e, 0xcb},  // RC29
    {0xd9, 0xd0, 0x0e, 0x60, 0x53, 0x03, 0xed, 0xe4, 0x9c, 0x61, 0xda, 0x00, 0x75, 0x0c, 0xee, 0x2c},  // RC30
    {0x50, 0xa3, 0xa4, 0x63, 0xbc, 0xba, 0xbb, 0x80, 0xab, 0x0c, 0xe9, 0x96, 0xa1, 0xa5, 0xb1, 0xf0},  // RC31
    {0x39, 0xca, 0x8d, 0x93, 0x30, 0xde, 0x0d, 0xab, 0x88, 0x29, 0x96, 0x5e, 0x02, 0xb1, 0x3d, 0xae},  // RC32
    {0x42, 0xb4, 0x75, 0x2e, 0xa8, 0xf3, 0x14, 0x88, 0x0b, 0xa4, 0x54, 0xd5, 0x38, 0x8f, 0xbb, 0x17},  // RC33
    {0xf6, 0x16, 0x0a, 0x36, 0x79, 0xb7, 0xb6, 0xae, 0xd7, 0x7f, 0x42, 0x5f, 0x5b, 0x8a, 0xbb, 0x34},  // RC34
    {0xde, 0xaf, 0xba, 0xff, 0x18, 0x59, 0xce, 0x43, 0x38, 0x54, 0xe5, 0xcb, 0x41, 0x52, 0xf6, 0x26},  // RC35
    {0x78, 0xc9, 0x9e, 0x83, 0xf7, 0x9c, 0xca, 0xa2, 0x6a, 0x02, 0xf3, 0xb9, 0x54, 0x9a, 0xe9, 0x4c},  // RC36
    {0x35, 0x12, 0x90, 0x22, 0x28, 0x6e, 0xc0, 0x40, 0xbe, 0xf7, 0xdf, 0x1b, 0x1a, 0xa5, 0x51, 0xae},  // RC37
    {0xcf, 0x59, 0xa6, 0x48, 0x0f, 0xbc, 0x73, 0xc1, 0x2b, 0xd2, 0x7e, 0xba, 0x3c, 0x61, 0xc1, 0xa0},  // RC38
    {0xa1, 0x9d, 0xc5, 0xe9, 0xfd, 0xbd, 0xd6, 0x4a, 0x88, 0x82, 0x28, 0x02, 0x03, 0xcc, 0x6a, 0x75},  // RC39
}};

// Entry e holds RC(4e), RC(4e+1), RC(4e+2), RC(4e+3) as the round keys of
// blocks 0..3, loaded into the 64-bit bitsliced form.
constexpr rc64_table make_default_rc64() {
  rc64_table table{};
  for (std::size_t e = 0; e < table.size(); ++e) {
    std::array<std::uint8_t, 64> bytes{};
    for (std::size_t b = 0; b < 4; ++b) {
      const auto &rc = kRoundConstants[4 * e + b];
      std::copy(rc.begin(), rc.end(), bytes.begin() + 16 * b);
    }
    load_wide(table[e], bytes);
  }
  return table;
}

constexpr rc64_table kDefaultRc64 = make_default_rc64();
static_assert(kDefaultRc64[0][0] == 0x24CF0AB9086F628BULL,
              "bitsliced default Haraka-512 constants do not match their check value");

}  // namespace

constinit const std::array<std::array<std::uint8_t, 16>, 40> haraka_round_constants =
    kRoundConstants;
constinit const rc64_table haraka512_rc64 = kDefaultRc64;

namespace {

using bytes64 = std::span<const std::uint8_t, 64>;
using bytes32 = std::span<const std::uint8_t, 32>;

// Haraka-256 on the given table. The feed-forward is added in bitsliced form
// (the store is linear), so the input is read only once, before any output is
// written.
KELVARIS_ALWAYS_INLINE void haraka256_on(std::span<std::uint8_t, 32> out, bytes32 in,
                                         const rc32_table& rc) {
  bitsliced_state32 q;
  load_narrow(q, in);
  const bitsliced_state32 q_in = q;
  haraka_rounds<std::uint32_t>(q, rc);
  for (std::size_t i = 0; i < 8; ++i) q[i] ^= q_in[i];
  store_narrow(out, q);
}

constexpr std::size_t kRate = 32;
constexpr std::uint8_t kDomainByte = 0x1F;
constexpr std::uint8_t kFinalByte = 0x80;
constexpr std::size_t kRateCountIndex = 64;

using sponge_state = std::array<std::uint8_t, 64>;

// Haraka-512 permutation; the whole input is read before the output is written.
KELVARIS_ALWAYS_INLINE void bitsliced_perm512(std::span<std::uint8_t, 64> out, bytes64 in,
                                              const rc64_table& rc) {
  bitsliced_state64 q;
  load_wide(q, in);
  haraka_rounds<std::uint64_t>(q, rc);
  store_wide(out, q);
}

// Absorbs the whole input into a zero state and pads the last partial block.
void haraka_S_absorb(const context& c, sponge_state& s, std::size_t rate, const std::uint8_t* m,
                     unsigned long long mlen, std::uint8_t domain) {
  const unsigned long long blocks = mlen / rate;
  absorb_blocks(c, s.data(), m, blocks);
  m += blocks * rate;
  mlen -= blocks * rate;
  std::array<std::uint8_t, kRate> block{};
  std::copy_n(m, static_cast<std::size_t>(mlen), block.begin());
  block[static_cast<std::size_t>(mlen)] = domain;
  block[rate - 1] |= kFinalByte;
  for (std::size_t i = 0; i < rate; ++i) s[i] ^= block[i];
}

// Each block is a permutation followed by a copy of the rate bytes.
void haraka_S_squeezeblocks(const context& c, std::uint8_t* out, unsigned long long nblocks,
                            sponge_state& s, std::size_t rate) {
  for (; nblocks > 0; --nblocks) {
    perm512(c, s.data(), s.data());
    std::copy_n(s.begin(), rate, out);
    out += rate;
  }
}

}  // namespace

void absorb_blocks(const context& c, std::uint8_t* s, const std::uint8_t* m,
                   unsigned long long blocks) {
  // Bounded pieces keep the count within the backend's size_t.
  constexpr unsigned long long kPiece = 1ull << 20;
  while (blocks > 0) {
    const unsigned long long n = std::min(blocks, kPiece);
    c.ops->absorb(c, s, m, static_cast<std::size_t>(n));
    m += n * kRate;
    blocks -= n;
  }
}

// The bitsliced hashes: the portable backend, and the reference for the others.
namespace portable {

void perm512(const portable_keys& k, std::uint8_t out[64], const std::uint8_t in[64]) {
  bitsliced_perm512(std::span<std::uint8_t, 64>(out, 64), bytes64(in, 64), k.rc512);
}

void hash512(const portable_keys& k, std::uint8_t out[32], const std::uint8_t in[64]) {
  bitsliced_state64 q;
  load_wide(q, bytes64(in, 64));  // the whole input is read here
  const bitsliced_state64 q_in = q;
  haraka_rounds<std::uint64_t>(q, k.rc512);
  // Feed-forward in bitsliced form: the store is linear.
  for (std::size_t i = 0; i < 8; ++i) q[i] ^= q_in[i];
  std::array<std::uint8_t, 64> t;
  store_wide(t, q);
  // Truncation: columns 2-3 of blocks 0 and 1, columns 0-1 of blocks 2 and 3.
  std::copy_n(t.begin() + 8, 8, out);
  std::copy_n(t.begin() + 24, 8, out + 8);
  std::copy_n(t.begin() + 32, 8, out + 16);
  std::copy_n(t.begin() + 48, 8, out + 24);
}

void hash256(const portable_keys& k, std::uint8_t out[32], const std::uint8_t in[32]) {
  haraka256_on(std::span<std::uint8_t, 32>(out, 32), bytes32(in, 32), k.rc256);
}

void hash256_sk(const portable_keys& k, std::uint8_t out[32], const std::uint8_t in[32]) {
  haraka256_on(std::span<std::uint8_t, 32>(out, 32), bytes32(in, 32), k.rc256_sk);
}

}  // namespace portable

// The sponge on a context.
void haraka_S(const context& c, std::uint8_t* out, unsigned long long outlen,
              const std::uint8_t* in, unsigned long long inlen) {
  sponge_state s{};
  haraka_S_absorb(c, s, kRate, in, inlen, kDomainByte);

  haraka_S_squeezeblocks(c, out, outlen / kRate, s, kRate);
  out += (outlen / kRate) * kRate;
  const auto tail = static_cast<std::size_t>(outlen % kRate);
  if (tail != 0) {
    std::array<std::uint8_t, kRate> block;
    haraka_S_squeezeblocks(c, block.data(), 1, s, kRate);
    std::copy_n(block.begin(), tail, out);
  }
}

void haraka_S_two(const context& c, std::uint8_t* out_a, std::uint8_t* out_b,
                  unsigned long long outlen, const std::uint8_t* in_a, const std::uint8_t* in_b,
                  unsigned long long inlen) {
  // Both states side by side, so that each squeeze permutes the two at once.
  alignas(64) std::array<sponge_state, 2> s{};
  haraka_S_absorb(c, s[0], kRate, in_a, inlen, kDomainByte);
  haraka_S_absorb(c, s[1], kRate, in_b, inlen, kDomainByte);
  std::uint8_t* out[2] = {out_a, out_b};
  for (unsigned long long done = 0; done < outlen; done += kRate) {
    perm512_many(c, s[0].data(), 2);
    const auto n = static_cast<std::size_t>(std::min<unsigned long long>(kRate, outlen - done));
    for (std::size_t i = 0; i < 2; ++i) {
      std::copy_n(s[i].begin(), n, out[i] + done);
    }
  }
  explicit_bzero(s.data(), sizeof s);
}

void haraka_S_inc_absorb(const context& c, std::uint8_t* s_inc, const std::uint8_t* m,
                         unsigned long long mlen) {
  std::size_t count = s_inc[kRateCountIndex];
  if (count > 0 && count + mlen >= kRate) {
    // Complete the partial block first.
    const std::size_t k = kRate - count;
    for (std::size_t i = 0; i < k; ++i) s_inc[count + i] ^= m[i];
    m += k;
    mlen -= k;
    count = 0;
    perm512(c, s_inc, s_inc);
  }
  if (count == 0) {
    const unsigned long long blocks = mlen / kRate;
    absorb_blocks(c, s_inc, m, blocks);
    m += blocks * kRate;
    mlen -= blocks * kRate;
  }
  for (std::size_t i = 0; i < mlen; ++i) s_inc[count + i] ^= m[i];
  s_inc[kRateCountIndex] = static_cast<std::uint8_t>(count + mlen);
}

void haraka_S_inc_squeeze(const context& c, std::uint8_t* out, unsigned long long outlen,
                          std::uint8_t* s_inc) {
  // Bytes of the current block not yet handed out: the last rate_count of the rate.
  std::size_t count = s_inc[kRateCountIndex];
  const auto first = static_cast<std::size_t>(std::min<unsigned long long>(outlen, count));
  std::copy_n(s_inc + (kRate - count), first, out);
  out += first;
  outlen -= first;
  count -= first;
  while (outlen > 0) {
    perm512(c, s_inc, s_inc);
    const auto n = static_cast<std::size_t>(std::min<unsigned long long>(outlen, kRate));
    std::copy_n(s_inc, n, out);
    out += n;
    outlen -= n;
    count = kRate - n;
  }
  s_inc[kRateCountIndex] = static_cast<std::uint8_t>(count);
}

}  // namespace kelvaris::haraka

using namespace kelvaris::haraka;

extern "C" {

void br_aes_ct_bitslice_Sbox(uint32_t q[8]) { ct_sbox<std::uint32_t>(std::span<std::uint32_t, 8>(q, 8)); }

void br_aes_ct_ortho(uint32_t q[8]) { ct_ortho<std::uint32_t>(std::span<std::uint32_t, 8>(q, 8)); }

void interleave_constant(uint64_t out[8], const uint8_t in[64]) {
  load_wide(std::span<std::uint64_t, 8>(out, 8), bytes64(in, 64));
}

void interleave_constant32(uint32_t out[8], const uint8_t in[32]) {
  load_narrow(std::span<std::uint32_t, 8>(out, 8), bytes32(in, 32));
}

void haraka512_perm(uint8_t out[64], const uint8_t in[64]) { perm512(thread_context(), out, in); }

void haraka512(uint8_t out[32], const uint8_t in[64]) { hash512(thread_context(), out, in); }

void haraka256(uint8_t out[32], const uint8_t in[32]) { hash256(thread_context(), out, in); }

void haraka256_sk(uint8_t out[32], const uint8_t in[32]) { hash256_sk(thread_context(), out, in); }

void haraka_S(uint8_t *out, unsigned long long outlen, const uint8_t *in,
              unsigned long long inlen) {
  kelvaris::haraka::haraka_S(thread_context(), out, outlen, in, inlen);
}

void haraka_S_inc_init(uint8_t *s_inc) { std::fill_n(s_inc, kRateCountIndex + 1, std::uint8_t{0}); }

void haraka_S_inc_absorb(uint8_t *s_inc, const uint8_t *m, unsigned long long mlen) {
  kelvaris::haraka::haraka_S_inc_absorb(thread_context(), s_inc, m, mlen);
}

void haraka_S_inc_finalize(uint8_t *s_inc) {
  s_inc[s_inc[kRateCountIndex]] ^= kDomainByte;
  s_inc[kRate - 1] ^= kFinalByte;
  s_inc[kRateCountIndex] = 0;
}

void haraka_S_inc_squeeze(uint8_t *out, unsigned long long outlen, uint8_t *s_inc) {
  kelvaris::haraka::haraka_S_inc_squeeze(thread_context(), out, outlen, s_inc);
}

}  // extern "C"
