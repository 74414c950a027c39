// One signature on many cores.
//
// Once the message digest is known, every tree of a signature is fixed: the
// 22 hypertree trees (each layer's tree index and leaf follow from the
// digest's tree and leaf numbers) and the 33 FORS trees do not depend on one
// another. Only the WOTS+ signatures chain: layer i signs the root of layer
// i - 1, layer 0 the FORS public key. So the trees are built as independent
// jobs, each writing its own part of the signature, and the WOTS+ signature
// of a layer is made as soon as its message is known: taken from the chains
// of the signing leaf if that part of the layer's tree starts after the
// layer below is complete, as the serial signer does for every layer, and
// otherwise walked once more by the job that completes the layer below (the
// last FORS job for layer 0). The bytes are the serial signer's either way.
//
// The work is a list of jobs, biggest first: the halves of the layers'
// trees, then the FORS trees a few at a time. One runner per thread of the
// call takes the next job from the list until none is left, so a thread
// that joins late, or runs on a slower core, does less of the work instead
// of holding the others up, and the last jobs to run are small.
//
// The runners run on the process's worker pool (parallel_pool.h), the
// calling thread among them; where the pool may not be used, as in a child
// forked from a process that has used it, the signature is made on the
// calling thread, with the same bytes.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/params.h"
#include "components/address.h"
#include "components/fault_injection.h"
#include "components/fors_internal.h"
#include "components/merkle_internal.h"
#include "components/wots_internal.h"
#include "hash/haraka_context.h"
#include "sign/api.h"
#include "sign/parallel_pool.h"
#include "sign/sign_internal.h"

namespace {

using namespace kelvaris::params;
using kelvaris::haraka::context;
using kelvaris::haraka::operation_context;
using kelvaris::sign::declassify;
using kelvaris::sign::layer_offset;
using kelvaris::sign::message_digest;
using kelvaris::sign::position;

// A layer's tree is made in LAYER_PARTS jobs of LEAVES_PER_PART leaves;
// the job that makes its last leaves builds the tree over them. The FORS
// trees are signed FORS_TREES_PER_PART at a time.
constexpr std::uint32_t LAYER_PARTS = 2;
constexpr std::uint32_t LEAVES_PER_PART = SUBTREE_LEAVES / LAYER_PARTS;
static_assert(LEAVES_PER_PART * LAYER_PARTS == SUBTREE_LEAVES);
constexpr std::uint32_t FORS_TREES_PER_PART = 3;
constexpr std::uint32_t FORS_PARTS =
    (FORS_TREE_COUNT + FORS_TREES_PER_PART - 1) / FORS_TREES_PER_PART;
constexpr std::uint32_t LAYER_JOBS = HYPERTREE_LAYERS * LAYER_PARTS;
constexpr std::uint32_t JOBS = LAYER_JOBS + FORS_PARTS;

// Where the message of a layer's WOTS+ signature (the root of the layer
// below, or the FORS public key) stands, as seen by the two jobs that may
// make the signature: the one that completes the layer below, and the part
// of the layer's own tree that holds the signing leaf.
enum message_state : std::uint8_t {
    // Neither has happened yet.
    NOT_YET,
    // The message is known: the signing part, if it starts now, takes the
    // WOTS+ signature from its chains.
    KNOWN,
    // The signing part started before the message was known: the job that
    // completes the layer below makes the WOTS+ signature.
    MISSED,
};

// One layer's leaves and root, on a cache line of their own.
struct alignas(64) layer_state {
    std::array<std::uint8_t, SUBTREE_LEAVES * HASH_LEN> leaves;
    std::array<std::uint8_t, HASH_LEN> root;
    std::atomic<std::uint32_t> parts_left{LAYER_PARTS};
    std::atomic<message_state> message{NOT_YET};
};

// The signature of one digest, its jobs and what they share. Lives on the
// caller's stack for the duration of the call.
class parallel_signature {
public:
    parallel_signature(const context &ctx, std::uint8_t *sig, const message_digest &d)
        : ctx_(ctx), sig_(sig), d_(d), fors_addr_(kelvaris::sign::fors_address(d.pos)),
          at_(kelvaris::sign::layer_positions(d.pos)) {}

    // Takes the next job and does it until none is left; any number of
    // runners may run at once.
    static void runner(void *self) { static_cast<parallel_signature *>(self)->run_jobs(); }

    // The value each layer's WOTS+ key signed, once every job has run.
    kelvaris::sign::signed_roots roots() const {
        kelvaris::sign::signed_roots all;
        for (std::uint32_t layer = 0; layer <= HYPERTREE_LAYERS; ++layer) {
            all[layer] = layer < HYPERTREE_LAYERS ? message_of(layer)
                                                  : layers_[HYPERTREE_LAYERS - 1].root.data();
        }
        return all;
    }

private:
    void run_jobs() {
        for (;;) {
            const std::uint32_t j = next_job_.fetch_add(1, std::memory_order_relaxed);
            if (j >= JOBS) {
                return;
            }
            if (j < LAYER_JOBS) {
                // A layer's part that holds the signing leaf comes last, so
                // that the message is more likely known when it starts.
                const std::uint32_t layer = j / LAYER_PARTS;
                const std::uint32_t signing = at_[layer].leaf / LEAVES_PER_PART;
                tree_part(layer, (signing + 1 + j % LAYER_PARTS) % LAYER_PARTS);
            } else {
                fors_part(j - LAYER_JOBS);
            }
        }
    }

    // Leaves [part * LEAVES_PER_PART, +LEAVES_PER_PART) of the layer's tree,
    // with the WOTS+ signature if the part holds the signing leaf and the
    // message is known. The last part of a layer to finish builds the tree:
    // the authentication path into the signature, and the root, the message
    // of the layer above.
    void tree_part(std::uint32_t layer, std::uint32_t part) {
        layer_state &state = layers_[layer];
        hash_address tree_addr{};
        set_type(&tree_addr, ADDRESS_TREE);
        set_layer_addr(&tree_addr, layer);
        set_tree_addr(&tree_addr, at_[layer].tree);
        const std::uint32_t first = part * LEAVES_PER_PART;
        const kelvaris::wots::leaf_signature wots{at_[layer].leaf, message_of(layer),
                                                  sig_ + layer_offset(layer)};
        bool takes_wots = false;
        if (at_[layer].leaf / LEAVES_PER_PART == part) {
            message_state seen = NOT_YET;
            takes_wots = !state.message.compare_exchange_strong(
                seen, MISSED, std::memory_order_acq_rel, std::memory_order_acquire);
        }
        kelvaris::wots::gen_leaves(ctx_, state.leaves.data() + first * HASH_LEN, LEAVES_PER_PART,
                                   first, &tree_addr, takes_wots ? &wots : nullptr);
        if (state.parts_left.fetch_sub(1, std::memory_order_acq_rel) != 1) {
            return;
        }
        kelvaris::merkle::tree_from_leaves(ctx_, state.root.data(),
                                           sig_ + layer_offset(layer) + WOTS_SIG_LEN,
                                           state.leaves, at_[layer].leaf, 0, SUBTREE_HEIGHT,
                                           &tree_addr);
        if (layer + 1 < HYPERTREE_LAYERS) {
            message_known(layer + 1);
        }
    }

    // FORS trees [part * FORS_TREES_PER_PART, ...); the last part to finish
    // makes the FORS public key, the message of layer 0.
    void fors_part(std::uint32_t part) {
        const std::uint32_t first = part * FORS_TREES_PER_PART;
        const std::uint32_t count =
            std::min<std::uint32_t>(FORS_TREES_PER_PART, FORS_TREE_COUNT - first);
        kelvaris::fors::sign_trees(ctx_, sig_ + kelvaris::sign::FORS_OFFSET, fors_roots_.data(),
                                   d_.fors_msg.data(), &fors_addr_, first, count);
        if (fors_parts_left_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
            return;
        }
        kelvaris::fors::roots_to_pk(ctx_, fors_pk_.data(), fors_roots_.data(), &fors_addr_);
        message_known(0);
    }

    // The message of layer `layer`'s WOTS+ signature.
    const std::uint8_t *message_of(std::uint32_t layer) const {
        return layer == 0 ? fors_pk_.data() : layers_[layer - 1].root.data();
    }

    // The message of layer `layer` has just been made: the signature
    // publishes it. Makes the WOTS+ signature unless the layer's signing part
    // is yet to start, which then takes it from its chains.
    void message_known(std::uint32_t layer) {
        const std::uint8_t *msg = message_of(layer);
        declassify(msg, HASH_LEN);
        if (layers_[layer].message.exchange(KNOWN, std::memory_order_acq_rel) == MISSED) {
            kelvaris::sign::sign_layer_wots(ctx_, sig_ + layer_offset(layer), layer, at_[layer],
                                            msg);
        }
    }

    const context &ctx_;
    std::uint8_t *const sig_;
    const message_digest &d_;
    const hash_address fors_addr_;
    const std::array<position, HYPERTREE_LAYERS> at_;

    std::array<layer_state, HYPERTREE_LAYERS> layers_;
    std::array<std::uint8_t, FORS_TREE_COUNT * HASH_LEN> fors_roots_;
    std::array<std::uint8_t, HASH_LEN> fors_pk_;
    std::atomic<std::uint32_t> fors_parts_left_{FORS_PARTS};
    std::atomic<std::uint32_t> next_job_{0};
};

}  // namespace

extern "C" int kelvaris_sign_signature_parallel(unsigned char *sig, unsigned long long *siglen,
                                                const unsigned char *m, unsigned long long mlen,
                                                const unsigned char *sk,
                                                const unsigned char optrand[16],
                                                unsigned threads) {
    const unsigned usable = threads == 1 ? 1 : kelvaris::sign::pool::usable_threads();
    const unsigned n = threads == 0 ? usable : std::min(threads, usable);
    if (n <= 1) {
        return kelvaris_sign_signature_with_randomness(sig, siglen, m, mlen, sk, optrand);
    }

    const operation_context ctx(sk + kelvaris::sign::SK_PUB_SEED_OFFSET,
                                sk + kelvaris::sign::SK_SEED_OFFSET);
    const message_digest d = kelvaris::sign::digest_message(ctx, m, mlen, sk, optrand);
    // The verifier's digest is taken before the signature is written, as
    // `sig` may overlap the message: from here on the message is not read.
    const message_digest v = kelvaris::sign::verifier_digest(
        ctx, d.R.data(), sk + kelvaris::sign::SK_PUB_SEED_OFFSET, m, mlen);
    std::memcpy(sig, d.R.data(), HASH_LEN);
    KELVARIS_FAULT_POINT(released_randomizer(std::span<std::uint8_t, HASH_LEN>(sig, HASH_LEN)));
    const std::uint8_t *pk_root = sk + kelvaris::sign::SK_ROOT_OFFSET;
    parallel_signature signature(ctx, sig, d);
    kelvaris::sign::pool::run(n, parallel_signature::runner, &signature);
    const int status = kelvaris::sign::release_checked(ctx, sig, v, signature.roots(), pk_root);
    *siglen = kelvaris::sign::released_length(status, SIGNATURE_LEN);
    return status;
}
