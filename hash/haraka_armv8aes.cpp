// Haraka on the ARMv8 Cryptography Extensions, arm64 only: 128-bit NEON
// registers, one block per instruction, the scheme's kernels batched as on
// x86-64 (haraka_simd_kernels.inc). The code here is compiled for the AES
// instructions; the registry hands it out only where the kernel reports them
// (AT_HWCAP), and the portable core runs elsewhere.
//
// One AES round as the Haraka rounds take it (SubBytes, ShiftRows,
// MixColumns, then the round key) is AESE with a zero key (which XORs the
// key first, then SubBytes and ShiftRows), AESMC (MixColumns), and an XOR of
// the round key. The cores that have these instructions run AESE and AESMC
// back to back as one operation. MIX is two levels of ZIP1/ZIP2 on 32-bit
// and 64-bit elements, the forms of the unpacks of the x86 backends.
//
// The vector lanes are the memory's bytes in order (vld1q_u8), as the AES
// instructions number the state; the 64-bit additions that step an
// address's hash field take the bytes little-endian, as arm64 Linux runs.
#include "hash/haraka_target.h"

#if KELVARIS_ARM64_BACKENDS
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the arm64 backend steps hash fields as little-endian 64-bit words");

KELVARIS_TARGET_BEGIN("+crypto")

#include "hash/haraka_context.h"
#include "hash/haraka_keyed.h"
#include "hash/haraka_table.h"

namespace kelvaris::haraka {
namespace {

// 128-bit NEON registers as the AES core's traits type: one hash per vector.
struct neon {
    using V = uint8x16_t;
    static constexpr std::size_t lanes = 1;
    using one = neon;

    static V loadv(const std::uint8_t *p) { return vld1q_u8(p); }
    static void storev(std::uint8_t *p, V v) { vst1q_u8(p, v); }
    static V load_lane(V, std::size_t, const std::uint8_t *p) { return vld1q_u8(p); }
    static void store_lane(std::uint8_t *p, V v, std::size_t) { vst1q_u8(p, v); }
    static V splat(const std::uint8_t *p) { return vld1q_u8(p); }
    static V key512(const round_constants &k, std::size_t i) { return vld1q_u8(k.rc512[i]); }
    static V key256(const round_constants &k, std::size_t i, bool sk) {
        return vld1q_u8(sk ? k.rc256_sk[i] : k.rc256[i]);
    }
    static V aesenc(V x, V key) { return veorq_u8(vaesmcq_u8(vaeseq_u8(x, vdupq_n_u8(0))), key); }
    static V xor_(V a, V b) { return veorq_u8(a, b); }
    static V and_(V a, V b) { return vandq_u8(a, b); }
    static V add64(V a, V b) {
        return vreinterpretq_u8_u64(vaddq_u64(vreinterpretq_u64_u8(a), vreinterpretq_u64_u8(b)));
    }
    static V zero() { return vdupq_n_u8(0); }
    static V unpacklo32(V a, V b) {
        return vreinterpretq_u8_u32(vzip1q_u32(vreinterpretq_u32_u8(a), vreinterpretq_u32_u8(b)));
    }
    static V unpackhi32(V a, V b) {
        return vreinterpretq_u8_u32(vzip2q_u32(vreinterpretq_u32_u8(a), vreinterpretq_u32_u8(b)));
    }
    static V unpacklo64(V a, V b) {
        return vreinterpretq_u8_u64(vzip1q_u64(vreinterpretq_u64_u8(a), vreinterpretq_u64_u8(b)));
    }
    static V unpackhi64(V a, V b) {
        return vreinterpretq_u8_u64(vzip2q_u64(vreinterpretq_u64_u8(a), vreinterpretq_u64_u8(b)));
    }
};

#include "hash/haraka_simd_core.inc"
#include "hash/haraka_simd_kernels.inc"

// The group sizes: NEON has 32 registers, twice x86's 16 of 128 bits.
struct kernels {
    static constexpr auto perm512 = perm512_one<neon>;
    static constexpr auto hash512 = hash512_one<neon>;
    static constexpr auto hash256 = hash256_one<neon>;
    static constexpr auto perm512_many = perm512_many_impl<neon>;
    static constexpr auto thash1_many = thash1_many_impl<neon, 4, 8>;
    static constexpr auto prf_many = prf_many_impl<neon, 8>;
    static constexpr auto chains_many = chains_many_impl<neon, 3, 3>;
    static constexpr auto absorb = absorb_impl<neon>;
    static constexpr auto thash_many = thash_many_impl<neon, 4>;
    static constexpr auto thash_prepare = thash_prepare_impl<neon, 4>;
    static constexpr auto thash_finish_many = thash_finish_many_impl<neon, 4>;
    static constexpr auto thash_finish1 = thash_finish1_impl<neon>;
    static constexpr auto walks_many = walks_many_impl<neon, 3>;
    static constexpr auto perm512_keyed = perm512_keyed_impl<neon>;
    static constexpr auto keyed_thash1_many = keyed_thash1_by_runs;
    static constexpr auto keyed_thash_many = keyed_thash_lockstep;
};

}  // namespace

constinit const backend_ops armv8aes_backend = hardware_backend<kernels>(
    backend::armv8aes, "armv8aes", cpu::ASIMD | cpu::AES, false);

}  // namespace kelvaris::haraka

KELVARIS_TARGET_END
#endif
