// The key object and the key manager: generation from the operating
// system's entropy or a given seed, import and export of the raw keys, comparison, copies
// and the parameters OpenSSL asks a key for.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "provider/internal.h"

namespace kelvaris_provider {

// Keeps the provider's key object and answers OpenSSL's key management calls on it. A key is
// reference counted and pairs a public part with an optional secret part in OpenSSL's secure
// memory, which is wiped when the last reference goes. Keys come from import, copying, generation
// or a pointer handed over by a decoder; generation runs from km_gen_init, with km_gen_set_params
// for a seed, to km_gen and km_gen_cleanup. An imported secret is accepted only if its own seed
// remakes it, and km_match builds on that. The dispatch table at the end ties these functions to
// OpenSSL's function numbers.
key::~key() { OPENSSL_secure_clear_free(secret_key, SECRET_KEY_BYTES); }

// Reports a failed allocation through the error queue and a null return instead of an exception,
// because callers such as km_new are entered from OpenSSL's C code.
key *key_new(const provider_ctx *ctx) {
    key *k = new (std::nothrow) key(ctx);
    if (k == nullptr) {
        KELVARIS_RAISE(ctx, REASON_MALLOC, "key object");
    }
    return k;
}

// Relaxed order is enough here: the caller already holds a reference, so the key cannot be deleted
// meanwhile and no other data is published by the increment.
void key_up_ref(key *k) { k->references.fetch_add(1, std::memory_order_relaxed); }

void key_free(key *k) {
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The acquire and release order makes other threads' earlier use of the key finish before the
    // delete.
    if (k != nullptr && k->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete k;
    }
}

// Fills the whole span or fails; an empty span succeeds without a system call. On failure an error
// is raised and the buffer is wiped, so no caller can go on with a partly random seed.
bool os_random(const provider_ctx *ctx, std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may return fewer bytes than asked for. If 48 are wanted and 20 arrive, the
        // next round asks for 28 at offset 20.
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            // A signal that interrupts the call is no failure of the entropy source, so the same
            // request is made again.
            if (errno == EINTR) {
                continue;
            }
            KELVARIS_RAISE(ctx, REASON_ENTROPY, "getrandom: %s", std::strerror(errno));
            OPENSSL_cleanse(out.data(), out.size());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The exact length is checked before the copy because the destination has a fixed size; a refused
// key leaves k as it was.
bool key_set_public(key *k, std::span<const unsigned char> public_key) {
    if (public_key.size() != PUBLIC_KEY_BYTES) {
        KELVARIS_RAISE(k->ctx, REASON_KEY_LENGTH, "a public key has %zu bytes, not %zu",
                       PUBLIC_KEY_BYTES, public_key.size());
        return false;
    }
    std::copy(public_key.begin(), public_key.end(), k->public_key);
    k->has_public = true;
    return true;
}

// Works in fresh buffers and touches k only once the secret has been verified, so a failure leaves
// the old key intact. On success the secret, the public key and has_public change together.
bool key_set_secret(key *k, std::span<const unsigned char> secret) {
    if (secret.size() != SECRET_KEY_BYTES) {
        KELVARIS_RAISE(k->ctx, REASON_KEY_LENGTH, "a private key has %zu bytes, not %zu",
                       SECRET_KEY_BYTES, secret.size());
        return false;
    }
    // Both buffers are taken from secure memory, since the remade key is as secret as the one
    // being imported. Either allocation can fail alone; the frees below accept null.
    auto *sk = static_cast<unsigned char *>(OPENSSL_secure_malloc(SECRET_KEY_BYTES));
    auto *remade = static_cast<unsigned char *>(OPENSSL_secure_malloc(SECRET_KEY_BYTES));
    if (sk == nullptr || remade == nullptr) {
        OPENSSL_secure_free(sk);
        OPENSSL_secure_free(remade);
        KELVARIS_RAISE(k->ctx, REASON_MALLOC, "private key");
        return false;
    }
    // The first 48 bytes are the seed of the whole pair: remaking the pair
    // shows whether the public key stored behind it (and so the key as a
    // whole) is the one they make.
    unsigned char pk[PUBLIC_KEY_BYTES];
    crypto_sign_seed_keypair(pk, remade, secret.data());
    // The comparison takes the same time wherever the bytes differ, so its duration tells nothing
    // about the secret.
    const bool consistent = CRYPTO_memcmp(remade, secret.data(), SECRET_KEY_BYTES) == 0;
    OPENSSL_secure_clear_free(remade, SECRET_KEY_BYTES);
    if (!consistent) {
        // A plain free is enough for sk, as the secret has not been copied into it yet; remade did
        // hold key material and was cleared above.
        OPENSSL_secure_free(sk);
        KELVARIS_RAISE(k->ctx, REASON_KEY_INCONSISTENT,
                       "the public key in the private key is not the one its seed makes");
        return false;
    }
    std::copy(secret.begin(), secret.end(), sk);
    // Replaces a secret the key may already hold. The new bytes are copied before the old buffer
    // is wiped, so the order matters if the span given points into that buffer.
    OPENSSL_secure_clear_free(k->secret_key, SECRET_KEY_BYTES);
    k->secret_key = sk;
    // The public key stored is the one just derived from the seed, which ties it to the secret
    // without a further check.
    std::copy(pk, pk + PUBLIC_KEY_BYTES, k->public_key);
    k->has_public = true;
    return true;
}

// Hands the key parts to the callback and returns the callback's result. The parameters point
// straight into the key, so the callback must copy whatever it wants to keep. A key without a
// public part fails before the callback is called.
int key_export(const key *k, int selection, OSSL_CALLBACK *cb, void *cbarg) {
    if (k == nullptr || !k->has_public) {
        return 0;
    }
    // Room for the public key, the private key and the end marker; a further exported part needs a
    // larger array.
    OSSL_PARAM params[3];
    std::size_t n = 0;
    // KEYPAIR is the public and private bits together, so a request for the private key alone also
    // delivers the public key.
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0) {
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_PKEY_PARAM_PUB_KEY, const_cast<unsigned char *>(k->public_key), PUBLIC_KEY_BYTES);
    }
    // A private part that the key lacks is left out of the list and does not make the export fail.
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && k->secret_key != nullptr) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, k->secret_key,
                                                        SECRET_KEY_BYTES);
    }
    params[n] = OSSL_PARAM_construct_end();
    return cb(params, cbarg);
}

namespace {

// An octet string parameter's bytes (without copying them), or false when
// the parameter is absent or of another type.
bool octets_of(const OSSL_PARAM *p, std::span<const unsigned char> &out) {
    const void *data = nullptr;
    std::size_t size = 0;
    if (p == nullptr || OSSL_PARAM_get_octet_string_ptr(p, &data, &size) != 1) {
        return false;
    }
    out = {static_cast<const unsigned char *>(data), size};
    return true;
}

// Fills k from the parameter list. A private key takes precedence, and a public key beside it is
// only compared with the derived one. Without a private key the public key is stored alone, even
// if the selection also asked for the private one.
bool import_into(key *k, int selection, const OSSL_PARAM params[]) {
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0 || params == nullptr) {
        return false;
    }
    std::span<const unsigned char> pub, priv;
    const OSSL_PARAM *p_pub = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PUB_KEY);
    const OSSL_PARAM *p_priv = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PRIV_KEY);
    const bool have_pub = octets_of(p_pub, pub);
    const bool have_priv =
        (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && octets_of(p_priv, priv);
    // Tells a parameter of the wrong type from a missing one: the first is an encoding error, the
    // second may be acceptable. A private key parameter that the selection does not ask for is
    // ignored whatever its type.
    if ((p_pub != nullptr && !have_pub) ||
        ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && p_priv != nullptr && !have_priv)) {
        KELVARIS_RAISE(k->ctx, REASON_BAD_ENCODING, "key parameters must be octet strings");
        return false;
    }
    if (have_priv) {
        if (!key_set_secret(k, priv)) {
            return false;
        }
        // key_set_secret has already put the derived public key into k, and that is what the given
        // one is compared with. The size test comes first so that the comparison never reads past
        // a shorter input.
        if (have_pub && (pub.size() != PUBLIC_KEY_BYTES ||
                         CRYPTO_memcmp(pub.data(), k->public_key, PUBLIC_KEY_BYTES) != 0)) {
            KELVARIS_RAISE(k->ctx, REASON_KEY_INCONSISTENT,
                           "the public key given is not the private key's");
            return false;
        }
        return true;
    }
    if (have_pub) {
        return key_set_public(k, pub);
    }
    KELVARIS_RAISE(k->ctx, REASON_NO_KEY, "no %s or %s parameter to import",
                   OSSL_PKEY_PARAM_PUB_KEY, OSSL_PKEY_PARAM_PRIV_KEY);
    return false;
}

}  // namespace

// Creates and fills a key in one step. A failed import may leave the new key partly filled, so it
// is freed here and the caller gets either a complete key or null.
key *key_import_new(const provider_ctx *ctx, int selection, const OSSL_PARAM params[]) {
    key *k = key_new(ctx);
    if (k != nullptr && !import_into(k, selection, params)) {
        key_free(k);
        return nullptr;
    }
    return k;
}

namespace {

// A provider that failed its self-test hands out no empty key object here; provider_usable raises
// the reason.
void *km_new(void *provctx) {
    const auto *ctx = static_cast<const provider_ctx *>(provctx);
    return provider_usable(ctx, "keys") ? key_new(ctx) : nullptr;
}

void km_free(void *keydata) { key_free(static_cast<key *>(keydata)); }

// Every selected part must be present: for a key with only a public part, PUBLIC_KEY gives 1 and
// KEYPAIR gives 0. Other selection bits are not looked at, so a selection without key bits gives 1
// for a non-null key.
int km_has(const void *keydata, int selection) {
    const auto *k = static_cast<const key *>(keydata);
    if (k == nullptr) {
        return 0;
    }
    bool ok = true;
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0) {
        ok = ok && k->has_public;
    }
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) {
        ok = ok && k->secret_key != nullptr;
    }
    return ok ? 1 : 0;
}

// Compares public keys whenever the selection includes them or one side has no secret. Secrets are
// compared only if the private key alone is selected and both sides hold one.
int km_match(const void *keydata1, const void *keydata2, int selection) {
    const auto *a = static_cast<const key *>(keydata1);
    const auto *b = static_cast<const key *>(keydata2);
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) {
        return 1;  // no domain parameters: nothing else to compare
    }
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 ||
        a->secret_key == nullptr || b->secret_key == nullptr) {
        // The public key is part of every key; a private key's public key
        // has been checked against its seed, so equal public keys mean the
        // same key pair.
        return a->has_public && b->has_public &&
               CRYPTO_memcmp(a->public_key, b->public_key, PUBLIC_KEY_BYTES) == 0;
    }
    return CRYPTO_memcmp(a->secret_key, b->secret_key, SECRET_KEY_BYTES) == 0;
}

// Checks presence first, then remakes the pair from the seed at the start of the secret key and
// compares both halves. A key with only a public part passes on presence alone. The unnamed last
// argument is OpenSSL's choice of a quick or full check; both get the same work here.
int km_validate(const void *keydata, int selection, int) {
    const auto *k = static_cast<const key *>(keydata);
    if (k == nullptr || !km_has(keydata, selection)) {
        return 0;
    }
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) == 0 || k->secret_key == nullptr) {
        return 1;
    }
    unsigned char pk[PUBLIC_KEY_BYTES];
    unsigned char remade[SECRET_KEY_BYTES];
    crypto_sign_seed_keypair(pk, remade, k->secret_key);
    const bool ok = CRYPTO_memcmp(remade, k->secret_key, SECRET_KEY_BYTES) == 0 &&
                    CRYPTO_memcmp(pk, k->public_key, PUBLIC_KEY_BYTES) == 0;
    // The remade key is a full copy of the secret on the stack and has to be wiped on success and
    // failure alike. The array pk holds only public data.
    OPENSSL_cleanse(remade, sizeof remade);
    return ok ? 1 : 0;
}

// Makes an independent key with its own secret buffer, so freeing or changing one does not affect
// the other. Parts the source lacks are skipped without an error.
void *km_dup(const void *keydata_from, int selection) {
    const auto *from = static_cast<const key *>(keydata_from);
    key *k = key_new(from->ctx);
    if (k == nullptr) {
        return nullptr;
    }
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && from->has_public) {
        std::copy(from->public_key, from->public_key + PUBLIC_KEY_BYTES, k->public_key);
        k->has_public = true;
    }
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && from->secret_key != nullptr) {
        k->secret_key = static_cast<unsigned char *>(OPENSSL_secure_malloc(SECRET_KEY_BYTES));
        if (k->secret_key == nullptr) {
            KELVARIS_RAISE(from->ctx, REASON_MALLOC, "private key");
            key_free(k);
            return nullptr;
        }
        // The public key goes along even if only the private part was selected, because a key with
        // a secret also carries its public key elsewhere in this code.
        std::copy(from->secret_key, from->secret_key + SECRET_KEY_BYTES, k->secret_key);
        std::copy(from->public_key, from->public_key + PUBLIC_KEY_BYTES, k->public_key);
        k->has_public = true;
    }
    return k;
}

int km_import(void *keydata, int selection, const OSSL_PARAM params[]) {
    auto *k = static_cast<key *>(keydata);
    return k != nullptr && import_into(k, selection, params) ? 1 : 0;
}

// These tables only describe names and types, which is why their data pointers are null and their
// sizes 0.
const OSSL_PARAM public_key_types[] = {
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM key_pair_types[] = {
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, nullptr, 0),
    OSSL_PARAM_END,
};

// Serves both the import and the export entry of the dispatch table. The private bit is tested
// first: a KEYPAIR selection has both bits set and must get the longer list.
const OSSL_PARAM *km_key_types(int selection) {
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) {
        return key_pair_types;
    }
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0) {
        return public_key_types;
    }
    return nullptr;
}

int km_export(void *keydata, int selection, OSSL_CALLBACK *cb, void *cbarg) {
    return key_export(static_cast<const key *>(keydata), selection, cb, cbarg);
}

// 8 bits per public key byte; the security level of 16-byte hash values.
constexpr int KEY_BITS = 8 * PUBLIC_KEY_BYTES;
constexpr int SECURITY_BITS = 128;

// What OpenSSL is told it may ask for; an entry added here needs a matching block in
// km_get_params.
const OSSL_PARAM key_param_types[] = {
    OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_MANDATORY_DIGEST, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM *km_gettable_params(void *) { return key_param_types; }

// Answers only the parameters present in the caller's array and skips the others. A value that
// cannot be stored, for instance because the buffer is too small, ends the call with 0, though
// earlier parameters may already be set.
int km_get_params(void *keydata, OSSL_PARAM params[]) {
    const auto *k = static_cast<const key *>(keydata);
    OSSL_PARAM *p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS);
    if (p != nullptr && !OSSL_PARAM_set_int(p, KEY_BITS)) {
        return 0;
    }
    p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS);
    if (p != nullptr && !OSSL_PARAM_set_int(p, SECURITY_BITS)) {
        return 0;
    }
    // The largest output for this key is a signature, and OpenSSL's callers size their buffers
    // from this value.
    p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE);
    if (p != nullptr && !OSSL_PARAM_set_int(p, static_cast<int>(SIGNATURE_BYTES))) {
        return 0;
    }
    // An empty mandatory digest: signing takes the message itself, so
    // OpenSSL's X.509 code (req, x509, ca) asks for no digest.
    p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MANDATORY_DIGEST);
    if (p != nullptr && !OSSL_PARAM_set_utf8_string(p, "")) {
        return 0;
    }
    // A key part the key does not have is left unset (not modified).
    p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_PUB_KEY);
    if (p != nullptr && k->has_public &&
        !OSSL_PARAM_set_octet_string(p, k->public_key, PUBLIC_KEY_BYTES)) {
        return 0;
    }
    p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_PRIV_KEY);
    if (p != nullptr && k->secret_key != nullptr &&
        !OSSL_PARAM_set_octet_string(p, k->secret_key, SECRET_KEY_BYTES)) {
        return 0;
    }
    return 1;
}

// Tells OpenSSL which signature algorithm to fetch for a key of this type; for other operations
// there is no name to give.
const char *km_query_operation_name(int operation_id) {
    return operation_id == OSSL_OP_SIGNATURE ? ALGORITHM_NAME : nullptr;
}

// Key generation has one parameter, the 48-byte seed that makes the key
// pair (for known answers and tests: a key is only as secret as its seed).
// Without it the seed comes from the operating system's entropy. There is
// one parameter set, so nothing else can be chosen, and anything else asked
// for is refused.
struct gen_ctx {
    const provider_ctx *ctx;
    // Kept from km_gen_init because km_gen, which has to decide whether a key pair was asked for,
    // receives no selection of its own.
    int selection;
    unsigned char *seed = nullptr;  // SEED_BYTES in secure memory, or null

    gen_ctx(const provider_ctx *c, int s) : ctx(c), selection(s) {}
    // The context owns its seed buffer, so a copy would have the destructor free the same memory
    // twice.
    gen_ctx(const gen_ctx &) = delete;
    gen_ctx &operator=(const gen_ctx &) = delete;
    ~gen_ctx() { OPENSSL_secure_clear_free(seed, SEED_BYTES); }
};

// Called by km_gen_init and again whenever OpenSSL sets parameters on the context. A null or empty
// list succeeds and changes nothing. Parameters are applied in order, so a seed that precedes a
// refused parameter stays set.
int km_gen_set_params(void *genctx, const OSSL_PARAM params[]) {
    auto *g = static_cast<gen_ctx *>(genctx);
    for (const OSSL_PARAM *p = params; p != nullptr && p->key != nullptr; ++p) {
        if (std::strcmp(p->key, SEED_PARAM) != 0) {
            KELVARIS_RAISE(g->ctx, REASON_UNKNOWN_PARAMETER,
                           "key generation parameter \"%s\": %s takes only \"%s\"", p->key,
                           ALGORITHM_NAME, SEED_PARAM);
            return 0;
        }
        std::span<const unsigned char> seed;
        if (!octets_of(p, seed)) {
            KELVARIS_RAISE(g->ctx, REASON_BAD_PARAMETER,
                           "key generation parameter \"%s\" is not an octet string", p->key);
            return 0;
        }
        if (seed.size() != SEED_BYTES) {
            KELVARIS_RAISE(g->ctx, REASON_BAD_PARAMETER,
                           "a key generation seed has %zu bytes, not %zu", SEED_BYTES,
                           seed.size());
            return 0;
        }
        // The buffer is allocated once and reused: if a seed is given twice, the later one
        // overwrites the earlier.
        if (g->seed == nullptr) {
            g->seed = static_cast<unsigned char *>(OPENSSL_secure_malloc(SEED_BYTES));
            if (g->seed == nullptr) {
                KELVARIS_RAISE(g->ctx, REASON_MALLOC, "key generation seed");
                return 0;
            }
        }
        std::copy(seed.begin(), seed.end(), g->seed);
    }
    return 1;
}

void km_gen_cleanup(void *genctx) { delete static_cast<gen_ctx *>(genctx); }

// Refuses before anything is allocated if the self-test has failed; km_gen itself does not ask
// again. If the initial parameters are refused, the cleanup function also wipes a seed that was
// already stored.
void *km_gen_init(void *provctx, int selection, const OSSL_PARAM params[]) {
    const auto *ctx = static_cast<const provider_ctx *>(provctx);
    if (!provider_usable(ctx, "key generation")) {
        return nullptr;
    }
    auto *g = new (std::nothrow) gen_ctx(ctx, selection);
    if (g == nullptr) {
        KELVARIS_RAISE(ctx, REASON_MALLOC, "key generation context");
        return nullptr;
    }
    if (!km_gen_set_params(g, params)) {
        km_gen_cleanup(g);
        return nullptr;
    }
    return g;
}

const OSSL_PARAM gen_param_types[] = {
    OSSL_PARAM_octet_string(SEED_PARAM, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM *km_gen_settable_params(void *, void *) { return gen_param_types; }

// Makes a new key on each call and leaves the context unchanged, so a context with a seed yields
// the same pair every time, while one without draws fresh entropy. The progress callback is not
// used.
void *km_gen(void *genctx, OSSL_CALLBACK *, void *) {
    const auto *g = static_cast<const gen_ctx *>(genctx);
    if ((g->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) {
        return nullptr;
    }
    key *k = key_new(g->ctx);
    if (k == nullptr) {
        return nullptr;
    }
    k->secret_key = static_cast<unsigned char *>(OPENSSL_secure_malloc(SECRET_KEY_BYTES));
    if (k->secret_key == nullptr) {
        KELVARIS_RAISE(g->ctx, REASON_MALLOC, "private key");
        key_free(k);
        return nullptr;
    }
    if (g->seed != nullptr) {
        crypto_sign_seed_keypair(k->public_key, k->secret_key, g->seed);
    } else {
        unsigned char seed[SEED_BYTES];
        if (!os_random(g->ctx, seed)) {
            key_free(k);
            return nullptr;
        }
        crypto_sign_seed_keypair(k->public_key, k->secret_key, seed);
        // Whoever has the seed can remake the secret key, so the stack copy is wiped as soon as
        // the pair exists.
        OPENSSL_cleanse(seed, sizeof seed);
    }
    k->has_public = true;
    return k;
}


// The decoders hand their key over by reference: the pointer is taken and
// cleared, so the decoder does not free it.
void *km_load(const void *reference, std::size_t reference_size) {
    // The reference is the address of a key pointer, not the key itself, and the size test refuses
    // anything that cannot be one.
    if (reference == nullptr || reference_size != sizeof(key *)) {
        return nullptr;
    }
    // The const has to be cast away because the slot must be cleared. Ownership moves to OpenSSL,
    // which returns the key through km_free; a second load from the same slot would yield null.
    key **slot = static_cast<key **>(const_cast<void *>(reference));
    key *k = *slot;
    *slot = nullptr;
    return k;
}

}  // namespace

// The core finds functions by number, not position, and stops at the entry with number 0. Since fn
// converts each pointer to one generic type, a signature that does not fit its number goes
// unnoticed by the compiler.
const OSSL_DISPATCH keymgmt_functions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, fn(km_new)},
    {OSSL_FUNC_KEYMGMT_FREE, fn(km_free)},
    {OSSL_FUNC_KEYMGMT_HAS, fn(km_has)},
    {OSSL_FUNC_KEYMGMT_MATCH, fn(km_match)},
    {OSSL_FUNC_KEYMGMT_VALIDATE, fn(km_validate)},
    {OSSL_FUNC_KEYMGMT_DUP, fn(km_dup)},
    {OSSL_FUNC_KEYMGMT_IMPORT, fn(km_import)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, fn(km_key_types)},
    {OSSL_FUNC_KEYMGMT_EXPORT, fn(km_export)},
    {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, fn(km_key_types)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, fn(km_get_params)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, fn(km_gettable_params)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, fn(km_query_operation_name)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, fn(km_gen_init)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, fn(km_gen_set_params)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, fn(km_gen_settable_params)},
    {OSSL_FUNC_KEYMGMT_GEN, fn(km_gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, fn(km_gen_cleanup)},
    {OSSL_FUNC_KEYMGMT_LOAD, fn(km_load)},
    {0, nullptr},
};

}  // namespace kelvaris_provider
