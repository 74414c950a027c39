// The provider's entry point: it records the core's functions, registers
// the algorithm's object identifier with the core, runs the known-answer
// self-test, creates a child library context, and answers the core's
// queries for the algorithms it offers and its status.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <cstdarg>
#include <new>

#include "provider/internal.h"
#include "provider/provider.h"

namespace kelvaris_provider {

// Brings the provider up and answers the core's general queries. kelvaris_provider_init builds one
// provider_ctx, which the core passes back as provctx until teardown deletes it. The core's error
// functions are collected first, so that the later steps can report what went wrong. The self-test
// result is shared state: init and self_test record a failure, and provider_usable and get_params
// read it, possibly from other threads. query_operation hands out constant tables, through which
// the core reaches the key, signature, encoder and decoder functions.
provider_ctx::~provider_ctx() {
    ASN1_OBJECT_free(oid);
    OSSL_LIB_CTX_free(libctx);
}

// Reports through the core's functions, so that errors land in the queue of the library that
// loaded the provider. If the core did not supply all three, the error is dropped and the caller's
// return value is the only sign.
void raise_error(const provider_ctx *ctx, int reason, const char *file, int line,
                 const char *func, const char *fmt, ...) {
    if (ctx == nullptr || ctx->core_new_error == nullptr || ctx->core_set_error_debug == nullptr ||
        ctx->core_vset_error == nullptr) {
        return;
    }
    // The order is fixed: the first call opens a new error record, and the next two add the source
    // position, then the reason and message, to that record.
    ctx->core_new_error(ctx->handle);
    ctx->core_set_error_debug(ctx->handle, file, line, func);
    va_list args;
    va_start(args, fmt);
    ctx->core_vset_error(ctx->handle, static_cast<uint32_t>(reason), fmt, args);
    va_end(args);
}

// The gate that operations pass before they start; the operation text only goes into the message.
// The acquire load pairs with the releasing writes in init and self_test, so the failure text can
// be read safely after its pointer is seen.
bool provider_usable(const provider_ctx *ctx, const char *operation) {
    const char *failure = ctx->self_test_failure.load(std::memory_order_acquire);
    if (failure == nullptr) {
        return true;
    }
    KELVARIS_RAISE(ctx, REASON_SELF_TEST, "%s refused: the provider is unusable (%s)", operation,
                   failure);
    return false;
}

namespace {

// Maps each reason code to the general text OpenSSL prints beside the specific message. The entry
// with code 0 ends the list, so no reason may use 0. The casts are needed because OSSL_ITEM holds
// a non-const pointer; the texts must not be written to.
const OSSL_ITEM reason_strings[] = {
    {REASON_MALLOC, const_cast<char *>("out of memory")},
    {REASON_ENTROPY, const_cast<char *>("no entropy from the operating system")},
    {REASON_KEY_LENGTH, const_cast<char *>("wrong key length")},
    {REASON_KEY_INCONSISTENT, const_cast<char *>("inconsistent key")},
    {REASON_NO_KEY, const_cast<char *>("no key")},
    {REASON_NOT_PRIVATE, const_cast<char *>("not a private key")},
    {REASON_DIGEST_NOT_ALLOWED, const_cast<char *>("signs the message itself, takes no digest")},
    {REASON_BUFFER_TOO_SMALL, const_cast<char *>("output buffer too small")},
    {REASON_BAD_ENCODING, const_cast<char *>("malformed key encoding")},
    {REASON_CIPHER, const_cast<char *>("cipher not available")},
    {REASON_PASSPHRASE, const_cast<char *>("no passphrase")},
    {REASON_ENCODE, const_cast<char *>("encoding failed")},
    {REASON_OID, const_cast<char *>("object identifier not registered")},
    {REASON_UNKNOWN_PARAMETER, const_cast<char *>("parameter not supported")},
    {REASON_BAD_PARAMETER, const_cast<char *>("bad parameter value")},
    {REASON_SELF_TEST, const_cast<char *>("known-answer self-test failed")},
    {REASON_SIGNING_FAULT,
     const_cast<char *>("signature failed its check before release (fault or damaged key)")},
    {0, nullptr},
};

// Each entry gives the names, the properties a caller can select by, the function table and a
// description. The entry of nulls ends the list.
const OSSL_ALGORITHM keymgmt_algorithms[] = {
    {ALGORITHM_NAMES, "provider=kelvaris", keymgmt_functions, "KELVARIS key management"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM signature_algorithms[] = {
    {ALGORITHM_NAMES, "provider=kelvaris", signature_functions, "KELVARIS signatures"},
    {nullptr, nullptr, nullptr, nullptr},
};

// One entry for each output format and structure, told apart by the property string. The core
// picks an encoder by these properties, so they have to agree with what the function table beside
// them writes.
const OSSL_ALGORITHM encoder_algorithms[] = {
    {ALGORITHM_NAMES, "provider=kelvaris,output=der,structure=SubjectPublicKeyInfo",
     encoder_spki_der_functions, nullptr},
    {ALGORITHM_NAMES, "provider=kelvaris,output=pem,structure=SubjectPublicKeyInfo",
     encoder_spki_pem_functions, nullptr},
    {ALGORITHM_NAMES, "provider=kelvaris,output=der,structure=PrivateKeyInfo",
     encoder_pki_der_functions, nullptr},
    {ALGORITHM_NAMES, "provider=kelvaris,output=pem,structure=PrivateKeyInfo",
     encoder_pki_pem_functions, nullptr},
    {ALGORITHM_NAMES, "provider=kelvaris,output=text", encoder_text_functions, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// The checkers come first: DER to DER, they join the chains that unwrap
// key files (OSSL_STORE's, behind the openssl command) and refuse a
// malformed KELVARIS key there, where the reason reaches the caller.
const OSSL_ALGORITHM decoder_algorithms[] = {
    {"DER", "provider=kelvaris,input=der,structure=SubjectPublicKeyInfo",
     checker_spki_der_functions, nullptr},
    {"DER", "provider=kelvaris,input=der,structure=PrivateKeyInfo", checker_pki_der_functions,
     nullptr},
    {ALGORITHM_NAMES, "provider=kelvaris,input=der,structure=SubjectPublicKeyInfo",
     decoder_spki_der_functions, nullptr},
    {ALGORITHM_NAMES, "provider=kelvaris,input=der,structure=PrivateKeyInfo",
     decoder_pki_der_functions, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// Clearing no_cache lets the core keep the answer, which is possible because the tables are
// constant. They are returned even after a failed self-test; the refusal comes later, from
// provider_usable.
const OSSL_ALGORITHM *query_operation(void *, int operation_id, int *no_cache) {
    *no_cache = 0;
    switch (operation_id) {
    case OSSL_OP_KEYMGMT:
        return keymgmt_algorithms;
    case OSSL_OP_SIGNATURE:
        return signature_algorithms;
    case OSSL_OP_ENCODER:
        return encoder_algorithms;
    case OSSL_OP_DECODER:
        return decoder_algorithms;
    // Null tells the core that the provider has nothing for this kind of operation, which is not
    // an error.
    default:
        return nullptr;
    }
}

const OSSL_PARAM provider_param_types[] = {
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_NAME, OSSL_PARAM_UTF8_PTR, nullptr, 0),
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_VERSION, OSSL_PARAM_UTF8_PTR, nullptr, 0),
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_BUILDINFO, OSSL_PARAM_UTF8_PTR, nullptr, 0),
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_STATUS, OSSL_PARAM_INTEGER, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM *gettable_params(void *) { return provider_param_types; }

// Fills only the parameters the caller asked for and returns 0 as soon as one cannot be stored.
// The texts are passed as pointers, not copies, so they must outlive the call, as string literals
// do.
int get_params(void *provctx, OSSL_PARAM params[]) {
    const auto *ctx = static_cast<const provider_ctx *>(provctx);
    OSSL_PARAM *p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME);
    if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, "KELVARIS provider")) {
        return 0;
    }
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION);
    if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, KELVARIS_PROVIDER_VERSION)) {
        return 0;
    }
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_BUILDINFO);
    if (p != nullptr &&
        !OSSL_PARAM_set_utf8_ptr(p, "KELVARIS " KELVARIS_PROVIDER_VERSION ", OID " KELVARIS_PROVIDER_OID)) {
        return 0;
    }
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS);
    // Status is 1 while no failure is recorded and 0 afterwards, matching what provider_usable
    // decides.
    if (p != nullptr &&
        !OSSL_PARAM_set_int(p, ctx->self_test_failure.load(std::memory_order_acquire) == nullptr)) {
        return 0;
    }
    return 1;
}

// Runs the known-answer self-test again (OSSL_PROVIDER_self_test); a failure
// makes the provider unusable from then on.
int self_test(void *provctx) {
    auto *ctx = static_cast<provider_ctx *>(provctx);
    if (const char *failure = run_self_test(); failure != nullptr) {
        const char *passed = nullptr;
        // Stores the failure only if none is recorded yet, so the first cause is kept and a
        // failure is never replaced.
        ctx->self_test_failure.compare_exchange_strong(passed, failure,
                                                       std::memory_order_acq_rel);
        KELVARIS_RAISE(ctx, REASON_SELF_TEST, "%s", failure);
    }
    // Reads the recorded state, not just this run's result: after one failed run, a later run that
    // passes still returns 0.
    return ctx->self_test_failure.load(std::memory_order_acquire) == nullptr ? 1 : 0;
}

const OSSL_ITEM *get_reason_strings(void *) { return reason_strings; }

void teardown(void *provctx) { delete static_cast<provider_ctx *>(provctx); }

// Handed to the core at the end of a successful init; all later calls into the provider start from
// this table.
const OSSL_DISPATCH provider_functions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, fn(teardown)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, fn(gettable_params)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, fn(get_params)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, fn(query_operation)},
    {OSSL_FUNC_PROVIDER_GET_REASON_STRINGS, fn(get_reason_strings)},
    {OSSL_FUNC_PROVIDER_SELF_TEST, fn(self_test)},
    {0, nullptr},
};

// Makes the OID known to the core under the name KELVARIS, and as a signature
// algorithm that needs no digest, so that X.509 code finds the key type of a
// certificate's signature. Through the core's functions where it offers them
// (they reach the library that loaded us); otherwise directly.
bool register_oid(const OSSL_CORE_HANDLE *handle, OSSL_FUNC_core_obj_create_fn *obj_create,
                  OSSL_FUNC_core_obj_add_sigid_fn *obj_add_sigid) {
    // Both functions are needed for the core's route. With only one of them, both steps go through
    // the directly linked library, so that the OID and its signature entry end up in the same
    // place.
    if (obj_create != nullptr && obj_add_sigid != nullptr) {
        return obj_create(handle, ALGORITHM_OID, ALGORITHM_NAME, ALGORITHM_NAME) != 0 &&
               obj_add_sigid(handle, ALGORITHM_NAME, "", ALGORITHM_NAME) != 0;
    }
    // The OID may already be known, for example from an earlier load in the same process, and
    // creating it again would fail, so it is looked up first.
    int nid = OBJ_txt2nid(ALGORITHM_OID);
    if (nid == NID_undef) {
        nid = OBJ_create(ALGORITHM_OID, ALGORITHM_NAME, ALGORITHM_NAME);
    }
    if (nid == NID_undef) {
        return false;
    }
    // An existing signature entry counts as success. A new one uses the same identifier for
    // signature and key type, with NID_undef as its digest.
    return OBJ_find_sigid_algs(nid, nullptr, nullptr) != 0 ||
           OBJ_add_sigid(nid, NID_undef, nid) != 0;
}

// DER of the AlgorithmIdentifier {OID, parameters absent}.
bool make_algorithm_id(const ASN1_OBJECT *oid, std::vector<unsigned char> &out) {
    X509_ALGOR *alg = X509_ALGOR_new();
    // X509_ALGOR_set0 takes ownership of the object it is given, so it gets a duplicate and the
    // context keeps its own. V_ASN1_UNDEF leaves the parameters out altogether, which differs in
    // DER from an explicit NULL.
    ASN1_OBJECT *copy = OBJ_dup(oid);
    if (alg == nullptr || copy == nullptr || X509_ALGOR_set0(alg, copy, V_ASN1_UNDEF, nullptr) != 1) {
        // Ownership passes only when set0 succeeds, so on this path both objects are still ours to
        // free; either may be null.
        ASN1_OBJECT_free(copy);
        X509_ALGOR_free(alg);
        return false;
    }
    // A null pointer makes i2d_X509_ALGOR allocate the buffer itself and return its length, so it
    // is released with OPENSSL_free after the copy.
    unsigned char *der = nullptr;
    const int len = i2d_X509_ALGOR(alg, &der);
    X509_ALGOR_free(alg);
    if (len <= 0) {
        return false;
    }
    out.assign(der, der + len);
    OPENSSL_free(der);
    return true;
}

}  // namespace
}  // namespace kelvaris_provider

// Returns 1 with out and provctx set, or 0 with both untouched. Until the end a unique_ptr owns
// the context, so each early return also releases what has been built so far.
extern "C" int kelvaris_provider_init(const OSSL_CORE_HANDLE *handle, const OSSL_DISPATCH *in,
                                      const OSSL_DISPATCH **out, void **provctx) {
    using namespace kelvaris_provider;
    std::unique_ptr<provider_ctx> ctx(new (std::nothrow) provider_ctx);
    if (ctx == nullptr) {
        return 0;
    }
    ctx->handle = handle;
    OSSL_FUNC_core_obj_create_fn *obj_create = nullptr;
    OSSL_FUNC_core_obj_add_sigid_fn *obj_add_sigid = nullptr;
    // Takes the functions needed here from the core's list, which ends at number 0. Unknown
    // numbers are skipped, so a core that offers more still works.
    for (const OSSL_DISPATCH *f = in; f != nullptr && f->function_id != 0; ++f) {
        switch (f->function_id) {
        case OSSL_FUNC_CORE_NEW_ERROR:
            ctx->core_new_error = OSSL_FUNC_core_new_error(f);
            break;
        case OSSL_FUNC_CORE_SET_ERROR_DEBUG:
            ctx->core_set_error_debug = OSSL_FUNC_core_set_error_debug(f);
            break;
        case OSSL_FUNC_CORE_VSET_ERROR:
            ctx->core_vset_error = OSSL_FUNC_core_vset_error(f);
            break;
        case OSSL_FUNC_CORE_OBJ_CREATE:
            obj_create = OSSL_FUNC_core_obj_create(f);
            break;
        case OSSL_FUNC_CORE_OBJ_ADD_SIGID:
            obj_add_sigid = OSSL_FUNC_core_obj_add_sigid(f);
            break;
        default:
            break;
        }
    }
    // This has to follow the loop: it uses the two object functions found there, and its error
    // report needs the error functions.
    if (!register_oid(handle, obj_create, obj_add_sigid)) {
        KELVARIS_RAISE(ctx.get(), REASON_OID, "cannot register %s as %s", ALGORITHM_OID,
                       ALGORITHM_NAME);
        return 0;
    }
    // The argument 1 accepts only the dotted number form, so the text is not looked up as a name.
    ctx->oid = OBJ_txt2obj(ALGORITHM_OID, 1);
    if (ctx->oid == nullptr || !make_algorithm_id(ctx->oid, ctx->algorithm_id)) {
        KELVARIS_RAISE(ctx.get(), REASON_OID, "cannot encode %s", ALGORITHM_OID);
        return 0;
    }
    // A provider that fails its self-test still loads, so that it can say
    // why: it reports status 0 and refuses every operation, naming the
    // failure.
    if (const char *failure = run_self_test(); failure != nullptr) {
        // The release order publishes the failure to threads that later read it with acquire. Init
        // goes on after this and still returns 1 if the remaining steps succeed.
        ctx->self_test_failure.store(failure, std::memory_order_release);
        KELVARIS_RAISE(ctx.get(), REASON_SELF_TEST, "%s", failure);
    }
    // Encoding needs ciphers, key derivation and random bytes for encrypted
    // keys, and BIOs over the core's: a child context sees the providers
    // of the context that loaded this one.
    ctx->libctx = OSSL_LIB_CTX_new_child(handle, in);
    if (ctx->libctx == nullptr) {
        KELVARIS_RAISE(ctx.get(), REASON_MALLOC, "cannot create a library context");
        return 0;
    }
    *out = provider_functions;
    *provctx = ctx.release();
    // The core now owns the context and gives it back to teardown, which deletes it. The release
    // comes after the last step that can fail; any earlier, a failure would leak the context.
    return 1;
}
