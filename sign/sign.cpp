// Key generation from a seed, signing with the caller's random bytes, and
// verification; the entry points that draw random bytes from the generator
// are in sign_drbg.cpp.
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
#include "components/fault_injection.h"
#include "components/fors_internal.h"
#include "components/merkle_internal.h"
#include "components/utils.h"
#include "components/wots.h"
#include "components/wots_internal.h"
#include "hash/haraka_backend.h"
#include "hash/haraka_context.h"
#include "hash/hash_internal.h"
#include "hash/thash.h"
#include "sign/sign_internal.h"

static_assert(CRYPTO_SECRETKEYBYTES == kelvaris::params::SECRET_KEY_LEN);
static_assert(CRYPTO_PUBLICKEYBYTES == kelvaris::params::PUBLIC_KEY_LEN);
static_assert(CRYPTO_BYTES == kelvaris::params::SIGNATURE_LEN);
static_assert(CRYPTO_SEEDBYTES == kelvaris::params::KEY_SEED_LEN);

#if KELVARIS_CT_ANNOTATIONS
#include <valgrind/memcheck.h>
#endif
#include "hash/ct_msan.h"  // empty outside MemorySanitizer builds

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
    KELVARIS_FAULT_POINT(signer_digest(d.fors_msg, d.pos.tree, d.pos.leaf));
    return d;
}

message_digest verifier_digest(const context &ctx, const std::uint8_t *R, const std::uint8_t *pk,
                               const std::uint8_t *m, unsigned long long mlen) {
    message_digest v{};
    std::memcpy(v.R.data(), R, HASH_LEN);
    kelvaris::hash::hash_message(ctx, v.fors_msg.data(), &v.pos.tree, &v.pos.leaf, v.R.data(), pk,
                                 m, mlen);
    return v;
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

void write_signature(const context &ctx, std::uint8_t *sig, const message_digest &d,
                     root_values &roots) {
    const std::span<std::uint8_t, SIGNATURE_LEN> out(sig, SIGNATURE_LEN);
    std::memcpy(out.data(), d.R.data(), HASH_LEN);
    KELVARIS_FAULT_POINT(released_randomizer(out.first<HASH_LEN>()));

    const hash_address fors_addr = fors_address(d.pos);
    kelvaris::fors::sign(ctx, out.subspan(FORS_OFFSET, FORS_SIG_LEN).data(), roots[0].data(),
                         d.fors_msg.data(), &fors_addr);

    // Each layer's tree is built with the WOTS+ signature of the root below
    // taken from the chains of the signing leaf as they pass.
    const std::array<position, HYPERTREE_LAYERS> at = layer_positions(d.pos);
    for (std::uint32_t layer = 0; layer < HYPERTREE_LAYERS; ++layer) {
        declassify(roots[layer].data(), HASH_LEN);
        sign_layer(ctx, out.subspan(layer_offset(layer), LAYER_SIG_LEN).data(),
                   roots[layer + 1].data(), layer, at[layer], roots[layer].data());
    }
}

signed_roots signed_by(const root_values &roots) {
    signed_roots all;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        all[i] = roots[i].data();
    }
    return all;
}

int sign_digest(const context &ctx, std::uint8_t *sig, const message_digest &d,
                const message_digest &v, const std::uint8_t *pk_root) {
    root_values roots;
    write_signature(ctx, sig, d, roots);
    return release_checked(ctx, sig, v, signed_by(roots), pk_root);
}

int check_signature(const context &ctx, const std::uint8_t *sig, const message_digest &v,
                    const signed_roots &roots, const std::uint8_t *pk_root) {
    // What the signature gives, side by side with what it must be: [0] the
    // FORS public key, [i + 1] the root of layer i, against what the signer
    // derived; then the top root once more against the public key's, and R
    // against the R of the verifier's digest.
    constexpr std::size_t TOP = HYPERTREE_LAYERS + 1;
    constexpr std::size_t RANDOMIZER = TOP + 1;
    constexpr std::size_t COMPARED = RANDOMIZER + 1;
    std::array<hash_value, COMPARED> recomputed;
    std::array<hash_value, COMPARED> expected;

    const hash_address fors_addr = fors_address(v.pos);
    kelvaris::fors::pk_from_sig(ctx, recomputed[0].data(), sig + FORS_OFFSET, v.fors_msg.data(),
                                &fors_addr);

    // The WOTS+ public keys of all layers: the message of each is the value
    // the signer signed there, so their 22 * 35 chains are walked together,
    // longest first (a counting sort by start position, which is public).
    constexpr std::size_t CHAINS = HYPERTREE_LAYERS * WOTS_CHAINS;
    std::array<kelvaris::wots::chain_positions, HYPERTREE_LAYERS> starts;
    std::array<std::size_t, WINTERNITZ_W + 1> first{};
    for (std::uint32_t layer = 0; layer < HYPERTREE_LAYERS; ++layer) {
        kelvaris::wots::chain_lengths(starts[layer], roots[layer]);
        for (const std::uint32_t start : starts[layer]) {
            ++first[start + 1];
        }
    }
    for (std::size_t p = 1; p < first.size(); ++p) {
        first[p] += first[p - 1];
    }

    std::array<hash_address, CHAINS> chain_addrs;
    std::array<std::uint8_t, HYPERTREE_LAYERS * WOTS_SIG_LEN> chain_ends;
    std::array<kelvaris::haraka::chain_job, CHAINS> walks;
    std::array<hash_address, HYPERTREE_LAYERS> pk_addrs;
    std::array<hash_address, HYPERTREE_LAYERS> tree_addrs;
    std::array<hash_value, HYPERTREE_LAYERS> leaves;
    std::array<kelvaris::hash::thash_job, HYPERTREE_LAYERS> compress;
    std::array<kelvaris::merkle::root_job, HYPERTREE_LAYERS> climb;
    const std::array<position, HYPERTREE_LAYERS> at = layer_positions(v.pos);
    for (std::uint32_t layer = 0; layer < HYPERTREE_LAYERS; ++layer) {
        const std::uint8_t *layer_sig = sig + layer_offset(layer);
        hash_address &tree_addr = tree_addrs[layer];
        tree_addr = typed_address(ADDRESS_TREE);
        set_layer_addr(&tree_addr, layer);
        set_tree_addr(&tree_addr, at[layer].tree);
        hash_address wots_addr = typed_address(ADDRESS_WOTS_HASH);
        copy_subtree_addr(&wots_addr, &tree_addr);
        set_keypair_addr(&wots_addr, at[layer].leaf);
        pk_addrs[layer] = typed_address(ADDRESS_WOTS_PK);
        copy_keypair_addr(&pk_addrs[layer], &wots_addr);

        std::uint8_t *ends = chain_ends.data() + layer * WOTS_SIG_LEN;
        std::memcpy(ends, layer_sig, WOTS_SIG_LEN);
        for (std::uint32_t i = 0; i < WOTS_CHAINS; ++i) {
            hash_address &chain_addr = chain_addrs[layer * WOTS_CHAINS + i];
            chain_addr = wots_addr;
            set_chain_addr(&chain_addr, i);
            const std::uint32_t start = starts[layer][i];
            walks[first[start]++] = {ends + i * HASH_LEN, chain_addr.bytes,
                                     static_cast<std::uint8_t>(start),
                                     static_cast<std::uint8_t>(WINTERNITZ_W - 1), 0, nullptr};
        }
        compress[layer] = {leaves[layer].data(), ends, pk_addrs[layer].bytes};
        climb[layer] = {recomputed[layer + 1].data(), leaves[layer].data(), at[layer].leaf, 0,
                        layer_sig + WOTS_SIG_LEN, &tree_addr};
    }
    kelvaris::haraka::chains_many(ctx, walks, false);
    kelvaris::hash::thash_many(ctx, compress, WOTS_CHAINS);
    kelvaris::merkle::compute_roots(ctx, climb, SUBTREE_HEIGHT);
    recomputed[TOP] = recomputed[HYPERTREE_LAYERS];
    std::memcpy(recomputed[RANDOMIZER].data(), sig, HASH_LEN);

    for (std::size_t i = 0; i < roots.size(); ++i) {
        std::memcpy(expected[i].data(), roots[i], HASH_LEN);
    }
    std::memcpy(expected[TOP].data(), pk_root, HASH_LEN);
    expected[RANDOMIZER] = v.R;
    return compare_twice(recomputed[0].data(), expected[0].data(), COMPARED * HASH_LEN);
}

int release_checked(const context &ctx, std::uint8_t *sig, const message_digest &v,
                    const signed_roots &roots, const std::uint8_t *pk_root) {
    int status = check_signature(ctx, sig, v, roots, pk_root);
    // The outcome is published (the return value), nothing else of the
    // values compared.
    declassify(reinterpret_cast<const std::uint8_t *>(&status), sizeof status);
    const auto keep = static_cast<std::uint8_t>(~static_cast<unsigned>(status));
    for (std::size_t i = 0; i < SIGNATURE_LEN; ++i) {
        sig[i] = static_cast<std::uint8_t>(sig[i] & keep);
    }
    return status;
}

void declassify([[maybe_unused]] const std::uint8_t *p, [[maybe_unused]] std::size_t n) {
#if KELVARIS_CT_ANNOTATIONS
    VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
#ifdef KELVARIS_CT_MSAN
    kelvaris::ct_msan::declassify(p, n);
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

int root_status(const std::uint8_t *root, const std::uint8_t *pk) {
    return compare_twice(root, pk + PK_ROOT_OFFSET, HASH_LEN);
}

int verify_digest(const context &ctx, const std::uint8_t *sig, const std::uint8_t *fors_msg,
                  position pos, const std::uint8_t *pk) {
    const std::span<const std::uint8_t, SIGNATURE_LEN> in(sig, SIGNATURE_LEN);
    hash_address wots_addr = typed_address(ADDRESS_WOTS_HASH);
    hash_address tree_addr = typed_address(ADDRESS_TREE);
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
                                     fors_msg, &wots_addr);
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
                                         fors_msg, &wots_addr, fors_prepared);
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


    return root_status(root.data(), pk);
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

int kelvaris_sign_signature_with_randomness(unsigned char *sig, unsigned long long *siglen,
                                            const unsigned char *m, unsigned long long mlen,
                                            const unsigned char *sk,
                                            const unsigned char optrand[16]) {
    const operation_context ctx(sk + SK_PUB_SEED_OFFSET, sk + SK_SEED_OFFSET);
    const message_digest d = kelvaris::sign::digest_message(ctx, m, mlen, sk, optrand);
    // The verifier's digest is taken before the signature is written, as
    // `sig` may overlap the message: from here on the message is not read.
    const message_digest v =
        kelvaris::sign::verifier_digest(ctx, d.R.data(), sk + SK_PUB_SEED_OFFSET, m, mlen);
    const int status = kelvaris::sign::sign_digest(ctx, sig, d, v, sk + SK_ROOT_OFFSET);
    *siglen = kelvaris::sign::released_length(status, SIGNATURE_LEN);
    return status;
}

int crypto_sign_verify(const unsigned char *sig, unsigned long long siglen,
                       const unsigned char *m, unsigned long long mlen,
                       const unsigned char *pk) {
    if (siglen != SIGNATURE_LEN) {
        return -1;
    }
    const operation_context ctx(pk + PK_PUB_SEED_OFFSET, nullptr);
    std::array<std::uint8_t, FORS_MSG_LEN> fors_msg;
    position pos{};
    kelvaris::hash::hash_message(ctx, fors_msg.data(), &pos.tree, &pos.leaf, sig, pk, m, mlen);
    return kelvaris::sign::verify_digest(ctx, sig, fors_msg.data(), pos, pk);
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
    const unsigned long long message_len = smlen - SIGNATURE_LEN;
    // The verdict is looked at twice, each time read anew: skipping one of
    // the two branches does not release an unverified message.
    const volatile int verdict =
        crypto_sign_verify(sm, SIGNATURE_LEN, sm + SIGNATURE_LEN, message_len, pk);
    if (verdict != 0) {
        std::memset(m, 0, smlen);
        *mlen = 0;
        return -1;
    }
    if (verdict != 0) {
        std::memset(m, 0, smlen);
        *mlen = 0;
        return -1;
    }
    *mlen = message_len;
    if (*mlen != 0) {
        std::memmove(m, sm + SIGNATURE_LEN, *mlen);
    }
    return 0;
}

}  // extern "C"
