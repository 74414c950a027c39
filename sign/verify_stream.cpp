// Verification of a message that arrives in pieces.
//
// Verification reads the message once, for the digest, which begins with
// the signature's randomizer R and the root of the public key: given the
// signature first, the digest sponge takes the message piece by piece and
// nothing of it is kept. The rest of the verification, which reads the
// signature alone, runs at the end, as crypto_sign_verify runs it.
//
// The caller's context holds the sponge and the constants the sponge runs
// on (seeded once, at the start), R and the public key: a few kilobytes,
// whatever the message's length.
#include <array>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/params.h"
#include "hash/haraka_backend.h"
#include "hash/haraka_keyed.h"
#include "sign/api.h"
#include "sign/sign_internal.h"

namespace {

using namespace kelvaris::params;
namespace haraka = kelvaris::haraka;

// Marks a context that kelvaris_verify_init has set up and that has not
// been finished since.
constexpr std::uint64_t OPEN = 0x6b656c7665726966ULL;

struct stream_state {
    std::uint64_t open;
    // The signature has the right length, and every piece could be read.
    bool usable;
    std::array<std::uint8_t, HASH_LEN> R;
    std::array<std::uint8_t, PUBLIC_KEY_LEN> pk;
    haraka::digest_sponge sponge;
    haraka::digest_keys keys;
};
static_assert(sizeof(stream_state) <= sizeof(kelvaris_verify_ctx));
static_assert(alignof(stream_state) <= alignof(kelvaris_verify_ctx));

stream_state *open_state(kelvaris_verify_ctx *ctx) {
    if (ctx == nullptr) {
        return nullptr;
    }
    auto *st = std::launder(reinterpret_cast<stream_state *>(ctx->opaque));
    return st->open == OPEN ? st : nullptr;
}

}  // namespace

extern "C" {

int kelvaris_verify_init(kelvaris_verify_ctx *ctx, const unsigned char *sig,
                         unsigned long long siglen, const unsigned char *pk) {
    if (ctx == nullptr) {
        return -1;
    }
    auto *st = new (ctx->opaque) stream_state{};
    st->open = OPEN;
    st->usable = siglen == SIGNATURE_LEN && sig != nullptr && pk != nullptr;
    if (!st->usable) {
        return -1;
    }
    std::memcpy(st->R.data(), sig, HASH_LEN);
    std::memcpy(st->pk.data(), pk, PUBLIC_KEY_LEN);
    haraka::make_digest_keys(st->keys, haraka::active_backend(), pk);
    haraka::digest_start(st->sponge, st->keys, st->R.data(), st->pk.data());
    return 0;
}

int kelvaris_verify_update(kelvaris_verify_ctx *ctx, const unsigned char *m,
                           unsigned long long mlen) {
    stream_state *st = open_state(ctx);
    if (st == nullptr) {
        return -1;
    }
    if (m == nullptr && mlen != 0) {
        st->usable = false;
    }
    if (!st->usable) {
        return -1;
    }
    haraka::digest_absorb(st->sponge, st->keys, m, mlen);
    return 0;
}

int kelvaris_verify_final(kelvaris_verify_ctx *ctx, const unsigned char *sig,
                          unsigned long long siglen) {
    stream_state *st = open_state(ctx);
    if (st == nullptr) {
        return -1;
    }
    st->open = 0;
    if (!st->usable || siglen != SIGNATURE_LEN || sig == nullptr ||
        std::memcmp(sig, st->R.data(), HASH_LEN) != 0) {
        return -1;
    }
    std::array<std::uint8_t, FORS_MSG_LEN> fors_msg;
    kelvaris::sign::position pos{};
    haraka::digest_finish(st->sponge, st->keys, fors_msg.data(), &pos.tree, &pos.leaf);
    const haraka::operation_context hash_ctx(st->pk.data(), nullptr);
    return kelvaris::sign::verify_digest(hash_ctx, sig, fors_msg.data(), pos, st->pk.data());
}

}  // extern "C"
