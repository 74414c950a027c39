// Key generation, signing and verification.
//
// A signature is written front to back straight into the caller's buffer:
// the randomizer R, the FORS signature of the digest, then per hypertree
// layer, bottom up, the WOTS+ signature of the current root and the
// authentication path of the leaf that signed it. Verification walks the
// same bytes in the same order.
#include "sign/api.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/params.h"
#include "components/address.h"
#include "components/fors.h"
#include "components/fors_internal.h"
#include "components/merkle_internal.h"
#include "components/utils.h"
#include "components/wots.h"
#include "components/wots_internal.h"
#include "hash/haraka_context.h"
#include "hash/hash_internal.h"
#include "hash/thash.h"
#include "common/rng.h"
#include "sign/sign_internal.h"

static_assert(CRYPTO_SECRETKEYBYTES == kelvaris::params::SECRET_KEY_LEN);
static_assert(CRYPTO_PUBLICKEYBYTES == kelvaris::params::PUBLIC_KEY_LEN);
static_assert(CRYPTO_BYTES == kelvaris::params::SIGNATURE_LEN);
static_assert(CRYPTO_SEEDBYTES == kelvaris::params::KEY_SEED_LEN);

#if KELVARIS_CT_ANNOTATIONS
#include <valgrind/memcheck.h>
#endif

namespace {

using namespace kelvaris::params;

using hash_value = std::array<std::uint8_t, HASH_LEN>;
using kelvaris::haraka::context;
using kelvaris::haraka::operation_context;

using kelvaris::sign::declassify;

// Byte offsets of the public key's parts (public seed | root); the secret
// key's are in sign_internal.h.
using kelvaris::sign::SK_PRF_OFFSET;
using kelvaris::sign::SK_PUB_SEED_OFFSET;
using kelvaris::sign::SK_ROOT_OFFSET;
using kelvaris::sign::SK_SEED_OFFSET;
constexpr std::size_t PK_PUB_SEED_OFFSET = 0;
constexpr std::size_t PK_ROOT_OFFSET = HASH_LEN;

static_assert(SK_PUB_SEED_OFFSET + PUBLIC_KEY_LEN == SECRET_KEY_LEN,
              "the secret key ends with the public key");

using kelvaris::sign::message_digest;
using kelvaris::sign::position;

hash_address typed_address(std::uint32_t type) {
    hash_address addr{};
    set_type(&addr, type);
    return addr;
}

// Root and authentication path of leaf `leaf_idx` of the hypertree tree named
// by `tree_addr`: its eight WOTS+ leaves are made side by side, and with
// `signature` the WOTS+ signature of that leaf's key pair is taken on the way.
void subtree(const context &ctx, std::uint8_t *root, std::uint8_t *auth_path,
             std::uint32_t leaf_idx, hash_address *tree_addr,
             const kelvaris::wots::leaf_signature *signature = nullptr) {
    std::array<std::uint8_t, SUBTREE_LEAVES * HASH_LEN> leaves;
    kelvaris::wots::gen_leaves(ctx, leaves.data(), SUBTREE_LEAVES, 0, tree_addr, signature);
    kelvaris::merkle::tree_from_leaves(ctx, root, auth_path, leaves, leaf_idx, 0, SUBTREE_HEIGHT,
                                       tree_addr);
}

}  // namespace

namespace kelvaris::sign {

void position::go_up() {
    leaf = static_cast<std::uint32_t>(tree & (SUBTREE_LEAVES - 1));
    tree >>= SUBTREE_HEIGHT;
}

std::array<position, HYPERTREE_LAYERS> layer_positions(position bottom) {
    std::array<position, HYPERTREE_LAYERS> all;
    for (position &p : all) {
        p = bottom;
        bottom.go_up();
    }
    return all;
}

message_digest digest_message(const context &ctx, const std::uint8_t *m, unsigned long long mlen,
                              const std::uint8_t *sk, const std::uint8_t *optrand) {
    message_digest d{};
    kelvaris::hash::gen_message_random(ctx, d.R.data(), sk + SK_PRF_OFFSET, optrand, m, mlen);
    declassify(d.R.data(), HASH_LEN);
    kelvaris::hash::hash_message(ctx, d.fors_msg.data(), &d.pos.tree, &d.pos.leaf, d.R.data(),
                                 sk + SK_PUB_SEED_OFFSET, m, mlen);
    return d;
}

hash_address fors_address(position bottom) {
    hash_address fors_addr = typed_address(ADDRESS_WOTS_HASH);
    set_tree_addr(&fors_addr, bottom.tree);
    set_keypair_addr(&fors_addr, bottom.leaf);
    return fors_addr;
}

void sign_layer(const context &ctx, std::uint8_t *layer_sig, std::uint8_t *root,
                std::uint32_t layer, position p, const std::uint8_t *msg) {
    hash_address tree_addr = typed_address(ADDRESS_TREE);
    set_layer_addr(&tree_addr, layer);
    set_tree_addr(&tree_addr, p.tree);
    const kelvaris::wots::leaf_signature wots_sig{p.leaf, msg, layer_sig};
    subtree(ctx, root, layer_sig + WOTS_SIG_LEN, p.leaf, &tree_addr,
            msg != nullptr ? &wots_sig : nullptr);
}

void sign_layer_wots(const context &ctx, std::uint8_t *layer_sig, std::uint32_t layer, position p,
                     const std::uint8_t *msg) {
    hash_address wots_addr = typed_address(ADDRESS_WOTS_HASH);
    set_layer_addr(&wots_addr, layer);
    set_tree_addr(&wots_addr, p.tree);
    set_keypair_addr(&wots_addr, p.leaf);
    kelvaris::wots::sign(ctx, layer_sig, msg, &wots_addr);
}

void sign_digest(const context &ctx, std::uint8_t *sig, const message_digest &d) {
    const std::span<std::uint8_t, SIGNATURE_LEN> out(sig, SIGNATURE_LEN);
    std::memcpy(out.data(), d.R.data(), HASH_LEN);

    const hash_address fors_addr = fors_address(d.pos);
    hash_value root;
    kelvaris::fors::sign(ctx, out.subspan(FORS_OFFSET, FORS_SIG_LEN).data(), root.data(),
                         d.fors_msg.data(), &fors_addr);

    // Each layer's tree is built with the WOTS+ signature of the root below
    // taken from the chains of the signing leaf as they pass.
    const std::array<position, HYPERTREE_LAYERS> at = layer_positions(d.pos);
    for (std::uint32_t layer = 0; layer < HYPERTREE_LAYERS; ++layer) {
        declassify(root.data(), root.size());
        sign_layer(ctx, out.subspan(layer_offset(layer), LAYER_SIG_LEN).data(), root.data(), layer,
                   at[layer], root.data());
    }
}

void declassify([[maybe_unused]] const std::uint8_t *p, [[maybe_unused]] std::size_t n) {
#if KELVARIS_CT_ANNOTATIONS
    VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
}

void wots_gen_leaf(std::uint8_t *leaf, const std::uint8_t *sk_seed, const std::uint8_t *pub_seed,
                   std::uint32_t addr_idx, const hash_address *tree_addr) {
    hash_address wots_addr = typed_address(ADDRESS_WOTS_HASH);
    hash_address wots_pk_addr = typed_address(ADDRESS_WOTS_PK);
    std::array<std::uint8_t, WOTS_SIG_LEN> chain_ends;

    copy_subtree_addr(&wots_addr, tree_addr);
    set_keypair_addr(&wots_addr, addr_idx);
    wots_gen_pk(chain_ends.data(), sk_seed, pub_seed, &wots_addr);

    copy_keypair_addr(&wots_pk_addr, &wots_addr);
    thash(leaf, chain_ends.data(), WOTS_CHAINS, pub_seed, wots_pk_addr.bytes);
}

}  // namespace kelvaris::sign

extern "C" {

unsigned long long crypto_sign_secretkeybytes(void) { return SECRET_KEY_LEN; }
unsigned long long crypto_sign_publickeybytes(void) { return PUBLIC_KEY_LEN; }
unsigned long long crypto_sign_bytes(void) { return SIGNATURE_LEN; }
unsigned long long crypto_sign_seedbytes(void) { return KEY_SEED_LEN; }

int crypto_sign_seed_keypair(unsigned char *pk, unsigned char *sk, const unsigned char *seed) {
    hash_address top_tree_addr{};
    set_layer_addr(&top_tree_addr, HYPERTREE_LAYERS - 1);
    set_type(&top_tree_addr, ADDRESS_TREE);

    std::memcpy(sk, seed, KEY_SEED_LEN);
    std::memcpy(pk + PK_PUB_SEED_OFFSET, sk + SK_PUB_SEED_OFFSET, HASH_LEN);

    const operation_context ctx(pk + PK_PUB_SEED_OFFSET, sk + SK_SEED_OFFSET);

    std::array<std::uint8_t, SUBTREE_HEIGHT * HASH_LEN> unused_auth_path;
    subtree(ctx, sk + SK_ROOT_OFFSET, unused_auth_path.data(), 0, &top_tree_addr);

    std::memcpy(pk + PK_ROOT_OFFSET, sk + SK_ROOT_OFFSET, HASH_LEN);
    return 0;
}

int crypto_sign_keypair(unsigned char *pk, unsigned char *sk) {
    std::array<std::uint8_t, KEY_SEED_LEN> seed;
    randombytes(seed.data(), seed.size());
    crypto_sign_seed_keypair(pk, sk, seed.data());
    explicit_bzero(seed.data(), seed.size());  // never optimised out
    return 0;
}

int crypto_sign_signature(unsigned char *sig, unsigned long long *siglen, const unsigned char *m,
                          unsigned long long mlen, const unsigned char *sk) {
    hash_value optrand;
    randombytes(optrand.data(), optrand.size());
    kelvaris_sign_signature_with_randomness(sig, siglen, m, mlen, sk, optrand.data());
    explicit_bzero(optrand.data(), optrand.size());
    return 0;
}

int kelvaris_sign_signature_with_randomness(unsigned char *sig, unsigned long long *siglen,
                                            const unsigned char *m, unsigned long long mlen,
                                            const unsigned char *sk,
                                            const unsigned char optrand[16]) {
    const operation_context ctx(sk + SK_PUB_SEED_OFFSET, sk + SK_SEED_OFFSET);
    const message_digest d = kelvaris::sign::digest_message(ctx, m, mlen, sk, optrand);
    // The message has been read for the last time: `sig` may overlap it.
    kelvaris::sign::sign_digest(ctx, sig, d);
    *siglen = SIGNATURE_LEN;
    return 0;
}

int crypto_sign(unsigned char *sm, unsigned long long *smlen, const unsigned char *m,
                unsigned long long mlen, const unsigned char *sk) {
    hash_value optrand;
    randombytes(optrand.data(), optrand.size());
    const operation_context ctx(sk + SK_PUB_SEED_OFFSET, sk + SK_SEED_OFFSET);
    const message_digest d = kelvaris::sign::digest_message(ctx, m, mlen, sk, optrand.data());
    explicit_bzero(optrand.data(), optrand.size());
    // The message moves to its place before the signature is written, so it
    // may lie anywhere in `sm`, overlapping the signature's bytes or not.
    if (mlen != 0) {  // an empty message may come as a null pointer
        std::memmove(sm + SIGNATURE_LEN, m, mlen);
    }
    kelvaris::sign::sign_digest(ctx, sm, d);
    *smlen = SIGNATURE_LEN + mlen;
    return 0;
}

int crypto_sign_verify(const unsigned char *sig, unsigned long long siglen,
                       const unsigned char *m, unsigned long long mlen,
                       const unsigned char *pk) {
    if (siglen != SIGNATURE_LEN) {
        return -1;
    }
    const std::uint8_t *pub_seed = pk + PK_PUB_SEED_OFFSET;
    const std::span<const std::uint8_t, SIGNATURE_LEN> in(sig, SIGNATURE_LEN);

    const operation_context ctx(pub_seed, nullptr);

    hash_address wots_addr = typed_address(ADDRESS_WOTS_HASH);
    hash_address tree_addr = typed_address(ADDRESS_TREE);

    std::array<std::uint8_t, FORS_MSG_LEN> fors_msg;
    position pos{};
    kelvaris::hash::hash_message(ctx, fors_msg.data(), &pos.tree, &pos.leaf, in.data(), pk, m,
                                 mlen);
    std::size_t at = HASH_LEN;

    set_tree_addr(&wots_addr, pos.tree);
    set_keypair_addr(&wots_addr, pos.leaf);

    // Every layer's position follows from the digest, and with it the
    // address of its WOTS+ public-key compression and of the nodes on its
    // leaf's path: those hashes are prepared first, all at once, so that
    // each layer, which waits for the one below, does only the part that
    // needs its input.
    struct prepared_layer {
        alignas(64) std::array<std::uint8_t, 64> leaf_state;
        std::array<std::uint8_t, kelvaris::hash::thash_mask_len(WOTS_CHAINS)> leaf_masks;
        std::array<kelvaris::merkle::prepared_node, SUBTREE_HEIGHT> nodes;
    };
    std::array<prepared_layer, HYPERTREE_LAYERS> prepared;
    kelvaris::fors::prepared_verification fors_prepared;
    {
        // The jobs by length, longest first: the layers' compressions, the
        // FORS jobs (the roots' compression first, then its nodes), the
        // layers' nodes.
        constexpr std::size_t FORS_JOBS = kelvaris::fors::PREPARE_JOBS;
        constexpr std::size_t NODES = HYPERTREE_LAYERS * SUBTREE_HEIGHT;
        std::array<hash_address, HYPERTREE_LAYERS> leaf_addrs;
        std::array<hash_address, NODES> node_addrs;
        std::array<kelvaris::hash::thash_prepare_job, HYPERTREE_LAYERS + FORS_JOBS + NODES>
            all_jobs;
        const auto leaf_jobs = std::span(all_jobs).first<HYPERTREE_LAYERS>();
        kelvaris::fors::prepare_jobs(fors_prepared,
                                     std::span(all_jobs).subspan<HYPERTREE_LAYERS, FORS_JOBS>(),
                                     fors_msg.data(), &wots_addr);
        const auto node_jobs = std::span(all_jobs).last<NODES>();
        const std::array<position, HYPERTREE_LAYERS> at_layer = kelvaris::sign::layer_positions(pos);
        for (std::uint32_t layer = 0; layer < HYPERTREE_LAYERS; ++layer) {
            const position p = at_layer[layer];
            hash_address t = typed_address(ADDRESS_TREE);
            set_layer_addr(&t, layer);
            set_tree_addr(&t, p.tree);
            hash_address &leaf_addr = leaf_addrs[layer];
            leaf_addr = typed_address(ADDRESS_WOTS_PK);
            copy_subtree_addr(&leaf_addr, &t);
            set_keypair_addr(&leaf_addr, p.leaf);
            prepared_layer &pl = prepared[layer];
            leaf_jobs[layer] = {leaf_addr.bytes, WOTS_CHAINS, pl.leaf_state.data(),
                                pl.leaf_masks.data()};
            for (std::uint32_t h = 1; h <= SUBTREE_HEIGHT; ++h) {
                const std::size_t j = layer * SUBTREE_HEIGHT + h - 1;
                kelvaris::merkle::path_node_address(node_addrs[j], t, p.leaf, 0, h);
                node_jobs[j] = {node_addrs[j].bytes, 2, pl.nodes[h - 1].state,
                                pl.nodes[h - 1].masks};
            }
        }
        kelvaris::hash::thash_prepare_many(ctx, all_jobs);
    }

    hash_value root;
    kelvaris::fors::pk_from_sig_prepared(ctx, root.data(), in.subspan(at, FORS_SIG_LEN).data(),
                                         fors_msg.data(), &wots_addr, fors_prepared);
    at += FORS_SIG_LEN;

    std::array<std::uint8_t, WOTS_SIG_LEN> chain_ends;
    hash_value leaf;
    for (std::uint32_t layer = 0; layer < HYPERTREE_LAYERS; ++layer) {
        set_layer_addr(&tree_addr, layer);
        set_tree_addr(&tree_addr, pos.tree);
        copy_subtree_addr(&wots_addr, &tree_addr);
        set_keypair_addr(&wots_addr, pos.leaf);

        kelvaris::wots::pk_from_sig(ctx, chain_ends.data(), in.subspan(at, WOTS_SIG_LEN).data(),
                                    root.data(), &wots_addr);
        at += WOTS_SIG_LEN;

        const prepared_layer &pl = prepared[layer];
        const kelvaris::hash::thash_finish_job compress{leaf.data(), chain_ends.data(),
                                                        pl.leaf_state.data(),
                                                        pl.leaf_masks.data()};
        kelvaris::hash::thash_finish_many(ctx, {&compress, 1}, WOTS_CHAINS);
        kelvaris::merkle::compute_root_prepared(ctx, root.data(), leaf.data(), pos.leaf, 0,
                                                in.subspan(at, SUBTREE_HEIGHT * HASH_LEN).data(),
                                                SUBTREE_HEIGHT, &tree_addr, pl.nodes.data());
        at += SUBTREE_HEIGHT * HASH_LEN;

        pos.go_up();
    }

    return std::memcmp(root.data(), pk + PK_ROOT_OFFSET, HASH_LEN) == 0 ? 0 : -1;
}

int crypto_sign_open(unsigned char *m, unsigned long long *mlen, const unsigned char *sm,
                     unsigned long long smlen, const unsigned char *pk) {
    if (smlen < SIGNATURE_LEN) {
        if (smlen != 0) {  // an empty signed message may come with null buffers
            std::memset(m, 0, smlen);
        }
        *mlen = 0;
        return -1;
    }
    *mlen = smlen - SIGNATURE_LEN;
    if (crypto_sign_verify(sm, SIGNATURE_LEN, sm + SIGNATURE_LEN, *mlen, pk) != 0) {
        std::memset(m, 0, smlen);
        *mlen = 0;
        return -1;
    }
    if (*mlen != 0) {
        std::memmove(m, sm + SIGNATURE_LEN, *mlen);
    }
    return 0;
}

}  // extern "C"
