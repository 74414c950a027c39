// The steps of signing, for the serial and the parallel signer, and the
// hypertree's leaf generator, shared with the tests. Internal to the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/params.h"
#include "components/address.h"
#include "hash/haraka_context.h"

namespace kelvaris::sign {

using params::FORS_SIG_LEN;
using params::HASH_LEN;
using params::HYPERTREE_LAYERS;
using params::LAYER_SIG_LEN;

// Where the parts of the secret key lie: secret seed | message PRF key |
// public seed | root.
inline constexpr std::size_t SK_SEED_OFFSET = 0;
inline constexpr std::size_t SK_PRF_OFFSET = HASH_LEN;
inline constexpr std::size_t SK_PUB_SEED_OFFSET = 2 * HASH_LEN;
inline constexpr std::size_t SK_ROOT_OFFSET = 3 * HASH_LEN;

// Where the parts lie in a signature: R, the FORS signature, then the 22
// layers (WOTS+ signature, then authentication path) bottom up.
inline constexpr std::size_t FORS_OFFSET = HASH_LEN;
constexpr std::size_t layer_offset(std::uint32_t layer) {
    return HASH_LEN + FORS_SIG_LEN + std::size_t{layer} * LAYER_SIG_LEN;
}

// A tree and leaf number of the hypertree, and one step up.
struct position {
    std::uint64_t tree;
    std::uint32_t leaf;
    void go_up();
};

// The position of every layer, from the bottom layer's.
std::array<position, HYPERTREE_LAYERS> layer_positions(position bottom);

// What signing takes from the message: the randomizer R and the digest's
// parts. Computing them first lets the signature be written over the message.
struct message_digest {
    std::array<std::uint8_t, HASH_LEN> R;
    std::array<std::uint8_t, params::FORS_MSG_LEN> fors_msg;
    position pos;
};

// R and the digest of the message under the secret key `sk` and the 16
// random bytes.
message_digest digest_message(const haraka::context &ctx, const std::uint8_t *m,
                              unsigned long long mlen, const std::uint8_t *sk,
                              const std::uint8_t *optrand);

// The digest a verifier derives from the 16 bytes `R` and the message under
// the public key `pk` (public seed | root), with a copy of `R`: what the
// check before release holds a signature against. Computed anew, from the
// message once more, so that it does not share a fault with the signer's.
message_digest verifier_digest(const haraka::context &ctx, const std::uint8_t *R,
                               const std::uint8_t *pk, const std::uint8_t *m,
                               unsigned long long mlen);

// The address that names the FORS key pair of the bottom position.
hash_address fors_address(position bottom);

// Layer `layer` at position `p`, into its 608 bytes `layer_sig`: the
// authentication path of the leaf (bytes 560-607) and the root of the tree
// into `root`; with `msg` (the root of the layer below, or the FORS public
// key at layer 0) also the WOTS+ signature of msg (bytes 0-559), taken from
// the chains as the tree is built. Without `msg` bytes 0-559 are left alone.
// `root` may equal `msg`.
void sign_layer(const haraka::context &ctx, std::uint8_t *layer_sig, std::uint8_t *root,
                std::uint32_t layer, position p, const std::uint8_t *msg);

// The WOTS+ signature alone (bytes 0-559 of the layer) of msg at `p`.
void sign_layer_wots(const haraka::context &ctx, std::uint8_t *layer_sig, std::uint32_t layer,
                     position p, const std::uint8_t *msg);

// The values the WOTS+ keys of a signature sign, as the signer derived them:
// [0] the FORS public key (signed at layer 0), [i + 1] the root of layer i
// (signed at layer i + 1; the top root, signed by nothing, is the public
// key's). As values, and as pointers to 16 bytes each wherever they lie.
using root_values = std::array<std::array<std::uint8_t, HASH_LEN>, HYPERTREE_LAYERS + 1>;
using signed_roots = std::array<const std::uint8_t *, HYPERTREE_LAYERS + 1>;
signed_roots signed_by(const root_values &roots);

// The whole signature of digest `d` into `sig` (17088 bytes), one step
// after the other, and the values its keys signed into `roots`. Not checked:
// sign_digest is this, then release_checked.
void write_signature(const haraka::context &ctx, std::uint8_t *sig, const message_digest &d,
                     root_values &roots);

// The whole signature of digest `d` into `sig`, released as release_checked
// does against `v`, the verifier's digest of the same R and message.
// `pk_root` is the root of the signer's public key.
int sign_digest(const haraka::context &ctx, std::uint8_t *sig, const message_digest &d,
                const message_digest &v, const std::uint8_t *pk_root);

// The check made before a signature leaves the library. `v` is the digest a
// verifier derives from the signature's R and the message (verifier_digest):
// the check compares R as `sig` holds it (bytes 0-15) with v's R, and from
// the rest of `sig` and v's FORS message and positions recomputes what a
// verifier would (the FORS public key, each layer's WOTS+ public key, leaf
// and root), comparing each, in constant time, with what the signer derived
// and signed (`roots`), and the top root also with `pk_root`. A fault that
// changed the released R, the signer's digest, a value signed at some layer
// after the layer below had written its part of the signature, or the
// positions a WOTS+ signature was taken at, makes them differ. Cheaper than
// a verification: as every layer's signed value is known, all layers'
// chains are walked side by side. Returns 0 when everything agrees, -1
// otherwise.
int check_signature(const haraka::context &ctx, const std::uint8_t *sig, const message_digest &v,
                    const signed_roots &roots, const std::uint8_t *pk_root);

// Releases the signature in `sig` only if check_signature passes: returns 0
// and leaves the bytes as they are, or returns -1 with all 17088 bytes of
// `sig` zeroed. The bytes are kept or zeroed by a mask, not by a branch.
int release_checked(const haraka::context &ctx, std::uint8_t *sig, const message_digest &v,
                    const signed_roots &roots, const std::uint8_t *pk_root);

// The length a signing call reports: `length` when `status` is 0, 0 when it
// is -1, without a branch.
constexpr unsigned long long released_length(int status, unsigned long long length) {
    return length & ~static_cast<unsigned long long>(static_cast<long long>(status));
}

// Constant-time comparison for accept decisions (the signer's check above,
// a verifier's final comparison with the public key): the `n` bytes at `a`
// and `b` are compared twice, each time in full and through volatile reads,
// so neither comparison can be merged away or cut short; the result is 0
// only when both found them equal, -1 (all bits set) otherwise, with no
// branch on the bytes. A single skipped or corrupted step cannot turn a
// difference into a match.
inline int compare_twice(const std::uint8_t *a, const std::uint8_t *b, std::size_t n) {
    const volatile std::uint8_t *const va = a;
    const volatile std::uint8_t *const vb = b;
    unsigned first = 0;
    for (std::size_t i = 0; i < n; ++i) {
        first |= static_cast<unsigned>(va[i] ^ vb[i]);
    }
    unsigned second = 0;
    for (std::size_t i = 0; i < n; ++i) {
        second |= static_cast<unsigned>(va[i] ^ vb[i]);
    }
    // Each is below 256: subtracting 1 borrows into the top bit only from 0.
    const unsigned equal = ((first - 1u) >> 31) & ((second - 1u) >> 31);
    return -static_cast<int>(1u - equal);
}

// Verification after the message digest: the FORS and hypertree parts of
// the 17088-byte `sig` under `pk`, from the digest's FORS message and
// position. Returns 0 for a valid signature, -1 otherwise.
int verify_digest(const haraka::context &ctx, const std::uint8_t *sig,
                  const std::uint8_t *fors_msg, position pos, const std::uint8_t *pk);

// The verifier's last step: 0 when the recomputed hypertree root is the root
// of the public key `pk`, -1 otherwise, decided by compare_twice (no single
// branch decides it). Every verifier decides with it.
int root_status(const std::uint8_t *root, const std::uint8_t *pk);

// Marks bytes derived from secrets that the signature itself publishes, so
// the constant-time checks (memcheck, and the MemorySanitizer build, on
// secret-marked keys) let code branch on them: R, each root that a WOTS+ key
// signs, which the verifier recomputes, and whether a signature passed its
// check before release. Outside those checks it costs a few no-op
// instructions.
void declassify(const std::uint8_t *p, std::size_t n);

// wots_gen_leaf is the leaf generator of the hypertree trees (a leaf_gen_fn):
// leaf `addr_idx` of the tree named by `tree_addr`, the compressed public key
// of that WOTS+ key pair. Signing makes the eight leaves of a tree at once;
// this one-leaf form is their definition.
void wots_gen_leaf(std::uint8_t *leaf, const std::uint8_t *sk_seed, const std::uint8_t *pub_seed,
                   std::uint32_t addr_idx, const hash_address *tree_addr);

}  // namespace kelvaris::sign
