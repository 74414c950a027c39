// Batched Haraka on the bitsliced core: the portable backend's perm512_many,
// thash1_many and prf_many.
//
// A bitsliced word may be a vector of lanes (aes_bitslice.h), each lane an
// independent state: a state of u64x4 words holds four Haraka-512 states, one
// of u32x8 words eight Haraka-256 states. A batch is cut into passes of the
// widest word; the jobs left over share one pass of the narrowest word that
// holds them all, its unused lanes running on zeros.
//
// Round keys are the seeded single-state tables with every word broadcast to
// all lanes, converted once per call. The choice of word type depends on the
// number of jobs only, so everything stays constant time.
// The bitsliced helpers take and return words by value; on targets whose
// vector registers are narrower than a word, GCC notes that passing such
// values between functions compiled for different targets would differ. They
// are all inlined into this file's own functions, so nothing crosses such a
// boundary.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string.h>  // explicit_bzero

#include "hash/aes_bitslice.h"
#include "hash/haraka_backend.h"
#include "hash/haraka_core.h"
#include "hash/haraka_internal.h"

namespace kelvaris::haraka::portable {
namespace {

// The widest words of the passes, per lane width.
using wide512 = u64x4;
using wide256 = u32x8;

constexpr std::size_t HASH = 16;
constexpr std::size_t ADDR = 32;
constexpr std::size_t BLOCK512 = 64;
constexpr std::size_t BLOCK256 = 32;

// Jobs whose intermediate bytes sit on the stack at once: a whole number of
// passes of every wide word.
constexpr std::size_t CHUNK = 32;
static_assert(CHUNK % lanes_of<wide512> == 0 && CHUNK % lanes_of<wide256> == 0);

// Input of the unused lanes of a pass.
constexpr std::array<std::uint8_t, BLOCK512> kZeros{};

template <slice_word W>
using lane_inputs = std::array<const std::uint8_t *, lanes_of<W>>;
template <slice_word W>
using lane_outputs = std::array<std::uint8_t *, lanes_of<W>>;

template <slice_word W>
KELVARIS_ALWAYS_INLINE void set_lane(W &w, std::size_t l, lane_t<W> v) {
  if constexpr (lanes_of<W> == 1) {
    (void)l;
    w = v;
  } else {
    w[l] = v;
  }
}

template <slice_word W>
KELVARIS_ALWAYS_INLINE lane_t<W> get_lane(const W &w, std::size_t l) {
  if constexpr (lanes_of<W> == 1) {
    (void)l;
    return w;
  } else {
    return w[l];
  }
}

// A single-state round-key table with each word broadcast to every lane.
template <slice_word W>
rc_table_of<W> lanes_table(const rc_table_of<lane_t<W>> &rc) {
  rc_table_of<W> out;
  for (std::size_t e = 0; e < rc.size(); ++e) {
    for (std::size_t i = 0; i < 8; ++i) out[e][i] = splat<W>(rc[e][i]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Loads and stores of one state per lane, in the layouts of load_wide and
// load_narrow: every lane is converted on its own, then all lanes are
// transposed together.

template <slice_word W>
  requires std::same_as<lane_t<W>, std::uint64_t>
KELVARIS_ALWAYS_INLINE void load_wide_lanes(bitsliced_state<W> &q, const lane_inputs<W> &in) {
  for (std::size_t l = 0; l < lanes_of<W>; ++l) {
    std::array<std::uint32_t, 16> w;
    br_range_dec32le(w, std::span<const std::uint8_t, BLOCK512>(in[l], BLOCK512));
    for (std::size_t b = 0; b < 4; ++b) {
      std::uint64_t lo = 0;
      std::uint64_t hi = 0;
      br_aes_ct64_interleave_in(lo, hi, std::span<const std::uint32_t, 4>(&w[4 * b], 4));
      set_lane(q[b], l, lo);
      set_lane(q[b + 4], l, hi);
    }
  }
  ct_ortho<W>(q);
}

template <slice_word W>
  requires std::same_as<lane_t<W>, std::uint64_t>
KELVARIS_ALWAYS_INLINE void store_wide_lanes(const lane_outputs<W> &out, bitsliced_state<W> q) {
  ct_ortho<W>(q);
  for (std::size_t l = 0; l < lanes_of<W>; ++l) {
    std::array<std::uint32_t, 16> w;
    for (std::size_t b = 0; b < 4; ++b) {
      br_aes_ct64_interleave_out(std::span<std::uint32_t, 4>(&w[4 * b], 4), get_lane(q[b], l),
                                 get_lane(q[b + 4], l));
    }
    br_range_enc32le(std::span<std::uint8_t, BLOCK512>(out[l], BLOCK512), w);
  }
}

template <slice_word W>
  requires std::same_as<lane_t<W>, std::uint32_t>
KELVARIS_ALWAYS_INLINE void load_narrow_lanes(bitsliced_state<W> &q, const lane_inputs<W> &in) {
  for (std::size_t l = 0; l < lanes_of<W>; ++l) {
    const std::span<const std::uint8_t, BLOCK256> src(in[l], BLOCK256);
    for (std::size_t i = 0; i < 4; ++i) {
      set_lane(q[2 * i], l, br_dec32le(src.subspan(4 * i).first<4>()));
      set_lane(q[2 * i + 1], l, br_dec32le(src.subspan(16 + 4 * i).first<4>()));
    }
  }
  ct_ortho<W>(q);
}

template <slice_word W>
  requires std::same_as<lane_t<W>, std::uint32_t>
KELVARIS_ALWAYS_INLINE void store_narrow_lanes(const lane_outputs<W> &out, bitsliced_state<W> q) {
  ct_ortho<W>(q);
  for (std::size_t l = 0; l < lanes_of<W>; ++l) {
    const std::span<std::uint8_t, BLOCK256> dst(out[l], BLOCK256);
    for (std::size_t i = 0; i < 4; ++i) {
      br_enc32le(dst.subspan(4 * i).first<4>(), get_lane(q[2 * i], l));
      br_enc32le(dst.subspan(16 + 4 * i).first<4>(), get_lane(q[2 * i + 1], l));
    }
  }
}

// ---------------------------------------------------------------------------
// One pass: a permutation of every lane. Each input is read in full before
// any output is written, so an output may be its lane's input.

// Haraka-512, as a permutation or, with the feed-forward, as the hash before
// its truncation.
template <slice_word W, bool FeedForward>
void haraka512_pass(const rc_table_of<W> &rc, const lane_inputs<W> &in,
                    const lane_outputs<W> &out) {
  bitsliced_state<W> q;
  load_wide_lanes<W>(q, in);
  const bitsliced_state<W> q_in = q;
  haraka_rounds<W>(q, rc);
  if constexpr (FeedForward) {
    for (std::size_t i = 0; i < 8; ++i) q[i] ^= q_in[i];  // the store is linear
  }
  store_wide_lanes<W>(out, q);
}

// Haraka-256 with its feed-forward: all 32 bytes of the hash.
template <slice_word W>
void haraka256_pass(const rc_table_of<W> &rc, const lane_inputs<W> &in,
                    const lane_outputs<W> &out) {
  bitsliced_state<W> q;
  load_narrow_lanes<W>(q, in);
  const bitsliced_state<W> q_in = q;
  haraka_rounds<W>(q, rc);
  for (std::size_t i = 0; i < 8; ++i) q[i] ^= q_in[i];
  store_narrow_lanes<W>(out, q);
}

// ---------------------------------------------------------------------------
// Cutting n jobs into passes.

// The word types of one lane width, narrowest first.
template <class L>
struct word_ladder;
template <>
struct word_ladder<std::uint64_t> {
  template <class F>
  static void narrowest_holding(std::size_t count, F &&f) {
    if (count <= 1) {
      f.template operator()<std::uint64_t>();
    } else if (count <= 2) {
      f.template operator()<u64x2>();
    } else {
      f.template operator()<u64x4>();
    }
  }
};
template <>
struct word_ladder<std::uint32_t> {
  template <class F>
  static void narrowest_holding(std::size_t count, F &&f) {
    if (count <= 1) {
      f.template operator()<std::uint32_t>();
    } else if (count <= 2) {
      f.template operator()<u32x2>();
    } else if (count <= 4) {
      f.template operator()<u32x4>();
    } else {
      f.template operator()<u32x8>();
    }
  }
};

// The table of the wide passes of one call, converted only when the call
// has at least one wide pass.
template <slice_word Wide>
std::optional<rc_table_of<Wide>> wide_table(std::size_t n, const rc_table_of<lane_t<Wide>> &rc) {
  if (n < lanes_of<Wide>) {
    return std::nullopt;
  }
  return lanes_table<Wide>(rc);
}

// Calls pass<W>(keys, first, count) over jobs [0, n): whole passes of Wide,
// then one pass of the narrowest word holding the rest. `wide` is empty only
// when n is below one wide pass.
template <slice_word Wide, class Pass>
void run_passes(std::size_t n, const rc_table_of<lane_t<Wide>> &single,
                const std::optional<rc_table_of<Wide>> &wide, Pass &&pass) {
  constexpr std::size_t K = lanes_of<Wide>;
  std::size_t first = 0;
  for (; n - first >= K; first += K) pass.template operator()<Wide>(*wide, first, K);
  const std::size_t rest = n - first;
  if (rest == 0) {
    return;
  }
  word_ladder<lane_t<Wide>>::narrowest_holding(rest, [&]<slice_word W>() {
    if constexpr (lanes_of<W> == 1) {
      pass.template operator()<W>(single, first, rest);
    } else {
      const rc_table_of<W> rc = lanes_table<W>(single);
      pass.template operator()<W>(rc, first, rest);
    }
  });
}

// Lane pointers for jobs [first, first + count): real buffers, then zeros in
// and a scratch block out for the unused lanes.
template <slice_word W, class In, class Out>
KELVARIS_ALWAYS_INLINE void lane_pointers(lane_inputs<W> &in, lane_outputs<W> &out,
                                          std::size_t first, std::size_t count,
                                          std::uint8_t *scratch, In in_of, Out out_of) {
  for (std::size_t l = 0; l < lanes_of<W>; ++l) {
    in[l] = l < count ? in_of(first + l) : kZeros.data();
    out[l] = l < count ? out_of(first + l) : scratch;
  }
}

// Haraka-512 (FeedForward: before truncation) of n 64-byte blocks, in place.
template <bool FeedForward>
void haraka512_blocks(std::span<std::array<std::uint8_t, BLOCK512>> blocks,
                      const rc_table_of<std::uint64_t> &single,
                      const std::optional<rc_table_of<wide512>> &wide) {
  run_passes<wide512>(blocks.size(), single, wide,
                      [&]<slice_word W>(const rc_table_of<W> &rc, std::size_t first,
                                        std::size_t count) {
                        alignas(64) std::array<std::uint8_t, BLOCK512> scratch;
                        lane_inputs<W> in;
                        lane_outputs<W> out;
                        lane_pointers<W>(
                            in, out, first, count, scratch.data(),
                            [&](std::size_t j) { return blocks[j].data(); },
                            [&](std::size_t j) { return blocks[j].data(); });
                        haraka512_pass<W, FeedForward>(rc, in, out);
                      });
}

// Haraka-256 of the 32 bytes at in_of(j), for j < n, into out[j].
template <class In>
void haraka256_blocks(std::span<std::array<std::uint8_t, BLOCK256>> out_blocks, In in_of,
                      const rc_table_of<std::uint32_t> &single,
                      const std::optional<rc_table_of<wide256>> &wide) {
  run_passes<wide256>(out_blocks.size(), single, wide,
                      [&]<slice_word W>(const rc_table_of<W> &rc, std::size_t first,
                                        std::size_t count) {
                        alignas(64) std::array<std::uint8_t, BLOCK256> scratch;
                        lane_inputs<W> in;
                        lane_outputs<W> out;
                        lane_pointers<W>(
                            in, out, first, count, scratch.data(), in_of,
                            [&](std::size_t j) { return out_blocks[j].data(); });
                        haraka256_pass<W>(rc, in, out);
                      });
}

}  // namespace

void perm512_many(std::uint8_t *states, std::size_t n) {
  const rc_table_of<std::uint64_t> &single = tweaked512_rc64;
  const auto wide = wide_table<wide512>(n, single);
  run_passes<wide512>(n, single, wide,
                      [&]<slice_word W>(const rc_table_of<W> &rc, std::size_t first,
                                        std::size_t count) {
                        alignas(64) std::array<std::uint8_t, BLOCK512> scratch;
                        lane_inputs<W> in;
                        lane_outputs<W> out;
                        const auto state = [&](std::size_t j) { return states + BLOCK512 * j; };
                        lane_pointers<W>(in, out, first, count, scratch.data(), state, state);
                        haraka512_pass<W, false>(rc, in, out);
                      });
}

void thash1_many(std::span<const thash1_job> jobs) {
  const auto wide512_rc = wide_table<wide512>(jobs.size(), tweaked512_rc64);
  const auto wide256_rc = wide_table<wide256>(jobs.size(), tweaked256_rc32);
  while (!jobs.empty()) {
    const std::size_t n = std::min(CHUNK, jobs.size());
    // Bitmasks: the first 16 bytes of Haraka-256 of each address.
    std::array<std::array<std::uint8_t, BLOCK256>, CHUNK> masks;
    haraka256_blocks(std::span(masks).first(n), [&](std::size_t j) { return jobs[j].addr; },
                     tweaked256_rc32, wide256_rc);
    // Haraka-512 of address | input ^ bitmask | zeros; the hash is bytes 8-15
    // and 24-31 of the permutation with feed-forward.
    std::array<std::array<std::uint8_t, BLOCK512>, CHUNK> blocks;
    for (std::size_t j = 0; j < n; ++j) {
      std::memcpy(blocks[j].data(), jobs[j].addr, ADDR);
      for (std::size_t i = 0; i < HASH; ++i) blocks[j][ADDR + i] = jobs[j].in[i] ^ masks[j][i];
      std::fill_n(blocks[j].begin() + ADDR + HASH, HASH, std::uint8_t{0});
    }
    haraka512_blocks<true>(std::span(blocks).first(n), tweaked512_rc64, wide512_rc);
    for (std::size_t j = 0; j < n; ++j) {
      std::memcpy(jobs[j].out, blocks[j].data() + 8, 8);
      std::memcpy(jobs[j].out + 8, blocks[j].data() + 24, 8);
    }
    jobs = jobs.subspan(n);
  }
}

void prf_many(std::span<const prf_job> jobs) {
  const auto wide = wide_table<wide256>(jobs.size(), tweaked256_rc32_sseed);
  std::array<std::array<std::uint8_t, BLOCK256>, CHUNK> hashed;
  while (!jobs.empty()) {
    const std::size_t n = std::min(CHUNK, jobs.size());
    haraka256_blocks(std::span(hashed).first(n), [&](std::size_t j) { return jobs[j].addr; },
                     tweaked256_rc32_sseed, wide);
    for (std::size_t j = 0; j < n; ++j) std::memcpy(jobs[j].out, hashed[j].data(), HASH);
    jobs = jobs.subspan(n);
  }
  explicit_bzero(hashed.data(), sizeof hashed);  // secret values
}

}  // namespace kelvaris::haraka::portable
