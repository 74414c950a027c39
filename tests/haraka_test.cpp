// Tests of the bitsliced AES core, the Haraka permutations and the Haraka-S
// sponge.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hash/aes_bitslice.h"
#include "hash/haraka.h"
#include "hash/haraka_backend.h"
#include "hash/haraka_core.h"
#include "hash/haraka_internal.h"
#include "hash/haraka_portable_batch.h"

namespace {

namespace hk = kelvaris::haraka;
using bytes = std::vector<std::uint8_t>;

// FIPS-197 S-box.
constexpr std::array<std::uint8_t, 256> kFipsSbox = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Plain byte-wise FIPS-197 round (SubBytes, ShiftRows, MixColumns,
// AddRoundKey) on one 16-byte block; byte j is row j % 4 of column j / 4.
std::array<std::uint8_t, 16> fips_round(const std::array<std::uint8_t, 16>& in,
                                        const std::array<std::uint8_t, 16>& key) {
  const auto at = [](int r, int c) { return static_cast<std::size_t>(r + 4 * c); };
  const auto xtime = [](std::uint8_t a) {
    return static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0x00));
  };
  std::array<std::uint8_t, 16> s{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) s[at(r, c)] = kFipsSbox[in[at(r, (c + r) % 4)]];
  }
  std::array<std::uint8_t, 16> out{};
  for (int c = 0; c < 4; ++c) {
    const std::uint8_t a0 = s[at(0, c)], a1 = s[at(1, c)], a2 = s[at(2, c)], a3 = s[at(3, c)];
    // 2a0 + 3a1 + a2 + a3 and its rotations.
    out[at(0, c)] = static_cast<std::uint8_t>(xtime(a0) ^ xtime(a1) ^ a1 ^ a2 ^ a3);
    out[at(1, c)] = static_cast<std::uint8_t>(a0 ^ xtime(a1) ^ xtime(a2) ^ a2 ^ a3);
    out[at(2, c)] = static_cast<std::uint8_t>(a0 ^ a1 ^ xtime(a2) ^ xtime(a3) ^ a3);
    out[at(3, c)] = static_cast<std::uint8_t>(xtime(a0) ^ a0 ^ a1 ^ a2 ^ xtime(a3));
  }
  for (std::size_t j = 0; j < 16; ++j) out[j] ^= key[j];
  return out;
}

bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  bytes v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

bytes from_hex(const std::string& hex) {
  bytes v;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    v.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return v;
}

bytes counting_bytes(std::size_t n) {
  bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

std::array<std::uint8_t, 64> store64(hk::bitsliced_state64 q) {
  std::array<std::uint8_t, 64> out{};
  hk::store_wide(out, q);
  return out;
}

std::array<std::uint8_t, 32> store32(hk::bitsliced_state32 q) {
  std::array<std::uint8_t, 32> out{};
  hk::store_narrow(out, q);
  return out;
}

// The 40 published round constants, 16 bytes each, recovered by storing the
// ten entries of the default Haraka-512 table (entry e = RC(4e)..RC(4e+3)).
bytes published_round_constants() {
  bytes rc;
  for (const auto& entry : hk::haraka512_rc64) {
    const auto block = store64(entry);
    rc.insert(rc.end(), block.begin(), block.end());
  }
  return rc;
}

// Loads every table the way the published Haraka v2 designs use them:
// Haraka-512 AES round e of block b on RC(4e + b), Haraka-256 on RC(2e + b).
// The exported functions run on the calling thread's context.
void load_published_tables() {
  hk::bitsliced_tables t;
  t.rc512 = hk::haraka512_rc64;
  const bytes rc = published_round_constants();
  for (std::size_t e = 0; e < 10; ++e) {
    interleave_constant32(t.rc256[e].data(), rc.data() + 32 * e);
  }
  t.rc256_sk = t.rc256;
  hk::set_tables(hk::thread_context(), t, hk::active_backend());
}

// Changes the calling thread's tables with `edit`.
template <class Edit>
void edit_tables(Edit&& edit) {
  hk::bitsliced_tables t = hk::tables_of(hk::thread_context());
  edit(t);
  hk::set_tables(hk::thread_context(), t, hk::active_backend());
}

// Every hash test runs on each backend the CPU has; they all compute the
// same bytes.
class HarakaTest : public ::testing::TestWithParam<hk::backend> {
 protected:
  void SetUp() override {
    if (!hk::use_backend(GetParam())) {
      GTEST_SKIP() << "this CPU has no " << hk::backend_name(GetParam()) << " backend";
    }
    load_published_tables();
  }
  void TearDown() override { hk::use_backend(hk::best_backend()); }
  std::mt19937_64 rng_{20240611};
};

// ---------------------------------------------------------------------------
// Byte order, loads and stores.

TEST(ByteOrder, LittleEndianFromAnyAddress) {
  const std::array<std::uint8_t, 7> buf = {0xff, 0x01, 0x02, 0x03, 0x04, 0xff, 0xff};
  EXPECT_EQ(hk::br_dec32le(std::span(buf).subspan<1, 4>()), 0x04030201U);

  std::array<std::uint8_t, 7> out{};
  hk::br_enc32le(std::span(out).subspan<3, 4>(), 0x04030201U);
  EXPECT_EQ(out, (std::array<std::uint8_t, 7>{0, 0, 0, 0x01, 0x02, 0x03, 0x04}));

  const std::array<std::uint8_t, 8> two = {1, 2, 3, 4, 5, 6, 7, 8};
  std::array<std::uint32_t, 2> w{};
  hk::br_range_dec32le(w, two);
  EXPECT_EQ(w, (std::array<std::uint32_t, 2>{0x04030201U, 0x08070605U}));
  std::array<std::uint8_t, 8> back{};
  hk::br_range_enc32le(back, w);
  EXPECT_EQ(back, two);
}

TEST(LoadStore, RoundTripsBothWidths) {
  std::mt19937_64 rng(1);
  for (int iter = 0; iter < 20; ++iter) {
    const bytes in = random_bytes(rng, 64);
    hk::bitsliced_state64 q{};
    hk::load_wide(q, std::span<const std::uint8_t, 64>(in.data(), 64));
    const auto out64 = store64(q);
    EXPECT_TRUE(std::equal(out64.begin(), out64.end(), in.begin()));

    hk::bitsliced_state32 p{};
    hk::load_narrow(p, std::span<const std::uint8_t, 32>(in.data(), 32));
    const auto out32 = store32(p);
    EXPECT_TRUE(std::equal(out32.begin(), out32.end(), in.begin()));

    // The exported constant converters are exactly these loads.
    hk::bitsliced_state64 k64{};
    interleave_constant(k64.data(), in.data());
    EXPECT_EQ(k64, q);
    hk::bitsliced_state32 k32{};
    interleave_constant32(k32.data(), in.data());
    EXPECT_EQ(k32, p);
  }
}

// A single set bit i of byte j of block b lands at one documented position.
TEST(LoadStore, SingleBitPositionsWide) {
  for (std::size_t byte = 0; byte < 64; ++byte) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      std::array<std::uint8_t, 64> in{};
      in[byte] = static_cast<std::uint8_t>(1U << bit);
      hk::bitsliced_state64 q{};
      hk::load_wide(q, in);
      const std::size_t b = byte / 16, j = byte % 16;
      const unsigned pos = static_cast<unsigned>(16 * (j % 4) + 4 * (j / 4) + b);
      for (unsigned w = 0; w < 8; ++w) {
        EXPECT_EQ(q[w], w == bit ? (std::uint64_t{1} << pos) : 0U)
            << "byte " << byte << " bit " << bit << " word " << w;
      }
    }
  }
}

TEST(LoadStore, SingleBitPositionsNarrow) {
  for (std::size_t byte = 0; byte < 32; ++byte) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      std::array<std::uint8_t, 32> in{};
      in[byte] = static_cast<std::uint8_t>(1U << bit);
      hk::bitsliced_state32 q{};
      hk::load_narrow(q, in);
      const std::size_t b = byte / 16, j = byte % 16;
      const unsigned pos = static_cast<unsigned>(8 * (j % 4) + 2 * (j / 4) + b);
      for (unsigned w = 0; w < 8; ++w) {
        EXPECT_EQ(q[w], w == bit ? (std::uint32_t{1} << pos) : 0U)
            << "byte " << byte << " bit " << bit << " word " << w;
      }
    }
  }
}

// Ortho transposes each 8x8 block of bits (bit 8k+j of word i <-> bit 8k+i of
// word j), hence is its own inverse.
template <class W, class Ortho>
void check_ortho(Ortho ortho) {
  std::mt19937_64 rng(2);
  for (int iter = 0; iter < 20; ++iter) {
    std::array<W, 8> q{};
    for (auto& w : q) w = static_cast<W>(rng());
    std::array<W, 8> t = q;
    ortho(t);
    for (unsigned i = 0; i < 8; ++i) {
      for (unsigned j = 0; j < 8; ++j) {
        for (unsigned k = 0; k < sizeof(W); ++k) {
          EXPECT_EQ((q[i] >> (8 * k + j)) & 1, (t[j] >> (8 * k + i)) & 1);
        }
      }
    }
    ortho(t);
    EXPECT_EQ(t, q);
  }
}

TEST(Ortho, TransposesAndIsItsOwnInverse) {
  check_ortho<std::uint64_t>([](hk::bitsliced_state64& q) { hk::br_aes_ct64_ortho(q); });
  check_ortho<std::uint32_t>([](hk::bitsliced_state32& q) { br_aes_ct_ortho(q.data()); });
}

TEST(Rotations, SwapHalves) {
  EXPECT_EQ(hk::rotr32(0x0123456789abcdefULL), 0x89abcdef01234567ULL);
  EXPECT_EQ(hk::rotr16(0x01234567U), 0x45670123U);
}

// ---------------------------------------------------------------------------
// S-box: every byte value at every bit position, against the FIPS-197 table.

template <class W, class Sbox>
void check_sbox_exhaustive(Sbox sbox) {
  constexpr unsigned positions = 8 * sizeof(W);
  for (unsigned first = 0; first < 256; first += positions) {
    std::array<W, 8> q{};
    for (unsigned p = 0; p < positions; ++p) {
      for (unsigned i = 0; i < 8; ++i) q[i] |= static_cast<W>(static_cast<W>(((first + p) >> i) & 1) << p);
    }
    sbox(q);
    for (unsigned p = 0; p < positions; ++p) {
      unsigned got = 0;
      for (unsigned i = 0; i < 8; ++i) got |= static_cast<unsigned>((q[i] >> p) & 1) << i;
      EXPECT_EQ(got, kFipsSbox[first + p]) << "input 0x" << std::hex << first + p;
    }
  }
}

TEST(Sbox, ExhaustiveWide) {
  check_sbox_exhaustive<std::uint64_t>(
      [](hk::bitsliced_state64& q) { hk::br_aes_ct64_bitslice_Sbox(q); });
}

TEST(Sbox, ExhaustiveNarrow) {
  check_sbox_exhaustive<std::uint32_t>(
      [](hk::bitsliced_state32& q) { br_aes_ct_bitslice_Sbox(q.data()); });
}

// ---------------------------------------------------------------------------
// One bitsliced round equals the FIPS-197 round on every block.

template <std::size_t Blocks, class Load, class Round, class Store>
void check_round(Load load, Round round, Store store) {
  std::mt19937_64 rng(3);
  for (int iter = 0; iter < 50; ++iter) {
    const bytes in = random_bytes(rng, 16 * Blocks);
    const bytes key = random_bytes(rng, 16 * Blocks);
    auto q = load(in);
    const auto k = load(key);
    round(q, k);
    const auto out = store(q);
    for (std::size_t b = 0; b < Blocks; ++b) {
      std::array<std::uint8_t, 16> blk{}, kb{};
      std::copy_n(in.begin() + 16 * b, 16, blk.begin());
      std::copy_n(key.begin() + 16 * b, 16, kb.begin());
      const auto want = fips_round(blk, kb);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin() + 16 * b))
          << "iteration " << iter << " block " << b;
    }
  }
}

TEST(AesRound, WideEqualsFips197OnEachBlock) {
  check_round<4>(
      [](const bytes& v) {
        hk::bitsliced_state64 q{};
        hk::load_wide(q, std::span<const std::uint8_t, 64>(v.data(), 64));
        return q;
      },
      [](hk::bitsliced_state64& q, const hk::bitsliced_state64& k) {
        hk::br_aes_ct64_bitslice_Sbox(q);
        hk::shift_rows(q);
        hk::mix_columns(q);
        hk::add_round_key(q, k);
      },
      store64);
}

TEST(AesRound, NarrowEqualsFips197OnEachBlock) {
  check_round<2>(
      [](const bytes& v) {
        hk::bitsliced_state32 q{};
        hk::load_narrow(q, std::span<const std::uint8_t, 32>(v.data(), 32));
        return q;
      },
      [](hk::bitsliced_state32& q, const hk::bitsliced_state32& k) {
        br_aes_ct_bitslice_Sbox(q.data());
        hk::shift_rows32(q);
        hk::mix_columns32(q);
        hk::add_round_key32(q, k);
      },
      store32);
}

// ---------------------------------------------------------------------------
// MIX steps move whole 32-bit columns: output column i takes input column
// pi(i), columns numbered 4 * block + column.

template <std::size_t Columns, class State, class Load, class Store, class Mix>
void check_mix(const std::array<std::size_t, Columns>& pi, Load load, Store store, Mix mix) {
  std::mt19937_64 rng(4);
  const bytes in = random_bytes(rng, 4 * Columns);
  State q = load(in);
  for (auto& w : q) w = mix(w);
  const auto out = store(q);
  for (std::size_t i = 0; i < Columns; ++i) {
    EXPECT_TRUE(std::equal(out.begin() + 4 * i, out.begin() + 4 * i + 4, in.begin() + 4 * pi[i]))
        << "output column " << i;
  }
}

TEST(Mix, Haraka512MovesColumns) {
  check_mix<16, hk::bitsliced_state64>(
      std::array<std::size_t, 16>{3, 11, 7, 15, 8, 0, 12, 4, 9, 1, 13, 5, 2, 10, 6, 14},
      [](const bytes& v) {
        hk::bitsliced_state64 q{};
        hk::load_wide(q, std::span<const std::uint8_t, 64>(v.data(), 64));
        return q;
      },
      store64, hk::mix512_word);
}

TEST(Mix, Haraka256MovesColumns) {
  check_mix<8, hk::bitsliced_state32>(
      std::array<std::size_t, 8>{0, 4, 1, 5, 2, 6, 3, 7},
      [](const bytes& v) {
        hk::bitsliced_state32 q{};
        hk::load_narrow(q, std::span<const std::uint8_t, 32>(v.data(), 32));
        return q;
      },
      store32, hk::mix256_word);
}

// ---------------------------------------------------------------------------
// Round-constant table and the published Haraka v2 test vectors.

TEST(Tables, DefaultTableHoldsPublishedConstantsInOrder) {
  EXPECT_EQ(hk::haraka512_rc64[0][0], 0x24CF0AB9086F628BULL);
  const bytes rc = published_round_constants();
  ASSERT_EQ(rc.size(), 640U);
  // RC0 and RC39 as published.
  EXPECT_EQ(bytes(rc.begin(), rc.begin() + 16), from_hex("9d7b8175f0fec5b20ac020e64c708406"));
  EXPECT_EQ(bytes(rc.end() - 16, rc.end()), from_hex("a19dc5e9fdbdd64a8882280203cc6a75"));
}

TEST_P(HarakaTest, Haraka512PublishedVector) {
  const bytes in = counting_bytes(64);
  std::array<std::uint8_t, 32> out{};
  haraka512(out.data(), in.data());
  EXPECT_EQ(bytes(out.begin(), out.end()),
            from_hex("be7f723b4e80a99813b292287f306f625a6d57331cae5f34dd9277b0945be2aa"));
}

TEST_P(HarakaTest, Haraka256PublishedVector) {
  const bytes in = counting_bytes(32);
  const bytes want = from_hex("8027ccb87949774b78d0545fb72bf70c695c2a0923cbd47bba1159efbf2b2c1c");
  std::array<std::uint8_t, 32> out{};
  haraka256(out.data(), in.data());
  EXPECT_EQ(bytes(out.begin(), out.end()), want);
  haraka256_sk(out.data(), in.data());
  EXPECT_EQ(bytes(out.begin(), out.end()), want);
}

// Each Haraka-256 entry point reads its own table and nothing else.
TEST_P(HarakaTest, Haraka256VariantsReadTheirOwnTables) {
  const bytes in = counting_bytes(32);
  std::array<std::uint8_t, 32> pub{}, sk{};
  haraka256(pub.data(), in.data());
  edit_tables([](hk::bitsliced_tables& t) { t.rc256_sk[9][3] ^= 1; });
  haraka256_sk(sk.data(), in.data());
  EXPECT_NE(sk, pub);
  std::array<std::uint8_t, 32> pub_again{};
  haraka256(pub_again.data(), in.data());
  EXPECT_EQ(pub_again, pub);

  edit_tables([](hk::bitsliced_tables& t) { t.rc256[0][0] ^= 1; });
  haraka256(pub_again.data(), in.data());
  EXPECT_NE(pub_again, pub);
}

// haraka512 is the permutation with feed-forward and truncation.
TEST_P(HarakaTest, Haraka512IsTruncatedFeedForwardOfPermutation) {
  const bytes in = random_bytes(rng_, 64);
  std::array<std::uint8_t, 64> p{};
  haraka512_perm(p.data(), in.data());
  for (std::size_t i = 0; i < 64; ++i) p[i] ^= in[i];
  bytes want(32);
  const std::array<std::size_t, 4> kept = {8, 24, 32, 48};
  for (std::size_t i = 0; i < kept.size(); ++i) {
    std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(kept[i]), 8, want.begin() + 8 * static_cast<std::ptrdiff_t>(i));
  }
  std::array<std::uint8_t, 32> out{};
  haraka512(out.data(), in.data());
  EXPECT_EQ(bytes(out.begin(), out.end()), want);
}

TEST_P(HarakaTest, InPlaceWhereAllowed) {
  const bytes in = random_bytes(rng_, 96);
  std::array<std::uint8_t, 64> perm{};
  haraka512_perm(perm.data(), in.data());
  std::array<std::uint8_t, 32> hash{};
  haraka512(hash.data(), in.data());

  bytes buf(in.begin(), in.begin() + 64);
  haraka512_perm(buf.data(), buf.data());
  EXPECT_TRUE(std::equal(perm.begin(), perm.end(), buf.begin()));

  // The input sits at bytes 32..95; the output overlaps it from before its
  // start, at its start, in its middle and at its end.
  for (std::size_t out_pos : {16, 32, 48, 64}) {
    bytes b(96, 0);
    std::copy_n(in.begin(), 64, b.begin() + 32);
    haraka512(b.data() + out_pos, b.data() + 32);
    EXPECT_TRUE(std::equal(hash.begin(), hash.end(), b.begin() + out_pos)) << out_pos;
  }
}

// ---------------------------------------------------------------------------
// Haraka-S.

bytes haraka_s(const bytes& in, std::size_t outlen) {
  bytes out(outlen);
  haraka_S(out.data(), outlen, in.data(), in.size());
  return out;
}

// Output of a sponge whose state before squeezing is `s`, one block.
bytes squeeze_one(std::array<std::uint8_t, 64> s) {
  haraka512_perm(s.data(), s.data());
  return bytes(s.begin(), s.begin() + 32);
}

TEST_P(HarakaTest, SpongePaddingEmptyInput) {
  std::array<std::uint8_t, 64> s{};
  s[0] = 0x1F;
  s[31] = 0x80;
  EXPECT_EQ(haraka_s({}, 32), squeeze_one(s));
}

TEST_P(HarakaTest, SpongePadding31Bytes) {
  const bytes in = random_bytes(rng_, 31);
  std::array<std::uint8_t, 64> s{};
  std::copy(in.begin(), in.end(), s.begin());
  s[31] = 0x9F;  // domain byte and final byte on the same position
  EXPECT_EQ(haraka_s(in, 32), squeeze_one(s));
}

TEST_P(HarakaTest, SpongePadding32Bytes) {
  const bytes in = random_bytes(rng_, 32);
  std::array<std::uint8_t, 64> s{};
  std::copy(in.begin(), in.end(), s.begin());
  haraka512_perm(s.data(), s.data());  // the full block is permuted while absorbing
  s[0] ^= 0x1F;
  s[31] ^= 0x80;
  EXPECT_EQ(haraka_s(in, 32), squeeze_one(s));
}

// Every output length is a prefix of one stream; length 0 writes nothing.
TEST_P(HarakaTest, SpongeOutputIsPrefixOfOneStream) {
  const bytes in = random_bytes(rng_, 45);
  const bytes stream = haraka_s(in, 640);
  for (std::size_t len : {1, 31, 32, 33, 34, 64, 100, 320}) {
    EXPECT_EQ(haraka_s(in, len), bytes(stream.begin(), stream.begin() + len)) << len;
  }
  std::array<std::uint8_t, 4> untouched = {0xA5, 0xA5, 0xA5, 0xA5};
  haraka_S(untouched.data(), 0, in.data(), in.size());
  EXPECT_EQ(untouched, (std::array<std::uint8_t, 4>{0xA5, 0xA5, 0xA5, 0xA5}));
}

struct Cutting {
  std::size_t inlen;
  std::vector<std::size_t> absorbs;   // chunk sizes; their sum is inlen
  std::vector<std::size_t> squeezes;  // output chunk sizes
};

TEST_P(HarakaTest, IncrementalEqualsOneShot) {
  const std::vector<Cutting> cuttings = {
      {0, {}, {32}},
      {0, {0, 0}, {0, 10, 30, 0}},
      {31, {31}, {1, 31, 1}},
      {32, {16, 16}, {32, 32}},
      {33, {1, 31, 1}, {33}},
      {64, {32, 0, 32}, {64, 1}},
      {100, {16, 16, 68}, {10, 30}},
      {200, {5, 27, 100, 60, 8}, {31, 2, 64, 3}},
      {200, {200}, {200}},
  };
  for (const Cutting& c : cuttings) {
    const bytes in = random_bytes(rng_, c.inlen);
    haraka_S_inc_state st;
    std::fill(std::begin(st), std::end(st), std::uint8_t{0xEE});
    haraka_S_inc_init(st);
    EXPECT_TRUE(std::all_of(std::begin(st), std::end(st), [](std::uint8_t b) { return b == 0; }));
    std::size_t pos = 0;
    for (std::size_t n : c.absorbs) {
      haraka_S_inc_absorb(st, in.data() + pos, n);
      pos += n;
      EXPECT_LT(st[64], 32) << "a full block must be permuted at once";
    }
    ASSERT_EQ(pos, c.inlen);
    haraka_S_inc_finalize(st);
    bytes out;
    for (std::size_t n : c.squeezes) {
      bytes chunk(n);
      haraka_S_inc_squeeze(chunk.data(), n, st);
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(out, haraka_s(in, out.size())) << "input length " << c.inlen;
  }
}

TEST_P(HarakaTest, IncrementalRateCount) {
  const bytes in = random_bytes(rng_, 32);
  haraka_S_inc_state st;
  haraka_S_inc_init(st);
  haraka_S_inc_absorb(st, in.data(), 16);
  EXPECT_EQ(st[64], 16);
  haraka_S_inc_absorb(st, in.data() + 16, 16);
  EXPECT_EQ(st[64], 0);
  haraka_S_inc_finalize(st);
  std::array<std::uint8_t, 40> out{};
  haraka_S_inc_squeeze(out.data(), 10, st);
  EXPECT_EQ(st[64], 22);
  haraka_S_inc_squeeze(out.data() + 10, 30, st);
  EXPECT_EQ(st[64], 24);  // 8 bytes of the second block handed out

  haraka_S_inc_state before;
  std::copy(std::begin(st), std::end(st), std::begin(before));
  haraka_S_inc_squeeze(out.data(), 0, st);
  EXPECT_TRUE(std::equal(std::begin(st), std::end(st), std::begin(before)));
}

// ---------------------------------------------------------------------------
// The portable batches hash many values per pass; they compute the bytes of
// the single bitsliced hashes run one at a time. Each test runs on both
// builds of the batches, the baseline one and, where the CPU has AVX2, the
// AVX2 one (which takes whole passes of 16 or 32 jobs and leaves the rest to
// the baseline build).

class PortableBatch : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    was_avx2_ = hk::portable::batch_uses_avx2();
    if (!hk::portable::batch_use_avx2(GetParam())) {
      GTEST_SKIP() << "no AVX2 build of the batches on this build or CPU";
    }
  }
  void TearDown() override { hk::portable::batch_use_avx2(was_avx2_); }

  // Random words in all three tables of the test's portable context (every
  // word is the bitsliced form of some constants), converted as seeding does.
  void random_tables() {
    for (auto& entry : tables_.rc512) {
      for (auto& w : entry) w = rng_();
    }
    for (auto* table : {&tables_.rc256, &tables_.rc256_sk}) {
      for (auto& entry : *table) {
        for (auto& w : entry) w = static_cast<std::uint32_t>(rng_());
      }
    }
    hk::set_tables(*ctx_, tables_, hk::backend::portable);
  }
  // Changes one table word and converts again.
  template <class Edit>
  void edit(Edit&& e) {
    e(tables_);
    hk::set_tables(*ctx_, tables_, hk::backend::portable);
  }
  const hk::portable_keys& keys() const { return ctx_->pt; }
  // The context, on the portable entry with the batches of this test.
  const hk::context& ctx() const {
    EXPECT_EQ(ctx_->ops, hk::backend_entry(0));
    return *ctx_;
  }

  std::mt19937_64 rng_{0xBA7C4};

 private:
  bool was_avx2_ = false;
  hk::bitsliced_tables tables_{};
  std::unique_ptr<hk::context> ctx_ = std::make_unique<hk::context>();
};

// The one-block tweakable hash from the single hashes: bitmask = Haraka-256
// of the address, hash = Haraka-512 of address | input ^ bitmask | zeros.
bytes thash1_one(const hk::portable_keys& k, const std::uint8_t* in, const std::uint8_t* addr) {
  std::array<std::uint8_t, 64> block{};
  std::copy_n(addr, 32, block.begin());
  std::array<std::uint8_t, 32> h{};
  hk::portable::hash256(k, h.data(), addr);
  for (std::size_t i = 0; i < 16; ++i) block[32 + i] = static_cast<std::uint8_t>(in[i] ^ h[i]);
  hk::portable::hash512(k, h.data(), block.data());
  return bytes(h.begin(), h.begin() + 16);
}

TEST_P(PortableBatch, EqualsSingleHashesOnRandomInputsAndTables) {
  // Every count up to past a full pass and a tail of each permutation, and
  // whole passes and chunks of both builds with tails.
  std::vector<std::size_t> counts;
  for (std::size_t n = 1; n <= 13; ++n) counts.push_back(n);
  for (std::size_t n : {16, 17, 32, 33, 40, 48, 280}) counts.push_back(n);

  for (const std::size_t n : counts) {
    random_tables();
    const bytes states = random_bytes(rng_, 64 * n);
    const bytes addrs = random_bytes(rng_, 32 * n);
    const bytes values = random_bytes(rng_, 16 * n);

    bytes permuted = states;
    hk::perm512_many(ctx(), permuted.data(), n);
    bytes want_perm(64 * n);
    for (std::size_t i = 0; i < n; ++i) {
      hk::portable::perm512(keys(), &want_perm[64 * i], &states[64 * i]);
    }
    EXPECT_EQ(permuted, want_perm) << n << " permutations";

    bytes want_thash;
    for (std::size_t i = 0; i < n; ++i) {
      const bytes h = thash1_one(keys(), &values[16 * i], &addrs[32 * i]);
      want_thash.insert(want_thash.end(), h.begin(), h.end());
    }
    // Separate outputs, and in place as a chain step hashes its value.
    bytes out(16 * n, 0xEE);
    bytes chained = values;
    std::vector<hk::thash1_job> separate(n);
    std::vector<hk::thash1_job> in_place(n);
    for (std::size_t i = 0; i < n; ++i) {
      separate[i] = {&out[16 * i], &values[16 * i], &addrs[32 * i]};
      in_place[i] = {&chained[16 * i], &chained[16 * i], &addrs[32 * i]};
    }
    hk::thash1_many(ctx(), separate);
    EXPECT_EQ(out, want_thash) << n << " one-block hashes";
    hk::thash1_many(ctx(), in_place);
    EXPECT_EQ(chained, want_thash) << n << " one-block hashes in place";

    bytes secrets(16 * n, 0xEE);
    std::vector<hk::prf_job> prf(n);
    bytes want_prf;
    for (std::size_t i = 0; i < n; ++i) {
      prf[i] = {&secrets[16 * i], &addrs[32 * i]};
      std::array<std::uint8_t, 32> h{};
      hk::portable::hash256_sk(keys(), h.data(), &addrs[32 * i]);
      want_prf.insert(want_prf.end(), h.begin(), h.begin() + 16);
    }
    hk::prf_many(ctx(), prf);
    EXPECT_EQ(secrets, want_prf) << n << " secret values";
  }
}

// The batches read the row-sliced keys of their context: a change of one
// table word, once converted, changes every hash of a full pass, and only
// hashes on that table.
TEST_P(PortableBatch, FollowTheirContextsTables) {
  random_tables();
  constexpr std::size_t n = 32;
  const bytes addrs = random_bytes(rng_, 32 * n);
  const bytes values = random_bytes(rng_, 16 * n);
  const auto run = [&] {
    bytes thash(16 * n), prf(16 * n);
    std::vector<hk::thash1_job> tj(n);
    std::vector<hk::prf_job> pj(n);
    for (std::size_t i = 0; i < n; ++i) {
      tj[i] = {&thash[16 * i], &values[16 * i], &addrs[32 * i]};
      pj[i] = {&prf[16 * i], &addrs[32 * i]};
    }
    hk::thash1_many(ctx(), tj);
    hk::prf_many(ctx(), pj);
    return std::pair{thash, prf};
  };
  const auto [thash0, prf0] = run();

  edit([](hk::bitsliced_tables& t) { t.rc256_sk[0][2] ^= 1; });
  const auto [thash1, prf1] = run();
  EXPECT_EQ(thash1, thash0);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_FALSE(std::equal(&prf1[16 * i], &prf1[16 * i] + 16, &prf0[16 * i])) << i;
  }

  edit([](hk::bitsliced_tables& t) { t.rc512[0][7] ^= std::uint64_t{1} << 40; });
  const auto [thash2, prf2] = run();
  EXPECT_EQ(prf2, prf1);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_FALSE(std::equal(&thash2[16 * i], &thash2[16 * i] + 16, &thash1[16 * i])) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, PortableBatch, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "avx2" : "baseline"); });

INSTANTIATE_TEST_SUITE_P(Backends, HarakaTest,
                         ::testing::ValuesIn(hk::all_backends),
                         [](const auto& info) { return std::string(hk::backend_name(info.param)); });

}  // namespace
