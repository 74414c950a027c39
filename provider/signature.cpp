// Signing and verification over the message itself, never a digest of it:
// one-shot (EVP_PKEY_sign, EVP_DigestSign) and streamed (DigestSign and
// DigestVerify init, update, final). Signing reads the message twice (for
// the randomizer and for the digest), so a streamed message is collected in
// memory until final; the buffer grows as long as memory can be had.
// Verification reads the message once, but its digest begins with the
// signature: when the caller gives the signature before the message (the
// context parameter "signature", the name later OpenSSL releases use for
// it), DigestVerify streams the message through the library's streaming
// verifier and keeps nothing of it; without it, the message is collected
// as for signing.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "provider/internal.h"

namespace kelvaris_provider {
namespace {

// A growing byte buffer whose growth failure is an error result, not an
// exception or an abort.
class message_buffer {
public:
    message_buffer() = default;
    message_buffer(const message_buffer &) = delete;
    message_buffer &operator=(const message_buffer &) = delete;
    ~message_buffer() { std::free(data_); }

    [[nodiscard]] const unsigned char *data() const { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }
    void clear() { size_ = 0; }

    bool append(const unsigned char *p, std::size_t n) {
        if (n == 0) {
            return true;
        }
        if (n > std::numeric_limits<std::size_t>::max() - size_) {
            return false;
        }
        const std::size_t needed = size_ + n;
        if (needed > capacity_ && !grow(needed)) {
            return false;
        }
        std::memcpy(data_ + size_, p, n);
        size_ = needed;
        return true;
    }

    bool assign(const message_buffer &other) {
        clear();
        return append(other.data_, other.size_);
    }

private:
    // Doubles the capacity (at least to `needed`); when that much cannot be
    // had, tries exactly `needed`.
    bool grow(std::size_t needed) {
        std::size_t target = capacity_ > std::numeric_limits<std::size_t>::max() / 2
                                 ? needed
                                 : std::max(needed, std::max<std::size_t>(4096, 2 * capacity_));
        void *p = std::realloc(data_, target);
        if (p == nullptr && target > needed) {
            target = needed;
            p = std::realloc(data_, target);
        }
        if (p == nullptr) {
            return false;
        }
        data_ = static_cast<unsigned char *>(p);
        capacity_ = target;
        return true;
    }

    unsigned char *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

enum class operation { none, sign, verify };

struct sig_ctx {
    const provider_ctx *ctx;
    key *k = nullptr;
    operation op = operation::none;
    message_buffer message;
    // Set when the signature came before the message (verification only).
    bool streaming = false;
    kelvaris_verify_ctx stream;

    explicit sig_ctx(const provider_ctx *c) : ctx(c) {}
    sig_ctx(const sig_ctx &) = delete;
    sig_ctx &operator=(const sig_ctx &) = delete;
    ~sig_ctx() { key_free(k); }
};

// A readable address for an empty message, which OpenSSL may pass as null.
const unsigned char *message_or_empty(const unsigned char *m) {
    static const unsigned char empty = 0;
    return m != nullptr ? m : &empty;
}

void *sig_newctx(void *provctx, const char *) {
    const auto *ctx = static_cast<const provider_ctx *>(provctx);
    if (!provider_usable(ctx, "signing and verification")) {
        return nullptr;
    }
    auto *s = new (std::nothrow) sig_ctx(ctx);
    if (s == nullptr) {
        KELVARIS_RAISE(ctx, REASON_MALLOC, "signature context");
    }
    return s;
}

void sig_freectx(void *vctx) { delete static_cast<sig_ctx *>(vctx); }

void *sig_dupctx(void *vctx) {
    const auto *from = static_cast<const sig_ctx *>(vctx);
    auto *s = new (std::nothrow) sig_ctx(from->ctx);
    if (s == nullptr || !s->message.assign(from->message)) {
        KELVARIS_RAISE(from->ctx, REASON_MALLOC, "copy of a signature context of %zu bytes",
                       from->message.size());
        delete s;
        return nullptr;
    }
    if (from->k != nullptr) {
        key_up_ref(from->k);
        s->k = from->k;
    }
    s->op = from->op;
    s->streaming = from->streaming;
    if (from->streaming) {
        std::memcpy(&s->stream, &from->stream, sizeof s->stream);  // copyable byte for byte
    }
    return s;
}

// Sets the key and operation; a null key keeps the one set before.
int init(sig_ctx *s, void *provkey, operation op) {
    auto *k = static_cast<key *>(provkey);
    if (k != nullptr) {
        key_up_ref(k);
        key_free(s->k);
        s->k = k;
    }
    if (s->k == nullptr || !s->k->has_public) {
        KELVARIS_RAISE(s->ctx, REASON_NO_KEY, "no key to %s with",
                       op == operation::sign ? "sign" : "verify");
        return 0;
    }
    if (op == operation::sign && s->k->secret_key == nullptr) {
        KELVARIS_RAISE(s->ctx, REASON_NOT_PRIVATE, "signing needs a private key");
        return 0;
    }
    s->op = op;
    s->message.clear();
    s->streaming = false;
    return 1;
}

int check_no_digest(const sig_ctx *s, const char *mdname) {
    if (mdname != nullptr && mdname[0] != '\0') {
        KELVARIS_RAISE(s->ctx, REASON_DIGEST_NOT_ALLOWED, "digest %s requested", mdname);
        return 0;
    }
    return 1;
}

// The signature given ahead of a streamed verification (set through
// set_ctx_params, after the init). What was updated before it is fed to the
// verifier first.
constexpr const char *PARAM_SIGNATURE = "signature";

// Every parameter of a signature operation is refused, naming it, except a
// digest of nothing (what EVP_PKEY_CTX_set_signature_md(ctx, NULL) sends)
// and, where `signature_allowed`, the signature of a streamed verification:
// accepting a digest would sign the digest bytes as if they were the
// message, a second construction under the same algorithm identifier.
int check_params(const sig_ctx *s, const OSSL_PARAM params[], bool signature_allowed = false) {
    for (const OSSL_PARAM *p = params; p != nullptr && p->key != nullptr; ++p) {
        if (signature_allowed && std::strcmp(p->key, PARAM_SIGNATURE) == 0) {
            continue;  // checked and applied by set_signature_first
        }
        if (std::strcmp(p->key, OSSL_SIGNATURE_PARAM_DIGEST) != 0) {
            KELVARIS_RAISE(s->ctx, REASON_UNKNOWN_PARAMETER,
                           "signature parameter \"%s\": %s signatures take no parameters",
                           p->key, ALGORITHM_NAME);
            return 0;
        }
        const char *mdname = nullptr;
        if (OSSL_PARAM_get_utf8_string_ptr(p, &mdname) != 1) {
            KELVARIS_RAISE(s->ctx, REASON_BAD_PARAMETER,
                           "signature parameter \"%s\" is not a UTF-8 string", p->key);
            return 0;
        }
        if (!check_no_digest(s, mdname)) {
            return 0;
        }
    }
    return 1;
}

int sig_sign_init(void *vctx, void *provkey, const OSSL_PARAM params[]) {
    auto *s = static_cast<sig_ctx *>(vctx);
    return check_params(s, params) && init(s, provkey, operation::sign);
}

int sig_verify_init(void *vctx, void *provkey, const OSSL_PARAM params[]) {
    auto *s = static_cast<sig_ctx *>(vctx);
    return check_params(s, params) && init(s, provkey, operation::verify);
}

int sig_digest_sign_init(void *vctx, const char *mdname, void *provkey,
                         const OSSL_PARAM params[]) {
    auto *s = static_cast<sig_ctx *>(vctx);
    return check_no_digest(s, mdname) && check_params(s, params) &&
           init(s, provkey, operation::sign);
}

int sig_digest_verify_init(void *vctx, const char *mdname, void *provkey,
                           const OSSL_PARAM params[]) {
    auto *s = static_cast<sig_ctx *>(vctx);
    return check_no_digest(s, mdname) && check_params(s, params) &&
           init(s, provkey, operation::verify);
}

// Signs `m` into `sig`; with a null `sig` only reports the length.
int sign_message(sig_ctx *s, unsigned char *sig, std::size_t *siglen, std::size_t sigsize,
                 const unsigned char *m, std::size_t mlen) {
    if (s->op != operation::sign || s->k == nullptr || s->k->secret_key == nullptr) {
        KELVARIS_RAISE(s->ctx, REASON_NOT_PRIVATE, "not initialised for signing");
        return 0;
    }
    if (sig == nullptr) {
        *siglen = SIGNATURE_BYTES;
        return 1;
    }
    if (sigsize < SIGNATURE_BYTES) {
        KELVARIS_RAISE(s->ctx, REASON_BUFFER_TOO_SMALL, "a signature has %zu bytes, the buffer %zu",
                       SIGNATURE_BYTES, sigsize);
        return 0;
    }
    unsigned char random[SIGNING_RANDOM_BYTES];
    if (!os_random(s->ctx, random)) {
        return 0;
    }
    unsigned long long len = 0;
    const int status = kelvaris_sign_signature_with_randomness(sig, &len, message_or_empty(m),
                                                               mlen, s->k->secret_key, random);
    OPENSSL_cleanse(random, sizeof random);
    *siglen = static_cast<std::size_t>(len);
    if (status != 0) {
        // The buffer holds no signature bytes, and the length is 0.
        KELVARIS_RAISE(s->ctx, REASON_SIGNING_FAULT,
                       "the signature failed its check before release; nothing was signed");
        return 0;
    }
    return 1;
}

// 1 for a valid signature, 0 for any other.
int verify_message(const sig_ctx *s, const unsigned char *sig, std::size_t siglen,
                   const unsigned char *m, std::size_t mlen) {
    if (s->op != operation::verify || s->k == nullptr || !s->k->has_public) {
        KELVARIS_RAISE(s->ctx, REASON_NO_KEY, "not initialised for verification");
        return 0;
    }
    if (sig == nullptr) {
        return 0;
    }
    return crypto_sign_verify(sig, siglen, message_or_empty(m), mlen, s->k->public_key) == 0 ? 1
                                                                                             : 0;
}

int sig_sign(void *vctx, unsigned char *sig, std::size_t *siglen, std::size_t sigsize,
             const unsigned char *tbs, std::size_t tbslen) {
    return sign_message(static_cast<sig_ctx *>(vctx), sig, siglen, sigsize, tbs, tbslen);
}

int sig_verify(void *vctx, const unsigned char *sig, std::size_t siglen, const unsigned char *tbs,
               std::size_t tbslen) {
    return verify_message(static_cast<const sig_ctx *>(vctx), sig, siglen, tbs, tbslen);
}

int sig_update(void *vctx, const unsigned char *data, std::size_t datalen) {
    auto *s = static_cast<sig_ctx *>(vctx);
    if (s->op == operation::none) {
        KELVARIS_RAISE(s->ctx, REASON_NO_KEY, "update before init");
        return 0;
    }
    if (s->streaming) {
        // A damaged signature makes the update fail here but not the call:
        // final gives the answer, as for a collected message.
        kelvaris_verify_update(&s->stream, message_or_empty(data), datalen);
        return 1;
    }
    if (!s->message.append(data, datalen)) {
        KELVARIS_RAISE(s->ctx, REASON_MALLOC, "message buffer of %zu bytes cannot grow by %zu",
                       s->message.size(), datalen);
        return 0;
    }
    return 1;
}

int sig_digest_sign_final(void *vctx, unsigned char *sig, std::size_t *siglen,
                          std::size_t sigsize) {
    auto *s = static_cast<sig_ctx *>(vctx);
    return sign_message(s, sig, siglen, sigsize, s->message.data(), s->message.size());
}

int sig_digest_verify_final(void *vctx, const unsigned char *sig, std::size_t siglen) {
    auto *s = static_cast<sig_ctx *>(vctx);
    if (s->streaming) {
        s->streaming = false;
        return sig != nullptr && kelvaris_verify_final(&s->stream, sig, siglen) == 0 ? 1 : 0;
    }
    return verify_message(s, sig, siglen, s->message.data(), s->message.size());
}

int sig_digest_sign(void *vctx, unsigned char *sig, std::size_t *siglen, std::size_t sigsize,
                    const unsigned char *tbs, std::size_t tbslen) {
    return sign_message(static_cast<sig_ctx *>(vctx), sig, siglen, sigsize, tbs, tbslen);
}

int sig_digest_verify(void *vctx, const unsigned char *sig, std::size_t siglen,
                      const unsigned char *tbs, std::size_t tbslen) {
    return verify_message(static_cast<const sig_ctx *>(vctx), sig, siglen, tbs, tbslen);
}

const OSSL_PARAM ctx_param_types[] = {
    OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM *sig_gettable_ctx_params(void *, void *) { return ctx_param_types; }

int sig_get_ctx_params(void *vctx, OSSL_PARAM params[]) {
    const auto *s = static_cast<const sig_ctx *>(vctx);
    OSSL_PARAM *p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID);
    if (p != nullptr && !OSSL_PARAM_set_octet_string(p, s->ctx->algorithm_id.data(),
                                                     s->ctx->algorithm_id.size())) {
        return 0;
    }
    return 1;
}


const OSSL_PARAM settable_param_types[] = {
    OSSL_PARAM_octet_string(PARAM_SIGNATURE, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM *sig_settable_ctx_params(void *, void *) { return settable_param_types; }

int set_signature_first(sig_ctx *s, const OSSL_PARAM *p) {
    const void *sig = nullptr;
    std::size_t siglen = 0;
    if (!OSSL_PARAM_get_octet_string_ptr(p, &sig, &siglen)) {
        KELVARIS_RAISE(s->ctx, REASON_NO_KEY, "the signature parameter is not an octet string");
        return 0;
    }
    if (s->op != operation::verify || s->k == nullptr || !s->k->has_public) {
        KELVARIS_RAISE(s->ctx, REASON_NO_KEY, "a signature is set only for verification");
        return 0;
    }
    kelvaris_verify_init(&s->stream, static_cast<const unsigned char *>(sig), siglen,
                         s->k->public_key);
    kelvaris_verify_update(&s->stream, message_or_empty(s->message.data()), s->message.size());
    s->message.clear();
    s->streaming = true;
    return 1;
}

int sig_set_ctx_params(void *vctx, const OSSL_PARAM params[]) {
    auto *s = static_cast<sig_ctx *>(vctx);
    if (!check_params(s, params, true)) {
        return 0;
    }
    const OSSL_PARAM *p = OSSL_PARAM_locate_const(params, PARAM_SIGNATURE);
    return p == nullptr || set_signature_first(s, p);
}

}  // namespace

const OSSL_DISPATCH signature_functions[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, fn(sig_newctx)},
    {OSSL_FUNC_SIGNATURE_FREECTX, fn(sig_freectx)},
    {OSSL_FUNC_SIGNATURE_DUPCTX, fn(sig_dupctx)},
    {OSSL_FUNC_SIGNATURE_SIGN_INIT, fn(sig_sign_init)},
    {OSSL_FUNC_SIGNATURE_SIGN, fn(sig_sign)},
    {OSSL_FUNC_SIGNATURE_VERIFY_INIT, fn(sig_verify_init)},
    {OSSL_FUNC_SIGNATURE_VERIFY, fn(sig_verify)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, fn(sig_digest_sign_init)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, fn(sig_update)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, fn(sig_digest_sign_final)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN, fn(sig_digest_sign)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, fn(sig_digest_verify_init)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, fn(sig_update)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, fn(sig_digest_verify_final)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY, fn(sig_digest_verify)},
    {OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, fn(sig_get_ctx_params)},
    {OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, fn(sig_gettable_ctx_params)},
    {OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, fn(sig_set_ctx_params)},
    {OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, fn(sig_settable_ctx_params)},
    {0, nullptr},
};

}  // namespace kelvaris_provider
