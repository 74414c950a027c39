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
#include "hash/haraka_round_constants.h"

namespace kelvaris::haraka {
namespace {

// The published round constants, shared with every other Haraka core.
constexpr const auto &kRoundConstants = ROUND_CONSTANT_BYTES;

// Entry e holds RC(4e), RC(4e+1), RC(4e+2), RC(4e+3) as the round keys of
// blocks 0..3, loaded into the 64-bit bitsliced form.
constexpr rc64_table make_default_rc64() {
  // The table size bounds e. As this runs at compile time, an entry that reached past RC39 would
  // stop the build instead of reading beyond the constants.
  rc64_table table{};
  for (std::size_t e = 0; e < table.size(); ++e) {
    std::array<std::uint8_t, 64> bytes{};
    for (std::size_t b = 0; b < 4; ++b) {
      // For e = 2 and b = 3 this picks RC11 and puts it at bytes 48..63, the place load_wide reads
      // block 3 from.
      const auto &rc = kRoundConstants[4 * e + b];
      std::copy(rc.begin(), rc.end(), bytes.begin() + 16 * b);
    }
    load_wide(table[e], bytes);
  }
  return table;
}

constexpr rc64_table kDefaultRc64 = make_default_rc64();
// Word 0 holds bit 0 of each byte, block 0 lowest. The first bytes of RC0..RC3 are 9d, 17, 14 and
// 79, whose low bits 1, 1, 0, 1 form the last hex digit, B. A changed byte order or bit layout
// shows up here at build time.
static_assert(kDefaultRc64[0][0] == 0x24CF0AB9086F628BULL,
              "bitsliced default Haraka-512 constants do not match their check value");

}  // namespace

// constinit forces initialisation at compile time, so static constructors elsewhere cannot run
// before the constants are in place.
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
  // Left uninitialised because load_narrow writes all eight words.
  bitsliced_state32 q;
  load_narrow(q, in);
  // The rounds work in place, so the input has to be kept aside here for the feed-forward.
  const bitsliced_state32 q_in = q;
  haraka_rounds<std::uint32_t>(q, rc);
  for (std::size_t i = 0; i < 8; ++i) q[i] ^= q_in[i];
  store_narrow(out, q);
}

// Bytes of the 64-byte state that meet input or output between two permutations. The other 32
// bytes change only through the permutation.
constexpr std::size_t kRate = 32;
// Padding byte placed directly after the last message byte.
constexpr std::uint8_t kDomainByte = 0x1F;
// Padding bit set in the last byte of the rate. With 31 bytes left over, both paddings share byte
// 31, which becomes 0x1F | 0x80 = 0x9F.
constexpr std::uint8_t kFinalByte = 0x80;
// Position of the counter byte behind the state, so an incremental state takes 65 bytes. While
// absorbing, it counts the bytes already in the open block; after finalize, it counts the output
// bytes not yet handed out.
constexpr std::size_t kRateCountIndex = 64;

using sponge_state = std::array<std::uint8_t, 64>;

// Haraka-512 permutation; the whole input is read before the output is written.
KELVARIS_ALWAYS_INLINE void bitsliced_perm512(std::span<std::uint8_t, 64> out, bytes64 in,
                                              const rc64_table& rc) {
  // There is no feed-forward here, unlike in the hashes: the sponge needs the bare permutation.
  bitsliced_state64 q;
  load_wide(q, in);
  haraka_rounds<std::uint64_t>(q, rc);
  store_wide(out, q);
}

// Absorbs the whole input into a zero state and pads the last partial block.
void haraka_S_absorb(const context& c, sponge_state& s, std::size_t rate, const std::uint8_t* m,
                     unsigned long long mlen, std::uint8_t domain) {
  // For mlen = 70 this gives two whole blocks and 6 bytes left, so the domain byte lands at index
  // 6 and the final bit in byte 31. For mlen = 64 nothing is left over and a block of padding
  // alone follows.
  const unsigned long long blocks = mlen / rate;
  // absorb_blocks steps by kRate whatever rate says, and the padding block below is kRate bytes
  // long, so rate has to equal kRate, as it does in the calls here.
  absorb_blocks(c, s.data(), m, blocks);
  m += blocks * rate;
  mlen -= blocks * rate;
  std::array<std::uint8_t, kRate> block{};
  std::copy_n(m, static_cast<std::size_t>(mlen), block.begin());
  // mlen is now below rate, so there is room for the domain byte even when 31 bytes remain.
  block[static_cast<std::size_t>(mlen)] = domain;
  // OR rather than assignment, since the domain byte may already be in this position.
  block[rate - 1] |= kFinalByte;
  // The padded block is only added, not permuted. The squeeze starts with a permutation, and one
  // here as well would change the output.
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

// Raw pointers become fixed-size spans without any check, so both buffers must really hold 64
// bytes.
void perm512(const portable_keys& k, std::uint8_t out[64], const std::uint8_t in[64]) {
  bitsliced_perm512(std::span<std::uint8_t, 64>(out, 64), bytes64(in, 64), k.rc512);
}

void hash512(const portable_keys& k, std::uint8_t out[32], const std::uint8_t in[64]) {
  bitsliced_state64 q;
  load_wide(q, bytes64(in, 64));  // the whole input is read here
  // Saved before the rounds overwrite q, for the feed-forward below.
  const bitsliced_state64 q_in = q;
  haraka_rounds<std::uint64_t>(q, k.rc512);
  // Feed-forward in bitsliced form: the store is linear.
  for (std::size_t i = 0; i < 8; ++i) q[i] ^= q_in[i];
  // The store yields 64 bytes while out has room for 32, so it goes through a scratch array. Bytes
  // 8..15, 24..31, 32..39 and 48..55 of it are kept, in that order.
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

// Same computation as hash256, but with the rc256_sk table in place of rc256.
void hash256_sk(const portable_keys& k, std::uint8_t out[32], const std::uint8_t in[32]) {
  haraka256_on(std::span<std::uint8_t, 32>(out, 32), bytes32(in, 32), k.rc256_sk);
}

}  // namespace portable

// The sponge on a context.
void haraka_S(const context& c, std::uint8_t* out, unsigned long long outlen,
              const std::uint8_t* in, unsigned long long inlen) {
  // Must start as zeros, because absorbing XORs into it.
  sponge_state s{};
  haraka_S_absorb(c, s, kRate, in, inlen, kDomainByte);

  // With outlen = 70, two whole blocks are written straight to out and the remaining 6 bytes come
  // from a third.
  haraka_S_squeezeblocks(c, out, outlen / kRate, s, kRate);
  out += (outlen / kRate) * kRate;
  const auto tail = static_cast<std::size_t>(outlen % kRate);
  // Skipping an empty tail saves a permutation whose output nobody would read.
  if (tail != 0) {
    // The squeeze writes a full 32 bytes, which would run past the end of out, so the last block
    // takes a detour.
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
  // The inputs are absorbed one after the other. They share inlen, and the output loop below also
  // keeps both states in step.
  haraka_S_absorb(c, s[0], kRate, in_a, inlen, kDomainByte);
  haraka_S_absorb(c, s[1], kRate, in_b, inlen, kDomainByte);
  std::uint8_t* out[2] = {out_a, out_b};
  for (unsigned long long done = 0; done < outlen; done += kRate) {
    // The two states are adjacent in the array, so the pointer to the first with a count of 2
    // covers both. This permutation also processes the padded block that absorbing left pending.
    perm512_many(c, s[0].data(), 2);
    // For outlen = 40 the passes copy 32 and then 8 bytes.
    const auto n = static_cast<std::size_t>(std::min<unsigned long long>(kRate, outlen - done));
    for (std::size_t i = 0; i < 2; ++i) {
      std::copy_n(s[i].begin(), n, out[i] + done);
    }
  }
  // A plain memset of an array about to go out of scope may be optimised away; explicit_bzero is
  // not.
  explicit_bzero(s.data(), sizeof s);
}

void haraka_S_inc_absorb(const context& c, std::uint8_t* s_inc, const std::uint8_t* m,
                         unsigned long long mlen) {
  std::size_t count = s_inc[kRateCountIndex];
  // With count = 20 and mlen = 15, 12 bytes fill the block, it is permuted, and the last 3 bytes
  // end up at positions 0..2 with a stored count of 3.
  if (count > 0 && count + mlen >= kRate) {
    // Complete the partial block first.
    const std::size_t k = kRate - count;
    for (std::size_t i = 0; i < k; ++i) s_inc[count + i] ^= m[i];
    m += k;
    mlen -= k;
    count = 0;
    perm512(c, s_inc, s_inc);
  }
  // A count still above zero means the message does not fill the open block, so there are no whole
  // blocks to take.
  if (count == 0) {
    const unsigned long long blocks = mlen / kRate;
    absorb_blocks(c, s_inc, m, blocks);
    m += blocks * kRate;
    mlen -= blocks * kRate;
  }
  for (std::size_t i = 0; i < mlen; ++i) s_inc[count + i] ^= m[i];
  // The sum is at most 31, as a block is permuted as soon as it is full. Finalize relies on this
  // to find room for its domain byte, and the split of a message over several calls does not
  // affect the state.
  s_inc[kRateCountIndex] = static_cast<std::uint8_t>(count + mlen);
}

void haraka_S_inc_squeeze(const context& c, std::uint8_t* out, unsigned long long outlen,
                          std::uint8_t* s_inc) {
  // Bytes of the current block not yet handed out: the last rate_count of the rate.
  std::size_t count = s_inc[kRateCountIndex];
  // Leftovers of the previous call go out first. If 8 bytes of a block were used, count is 24 and
  // reading resumes at offset 32 - 24 = 8.
  const auto first = static_cast<std::size_t>(std::min<unsigned long long>(outlen, count));
  std::copy_n(s_inc + (kRate - count), first, out);
  out += first;
  outlen -= first;
  count -= first;
  while (outlen > 0) {
    // Runs only when more output is wanted, so a request met from the leftovers, or one of zero
    // bytes, leaves the 64 state bytes as they are.
    perm512(c, s_inc, s_inc);
    const auto n = static_cast<std::size_t>(std::min<unsigned long long>(outlen, kRate));
    std::copy_n(s_inc, n, out);
    out += n;
    outlen -= n;
    // Zero after a full block; after a last piece of 8 bytes it is 24, which the next call picks
    // up.
    count = kRate - n;
  }
  s_inc[kRateCountIndex] = static_cast<std::uint8_t>(count);
}

}  // namespace kelvaris::haraka

using namespace kelvaris::haraka;

extern "C" {

void br_aes_ct_bitslice_Sbox(uint32_t q[8]) { ct_sbox<std::uint32_t>(std::span<std::uint32_t, 8>(q, 8)); }

// Applying it twice restores the words, so the same call converts in both directions.
void br_aes_ct_ortho(uint32_t q[8]) { ct_ortho<std::uint32_t>(std::span<std::uint32_t, 8>(q, 8)); }

// Takes four 16-byte round constants and produces one table entry in the form that the 64-bit
// rounds add to their state.
void interleave_constant(uint64_t out[8], const uint8_t in[64]) {
  load_wide(std::span<std::uint64_t, 8>(out, 8), bytes64(in, 64));
}

// The two-block counterpart, for the 32-bit rounds.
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

// Clears the 64 state bytes and the counter. It has to run before the first absorb, which XORs
// into the state and reads the counter.
void haraka_S_inc_init(uint8_t *s_inc) { std::fill_n(s_inc, kRateCountIndex + 1, std::uint8_t{0}); }

void haraka_S_inc_absorb(uint8_t *s_inc, const uint8_t *m, unsigned long long mlen) {
  kelvaris::haraka::haraka_S_inc_absorb(thread_context(), s_inc, m, mlen);
}

void haraka_S_inc_finalize(uint8_t *s_inc) {
  // The counter is the index of the first free byte in the open block, so this pads exactly where
  // the message ended. Call it once, after the last absorb: a second call would XOR more padding
  // into the state.
  s_inc[s_inc[kRateCountIndex]] ^= kDomainByte;
  s_inc[kRate - 1] ^= kFinalByte;
  // From here on the counter means unread output. Zero makes the first squeeze permute before it
  // hands out anything, which processes the padded block.
  s_inc[kRateCountIndex] = 0;
}

void haraka_S_inc_squeeze(uint8_t *out, unsigned long long outlen, uint8_t *s_inc) {
  kelvaris::haraka::haraka_S_inc_squeeze(thread_context(), out, outlen, s_inc);
}

}  // extern "C"
