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

// The whole signature of digest `d` into `sig` (17088 bytes), one step
// after the other.
void sign_digest(const haraka::context &ctx, std::uint8_t *sig, const message_digest &d);

// Verification after the message digest: the FORS and hypertree parts of
// the 17088-byte `sig` under `pk`, from the digest's FORS message and
// position. Returns 0 for a valid signature, -1 otherwise.
int verify_digest(const haraka::context &ctx, const std::uint8_t *sig,
                  const std::uint8_t *fors_msg, position pos, const std::uint8_t *pk);

// The verifier's last step: whether the recomputed hypertree root is the
// root of the public key `pk`. Every verifier decides with it.
bool root_matches(const std::uint8_t *root, const std::uint8_t *pk);

// Marks bytes derived from secrets that the signature itself publishes, so
// the constant-time check (memcheck on secret-marked keys) lets code branch
// on them: R, and each root that a WOTS+ key signs, which the verifier
// recomputes. Outside valgrind it costs a few no-op instructions.
void declassify(const std::uint8_t *p, std::size_t n);

// wots_gen_leaf is the leaf generator of the hypertree trees (a leaf_gen_fn):
// leaf `addr_idx` of the tree named by `tree_addr`, the compressed public key
// of that WOTS+ key pair. Signing makes the eight leaves of a tree at once;
// this one-leaf form is their definition.
void wots_gen_leaf(std::uint8_t *leaf, const std::uint8_t *sk_seed, const std::uint8_t *pub_seed,
                   std::uint32_t addr_idx, const hash_address *tree_addr);

}  // namespace kelvaris::sign
