// Verification of the scheme's signatures on a microcontroller.
//
// The same walk as the library's verification, front to back through the
// signature: the digest of R, the key's root and the message; the FORS
// public key from the FORS signature; then for each of the 22 layers the
// WOTS+ public key's leaf and the layer's root. The signature is read in
// place, 16 bytes at a time. Where the library keeps whole arrays (the 35
// chain ends of a WOTS+ key, the 33 FORS roots, the bitmasks of the
// multi-block hashes), this verifier feeds each value into the hash that
// compresses it as soon as it is computed (thash_stream), so a verification
// needs a few hundred bytes of stack besides the context's 640 bytes of
// round constants.
#include <cstring>
#include <new>

#include "common/params.h"
#include "components/address_layout.h"
#include "mcu/haraka.h"
#include "mcu/kelvaris_mcu.h"

namespace {

using namespace kelvaris::params;
namespace layout = kelvaris::address_layout;
using kelvaris::mcu::load_value;
using kelvaris::mcu::round_keys;
using kelvaris::mcu::word;

constexpr word OPEN = 0x4b4d4355;  // a context between init and final

struct verify_state {
    const std::uint8_t *sig;
    round_keys keys;
    kelvaris::mcu::sponge digest;
    std::uint8_t pk[PUBLIC_KEY_LEN];
    std::uint8_t R[HASH_LEN];  // as the digest read it
    word phase;
};
static_assert(sizeof(verify_state) <= sizeof(kelvaris_mcu_ctx));
static_assert(alignof(verify_state) <= alignof(kelvaris_mcu_ctx));

verify_state *open_state(kelvaris_mcu_ctx *ctx) {
    if (ctx == nullptr) return nullptr;
    verify_state *st = std::launder(reinterpret_cast<verify_state *>(ctx->opaque));
    return st->phase == OPEN ? st : nullptr;
}

hash_address typed_address(std::uint32_t type, std::uint32_t layer, std::uint64_t tree) {
    hash_address a{};
    a.bytes[layout::TYPE_BYTE] = static_cast<std::uint8_t>(type);
    a.bytes[layout::LAYER_BYTE] = static_cast<std::uint8_t>(layer);
    for (std::size_t i = 0; i < layout::TREE_BYTES; ++i) {
        a.bytes[layout::TREE_FIRST_BYTE + i] = static_cast<std::uint8_t>(tree >> (56 - 8 * i));
    }
    return a;
}

// The root of a tree of height `height` from the value `node` of leaf
// `leaf_idx` (replaced by the root) and its authentication path, as
// compute_root makes it: the node of height h has tree index
// (leaf_idx >> h) + (offset >> h) and is the hash of its two children, the
// one on the leaf's way on the left when bit h - 1 of leaf_idx is 0.
void compute_root(const round_keys &keys, word node[4], std::uint32_t leaf_idx,
                  std::uint32_t offset, const std::uint8_t *path, std::uint32_t height,
                  hash_address &addr) {
    for (std::uint32_t h = 1; h <= height; ++h, path += HASH_LEN) {
        word sibling[4];
        load_value(sibling, path);
        const bool on_right = ((leaf_idx >> (h - 1)) & 1) != 0;
        layout::put_tree_node(addr, h, (leaf_idx >> h) + (offset >> h));
        kelvaris::mcu::thash_stream ts;
        kelvaris::mcu::thash_start(ts, addr, keys);
        kelvaris::mcu::thash_absorb(ts, on_right ? sibling : node, keys);
        kelvaris::mcu::thash_absorb(ts, on_right ? node : sibling, keys);
        kelvaris::mcu::thash_finish(ts, node, keys);
    }
}

// Leaf index t of the FORS message (the first 25 bytes of the digest):
// bits 6t .. 6t + 5 of the bytes read as one little-endian number.
std::uint32_t fors_index(const std::uint8_t digest[DIGEST_LEN], std::uint32_t t) {
    const std::uint32_t bit = t * FORS_TREE_HEIGHT;
    const std::uint32_t pair = digest[bit / 8] | (std::uint32_t{digest[bit / 8 + 1]} << 8);
    return (pair >> (bit % 8)) & (FORS_LEAVES - 1);
}
static_assert(FORS_TREE_COUNT * FORS_TREE_HEIGHT / 8 + 1 < DIGEST_LEN,
              "the last index's second byte lies within the digest");

// The FORS public key of the key pair `leaf` of bottom-layer tree `tree`
// from the 3696-byte FORS signature `fsig`.
void fors_public_key(const round_keys &keys, word pk[4], const std::uint8_t *fsig,
                     const std::uint8_t digest[DIGEST_LEN], std::uint64_t tree,
                     std::uint32_t leaf) {
    hash_address roots_addr = typed_address(ADDRESS_FORS_ROOTS, 0, tree);
    roots_addr.bytes[layout::KEYPAIR_BYTE] = static_cast<std::uint8_t>(leaf);
    hash_address tree_addr = roots_addr;
    tree_addr.bytes[layout::TYPE_BYTE] = ADDRESS_FORS_TREE;

    kelvaris::mcu::thash1_prefix leaves;
    kelvaris::mcu::thash1_prepare(leaves, tree_addr, keys);
    kelvaris::mcu::thash_stream roots;
    kelvaris::mcu::thash_start(roots, roots_addr, keys);
    for (std::uint32_t t = 0; t < FORS_TREE_COUNT; ++t) {
        const std::uint32_t idx = fors_index(digest, t);
        const std::uint32_t offset = t * FORS_LEAVES;
        word node[4];
        load_value(node, fsig);
        layout::put_tree_node(tree_addr, 0, idx + offset);
        kelvaris::mcu::thash1(node, node, tree_addr, leaves, keys);
        compute_root(keys, node, idx, offset, fsig + HASH_LEN, FORS_TREE_HEIGHT, tree_addr);
        kelvaris::mcu::thash_absorb(roots, node, keys);
        fsig += (FORS_TREE_HEIGHT + 1) * HASH_LEN;
    }
    kelvaris::mcu::thash_finish(roots, pk, keys);
}

// The leaf of WOTS+ key pair `keypair` of the layer's tree from its
// signature `wsig` (560 bytes) of the 16-byte value `signed_value`: each
// chain walked from its signature value to its end, and the 35 ends
// compressed under the key pair's public-key address.
void wots_leaf(const round_keys &keys, word leaf[4], const std::uint8_t *wsig,
               const word signed_value[4], std::uint32_t layer, std::uint64_t tree,
               std::uint32_t keypair) {
    // The chain positions: 32 base-16 digits of the value, high nibble
    // first, then the 3 digits of their checksum, the sum of 15 - digit.
    std::uint8_t digits[WOTS_CHAINS];
    std::uint32_t checksum = 0;
    for (std::size_t i = 0; i < HASH_LEN; ++i) {
        const std::uint8_t byte = kelvaris::mcu::byte_of(signed_value, i);
        digits[2 * i] = byte >> WINTERNITZ_LOG_W;
        digits[2 * i + 1] = byte & (WINTERNITZ_W - 1);
        checksum += 2 * (WINTERNITZ_W - 1) - digits[2 * i] - digits[2 * i + 1];
    }
    for (std::size_t i = 0; i < WOTS_CSUM_DIGITS; ++i) {
        const std::size_t shift = WINTERNITZ_LOG_W * (WOTS_CSUM_DIGITS - 1 - i);
        digits[WOTS_MSG_DIGITS + i] = (checksum >> shift) & (WINTERNITZ_W - 1);
    }

    hash_address chain_addr = typed_address(ADDRESS_WOTS_HASH, layer, tree);
    chain_addr.bytes[layout::KEYPAIR_BYTE] = static_cast<std::uint8_t>(keypair);
    hash_address pk_addr = chain_addr;
    pk_addr.bytes[layout::TYPE_BYTE] = ADDRESS_WOTS_PK;

    kelvaris::mcu::thash1_prefix steps;
    kelvaris::mcu::thash1_prepare(steps, chain_addr, keys);
    kelvaris::mcu::thash_stream ends;
    kelvaris::mcu::thash_start(ends, pk_addr, keys);
    for (std::uint32_t c = 0; c < WOTS_CHAINS; ++c, wsig += HASH_LEN) {
        word v[4];
        load_value(v, wsig);
        chain_addr.bytes[layout::CHAIN_BYTE] = static_cast<std::uint8_t>(c);
        for (std::uint32_t p = digits[c]; p < WINTERNITZ_W - 1; ++p) {
            chain_addr.bytes[layout::HASH_BYTE] = static_cast<std::uint8_t>(p);
            kelvaris::mcu::thash1(v, v, chain_addr, steps, keys);
        }
        kelvaris::mcu::thash_absorb(ends, v, keys);
    }
    kelvaris::mcu::thash_finish(ends, leaf, keys);
}

// 0 when `root` is the key's root, -1 otherwise: the bytes are compared
// twice, each time in full and through volatile reads, and the result is
// made without a branch, so one skipped or glitched instruction does not
// turn a mismatch into a match.
int root_status(const word root[4], const std::uint8_t *pk_root) {
    std::uint8_t bytes[HASH_LEN];
    for (int i = 0; i < 4; ++i) kelvaris::mcu::store_le32(bytes + 4 * i, root[i]);
    const volatile std::uint8_t *const a = bytes;
    const volatile std::uint8_t *const b = pk_root;
    word first = 0;
    for (std::size_t i = 0; i < HASH_LEN; ++i) first |= word{a[i]} ^ word{b[i]};
    word second = 0;
    for (std::size_t i = 0; i < HASH_LEN; ++i) second |= word{a[i]} ^ word{b[i]};
    // Each is below 256: subtracting 1 borrows into the top bit only from 0.
    const word equal = ((first - 1u) >> 31) & ((second - 1u) >> 31);
    return -static_cast<int>(1u - equal);
}

// Everything after the digest: the FORS key, the 22 layers, the root.
int verify_digest(const round_keys &keys, const std::uint8_t *sig,
                  const std::uint8_t digest[DIGEST_LEN], const std::uint8_t *pk) {
    std::uint64_t tree = 0;
    for (std::size_t i = FORS_MSG_LEN; i < FORS_MSG_LEN + 8; ++i) tree = (tree << 8) | digest[i];
    tree &= (std::uint64_t{1} << TREE_INDEX_BITS) - 1;
    std::uint32_t leaf = digest[DIGEST_LEN - 1] & (SUBTREE_LEAVES - 1);

    word root[4];
    fors_public_key(keys, root, sig + HASH_LEN, digest, tree, leaf);
    const std::uint8_t *at = sig + HASH_LEN + FORS_SIG_LEN;
    for (std::uint32_t layer = 0; layer < HYPERTREE_LAYERS; ++layer) {
        wots_leaf(keys, root, at, root, layer, tree, leaf);
        at += WOTS_SIG_LEN;
        hash_address tree_addr = typed_address(ADDRESS_TREE, layer, tree);
        compute_root(keys, root, leaf, 0, at, SUBTREE_HEIGHT, tree_addr);
        at += SUBTREE_HEIGHT * HASH_LEN;
        leaf = static_cast<std::uint32_t>(tree & (SUBTREE_LEAVES - 1));
        tree >>= SUBTREE_HEIGHT;
    }
    return root_status(root, pk + HASH_LEN);
}

}  // namespace

extern "C" {

int kelvaris_mcu_verify_init(kelvaris_mcu_ctx *ctx, const std::uint8_t *sig, std::size_t siglen,
                             const std::uint8_t *pk) {
    if (ctx == nullptr) return -1;
    verify_state *st = new (ctx->opaque) verify_state;
    st->phase = 0;
    if (sig == nullptr || pk == nullptr || siglen != SIGNATURE_LEN) return -1;
    st->sig = sig;
    std::memcpy(st->pk, pk, PUBLIC_KEY_LEN);
    std::memcpy(st->R, sig, HASH_LEN);
    kelvaris::mcu::seed_keys(st->keys, st->pk);
    // The digest absorbs R and the key's root (not its seed) first: one
    // whole block.
    for (word &w : st->digest.s) w = 0;
    load_value(st->digest.s, st->R);
    load_value(st->digest.s + 4, st->pk + HASH_LEN);
    kelvaris::mcu::perm512(st->digest.s, st->keys.w);
    st->digest.fill = 0;
    st->phase = OPEN;
    return 0;
}

int kelvaris_mcu_verify_update(kelvaris_mcu_ctx *ctx, const std::uint8_t *chunk, std::size_t len) {
    verify_state *st = open_state(ctx);
    if (st == nullptr) return -1;
    if (chunk == nullptr && len != 0) {
        st->phase = 0;
        return -1;
    }
    kelvaris::mcu::sponge_absorb(st->digest, st->keys, chunk, len);
    return 0;
}

int kelvaris_mcu_verify_final(kelvaris_mcu_ctx *ctx) {
    verify_state *st = open_state(ctx);
    if (st == nullptr) return -1;
    st->phase = 0;
    // The digest was made with the R read at init: a signature changed since
    // is not the one whose digest this is.
    if (std::memcmp(st->sig, st->R, HASH_LEN) != 0) return -1;
    std::uint8_t digest[DIGEST_LEN];
    kelvaris::mcu::sponge_finish(st->digest, st->keys, digest, DIGEST_LEN);
    return verify_digest(st->keys, st->sig, digest, st->pk);
}

int kelvaris_mcu_verify(const std::uint8_t *sig, std::size_t siglen, const std::uint8_t *msg,
                        std::size_t msglen, const std::uint8_t *pk) {
    if (msg == nullptr && msglen != 0) return -1;
    kelvaris_mcu_ctx ctx;
    if (kelvaris_mcu_verify_init(&ctx, sig, siglen, pk) != 0) return -1;
    kelvaris_mcu_verify_update(&ctx, msg, msglen);
    return kelvaris_mcu_verify_final(&ctx);
}

}  // extern "C"
