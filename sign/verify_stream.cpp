// Verification of a message that arrives in pieces.
//
// Verification reads the message once, for the digest, which begins with
// the signature's randomizer R and the root of the public key: given the
// signature first, the digest sponge takes the message piece by piece and
// nothing of it is kept. The rest of the verification, which reads the
// signature alone, runs at the end, as crypto_sign_verify runs it.
//
// The caller's context holds the sponge, the constants the sponge runs on
// (seeded once, at the start) with the id of the backend they were made for,
// R and the public key: plain values, about 1.5 KB, whatever the message's
// length. It holds no pointer, so its bytes may be moved, saved and resumed
// in another process; every call checks them before it uses them (see
// stream_state in verify_internal.h).
#include <array>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/params.h"
#include "hash/haraka_backend.h"
#include "hash/haraka_keyed.h"
#include "sign/api.h"
#include "sign/sign_internal.h"
#include "sign/verify_internal.h"

namespace {

using namespace kelvaris::params;
namespace haraka = kelvaris::haraka;
using kelvaris::stream::stream_state;

static_assert(sizeof(stream_state) <= sizeof(kelvaris_verify_ctx));
static_assert(alignof(stream_state) <= KELVARIS_VERIFY_CTX_ALIGN);
static_assert(alignof(kelvaris_verify_ctx) == KELVARIS_VERIFY_CTX_ALIGN);

bool aligned(const kelvaris_verify_ctx *ctx) {
    return reinterpret_cast<std::uintptr_t>(ctx) % KELVARIS_VERIFY_CTX_ALIGN == 0;
}

// The state of a context that kelvaris_verify_init has set up and that has
// not been finished since; null for anything else, a misaligned context
// among them.
stream_state *open_state(kelvaris_verify_ctx *ctx) {
    if (ctx == nullptr || !aligned(ctx)) {
        return nullptr;
    }
    auto *st = std::launder(reinterpret_cast<stream_state *>(ctx->opaque));
    return st->open == kelvaris::stream::OPEN ? st : nullptr;
}

// The digest's constants of an open context, looked up by its backend id;
// false when its bytes are not a state this library can continue from (an
// id of no backend this CPU runs, a sponge out of range, a flag that is
// neither 0 nor 1).
bool continuable(const stream_state &st, haraka::digest_keys &keys) {
    return st.usable <= 1 && haraka::digest_sponge_valid(st.sponge) &&
           haraka::load_digest_keys(keys, st.constants);
}

}  // namespace

extern "C" {

int kelvaris_verify_init(kelvaris_verify_ctx *ctx, const unsigned char *sig,
                         unsigned long long siglen, const unsigned char *pk) {
    if (ctx == nullptr || !aligned(ctx)) {
        return -1;
    }
    auto *st = new (ctx->opaque) stream_state{};
    st->open = kelvaris::stream::OPEN;
    st->usable = siglen == SIGNATURE_LEN && sig != nullptr && pk != nullptr;
    if (st->usable == 0) {
        return -1;
    }
    std::memcpy(st->R, sig, HASH_LEN);
    std::memcpy(st->pk, pk, PUBLIC_KEY_LEN);
    alignas(64) haraka::digest_keys keys;
    haraka::make_digest_keys(keys, haraka::active_backend(), pk);
    haraka::save_digest_keys(st->constants, keys);
    haraka::digest_start(st->sponge, keys, st->R, st->pk);
    return 0;
}

int kelvaris_verify_update(kelvaris_verify_ctx *ctx, const unsigned char *m,
                           unsigned long long mlen) {
    stream_state *st = open_state(ctx);
    if (st == nullptr) {
        return -1;
    }
    alignas(64) haraka::digest_keys keys;
    if (!continuable(*st, keys)) {
        st->usable = 0;
        return -1;
    }
    if (m == nullptr && mlen != 0) {
        st->usable = 0;
    }
    if (st->usable == 0) {
        return -1;
    }
    haraka::digest_absorb(st->sponge, keys, m, mlen);
    return 0;
}

int kelvaris_verify_final(kelvaris_verify_ctx *ctx, const unsigned char *sig,
                          unsigned long long siglen) {
    stream_state *st = open_state(ctx);
    if (st == nullptr) {
        return -1;
    }
    st->open = 0;
    alignas(64) haraka::digest_keys keys;
    if (!continuable(*st, keys) || st->usable == 0 || siglen != SIGNATURE_LEN ||
        sig == nullptr || std::memcmp(sig, st->R, HASH_LEN) != 0) {
        return -1;
    }
    std::array<std::uint8_t, FORS_MSG_LEN> fors_msg;
    kelvaris::sign::position pos{};
    haraka::digest_finish(st->sponge, keys, fors_msg.data(), &pos.tree, &pos.leaf);
    const haraka::operation_context hash_ctx(st->pk, nullptr);
    return kelvaris::sign::verify_digest(hash_ctx, sig, fors_msg.data(), pos, st->pk);
}

}  // extern "C"
