/*
 * The package's native engine: a Node-API module over the library, with its
 * hardware AES backends (chosen at run time, as in the C library).
 *
 * It exports, for js/lib/native.js (argument checks for the user are made in
 * js/lib/api.js; these repeat them so that nothing reaches the library
 * unchecked):
 *   keyPair(seed48)                      -> [publicKey, secretKey]
 *   sign(message, secretKey, random16)   -> signature
 *   verify(signature, message, publicKey) -> boolean
 * and the same three as keyPairAsync, signAsync and verifyAsync, which return
 * a promise and compute on the libuv thread pool, so the event loop goes on
 * while they run. Every argument is a Uint8Array; every result is a new one.
 *
 * The synchronous forms read their arguments in place. The asynchronous ones
 * copy them when called, so that JavaScript may reuse or change its buffers
 * while the work runs; the copies of secrets (seed, secret key, random bytes)
 * and the secret key made by keyPairAsync are wiped when the work ends.
 */
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h> /* explicit_bzero */

#include <node_api.h>

#include "sign/api.h"

#define RANDOMNESS_BYTES 16

/* Throws a JavaScript error for a failed Node-API call and returns NULL from
 * the calling function. */
#define CHECK(env, call)                                                      \
    do {                                                                      \
        if ((call) != napi_ok) {                                              \
            throw_last_error(env);                                            \
            return NULL;                                                      \
        }                                                                     \
    } while (0)

static void throw_last_error(napi_env env) {
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (pending) {
        return;
    }
    const napi_extended_error_info *info = NULL;
    napi_get_last_error_info(env, &info);
    napi_throw_error(env, NULL,
                     info != NULL && info->error_message != NULL ? info->error_message
                                                                 : "kelvaris: Node-API call failed");
}

/* A Uint8Array argument: where its bytes are and how many. */
struct bytes {
    unsigned char *data;
    size_t length;
};

/* Reads argument `value` as a Uint8Array into `out`. `expected` is its
 * required length, or 0 for any length. Throws a TypeError or RangeError
 * naming the argument and returns false when it is not one. */
static bool get_bytes(napi_env env, napi_value value, const char *name, size_t expected,
                      struct bytes *out) {
    static unsigned char empty[1];
    bool is_typedarray = false;
    napi_typedarray_type type;
    size_t length = 0;
    void *data = NULL;
    char message[128];
    if (napi_is_typedarray(env, value, &is_typedarray) != napi_ok || !is_typedarray ||
        napi_get_typedarray_info(env, value, &type, &length, &data, NULL, NULL) != napi_ok ||
        type != napi_uint8_array) {
        snprintf(message, sizeof message, "kelvaris: %s must be a Uint8Array", name);
        napi_throw_type_error(env, NULL, message);
        return false;
    }
    if (expected != 0 && length != expected) {
        snprintf(message, sizeof message, "kelvaris: %s must be %zu bytes, not %zu", name,
                 expected, length);
        napi_throw_range_error(env, NULL, message);
        return false;
    }
    /* An empty or detached view may have no data pointer at all. */
    out->data = data != NULL ? data : empty;
    out->length = length;
    return true;
}

/* A new Uint8Array holding a copy of the `length` bytes at `data`. */
static napi_value new_bytes(napi_env env, const unsigned char *data, size_t length) {
    napi_value buffer;
    napi_value array;
    void *memory = NULL;
    CHECK(env, napi_create_arraybuffer(env, length, &memory, &buffer));
    memcpy(memory, data, length);
    CHECK(env, napi_create_typedarray(env, napi_uint8_array, length, buffer, 0, &array));
    return array;
}

/* [publicKey, secretKey] from the bytes pk and sk. */
static napi_value new_key_pair(napi_env env, const unsigned char *pk, const unsigned char *sk) {
    napi_value pair;
    napi_value public_key = new_bytes(env, pk, CRYPTO_PUBLICKEYBYTES);
    if (public_key == NULL) {
        return NULL;
    }
    napi_value secret_key = new_bytes(env, sk, CRYPTO_SECRETKEYBYTES);
    if (secret_key == NULL) {
        return NULL;
    }
    CHECK(env, napi_create_array_with_length(env, 2, &pair));
    CHECK(env, napi_set_element(env, pair, 0, public_key));
    CHECK(env, napi_set_element(env, pair, 1, secret_key));
    return pair;
}

/* An argument: its name, for errors, and its length (0: any). */
struct expected_arg {
    const char *name;
    size_t length;
};

static const struct expected_arg KEY_PAIR_ARGS[] = {{"seed", CRYPTO_SEEDBYTES}};
static const struct expected_arg SIGN_ARGS[] = {
    {"message", 0}, {"secretKey", CRYPTO_SECRETKEYBYTES}, {"randomness", RANDOMNESS_BYTES}};
static const struct expected_arg VERIFY_ARGS[] = {
    {"signature", 0}, {"message", 0}, {"publicKey", CRYPTO_PUBLICKEYBYTES}};

#define ARGS(table) (sizeof table / sizeof table[0]), table

/* Reads the call's `n` arguments, Uint8Arrays as `expected` says, into `out`.
 * Throws a TypeError or RangeError and returns false when one is missing or
 * wrong. */
static bool read_args(napi_env env, napi_callback_info info, size_t n,
                      const struct expected_arg *expected, struct bytes *out) {
    napi_value args[3];
    size_t argc = n;
    if (napi_get_cb_info(env, info, &argc, args, NULL, NULL) != napi_ok) {
        throw_last_error(env);
        return false;
    }
    if (argc < n) {
        napi_throw_type_error(env, NULL, "kelvaris: too few arguments");
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (!get_bytes(env, args[i], expected[i].name, expected[i].length, &out[i])) {
            return false;
        }
    }
    return true;
}

/* ------------------------------------------------------------ synchronous */

static napi_value key_pair(napi_env env, napi_callback_info info) {
    struct bytes seed;
    if (!read_args(env, info, ARGS(KEY_PAIR_ARGS), &seed)) {
        return NULL;
    }
    unsigned char pk[CRYPTO_PUBLICKEYBYTES];
    unsigned char sk[CRYPTO_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed.data);
    napi_value pair = new_key_pair(env, pk, sk);
    explicit_bzero(sk, sizeof sk);
    return pair;
}

static napi_value sign(napi_env env, napi_callback_info info) {
    struct bytes a[3]; /* message, secret key, randomness */
    if (!read_args(env, info, ARGS(SIGN_ARGS), a)) {
        return NULL;
    }
    napi_value buffer;
    napi_value signature;
    void *sig = NULL;
    unsigned long long siglen = 0;
    CHECK(env, napi_create_arraybuffer(env, CRYPTO_BYTES, &sig, &buffer));
    kelvaris_sign_signature_with_randomness(sig, &siglen, a[0].data, a[0].length, a[1].data,
                                            a[2].data);
    CHECK(env, napi_create_typedarray(env, napi_uint8_array, CRYPTO_BYTES, buffer, 0, &signature));
    return signature;
}

static napi_value verify(napi_env env, napi_callback_info info) {
    struct bytes a[3]; /* signature, message, public key */
    if (!read_args(env, info, ARGS(VERIFY_ARGS), a)) {
        return NULL;
    }
    const int status = crypto_sign_verify(a[0].data, a[0].length, a[1].data, a[1].length, a[2].data);
    napi_value result;
    CHECK(env, napi_get_boolean(env, status == 0, &result));
    return result;
}

/* ----------------------------------------------------------- asynchronous */

enum operation { KEY_PAIR, SIGN, VERIFY };

/* One asynchronous call: its own copies of the arguments, its results. */
struct job {
    enum operation op;
    napi_async_work work;
    napi_deferred deferred;
    unsigned char *message; /* SIGN and VERIFY: a copy of the message */
    size_t message_length;
    unsigned char *signature; /* SIGN: the result; VERIFY: a copy of the argument */
    size_t signature_length;
    unsigned char key[CRYPTO_SECRETKEYBYTES];  /* the secret or public key */
    unsigned char seed[CRYPTO_SEEDBYTES];      /* KEY_PAIR: the seed; SIGN: the 16 random bytes */
    unsigned char pk[CRYPTO_PUBLICKEYBYTES];   /* KEY_PAIR's results */
    unsigned char sk[CRYPTO_SECRETKEYBYTES];
    int status;
};

static void free_job(struct job *job) {
    explicit_bzero(job->key, sizeof job->key);
    explicit_bzero(job->seed, sizeof job->seed);
    explicit_bzero(job->sk, sizeof job->sk);
    free(job->message);
    free(job->signature);
    free(job);
}

/* On a thread of the pool: no JavaScript, no Node-API. */
static void execute(napi_env env, void *data) {
    (void)env;
    struct job *job = data;
    unsigned long long siglen = 0;
    switch (job->op) {
        case KEY_PAIR:
            job->status = crypto_sign_seed_keypair(job->pk, job->sk, job->seed);
            break;
        case SIGN:
            job->status = kelvaris_sign_signature_with_randomness(
                job->signature, &siglen, job->message, job->message_length, job->key, job->seed);
            break;
        case VERIFY:
            job->status = crypto_sign_verify(job->signature, job->signature_length, job->message,
                                             job->message_length, job->key);
            break;
    }
}

/* Back on the JavaScript thread: settles the promise and frees the job. */
static void complete(napi_env env, napi_status status, void *data) {
    struct job *job = data;
    napi_value result = NULL;
    if (status == napi_ok) {
        switch (job->op) {
            case KEY_PAIR:
                result = new_key_pair(env, job->pk, job->sk);
                break;
            case SIGN:
                result = new_bytes(env, job->signature, CRYPTO_BYTES);
                break;
            case VERIFY:
                if (napi_get_boolean(env, job->status == 0, &result) != napi_ok) {
                    result = NULL;
                }
                break;
        }
    }
    if (result != NULL) {
        napi_resolve_deferred(env, job->deferred, result);
    } else {
        /* The work was cancelled, or making its result threw (no memory). */
        napi_value error = NULL;
        bool pending = false;
        napi_is_exception_pending(env, &pending);
        if (pending) {
            napi_get_and_clear_last_exception(env, &error);
        } else {
            napi_value text;
            napi_create_string_utf8(env, "kelvaris: the asynchronous call did not complete",
                                    NAPI_AUTO_LENGTH, &text);
            napi_create_error(env, NULL, text, &error);
        }
        napi_reject_deferred(env, job->deferred, error);
    }
    napi_delete_async_work(env, job->work);
    free_job(job);
}

/* A copy of `source` in new memory (at least one byte, for empty messages). */
static unsigned char *copy_of(const struct bytes *source) {
    unsigned char *copy = malloc(source->length != 0 ? source->length : 1);
    if (copy != NULL && source->length != 0) {
        memcpy(copy, source->data, source->length);
    }
    return copy;
}

/* Queues `job` on the thread pool and returns its promise; frees the job
 * and throws when that fails. */
static napi_value queue(napi_env env, struct job *job, const char *name) {
    napi_value promise;
    napi_value resource_name;
    if (napi_create_promise(env, &job->deferred, &promise) != napi_ok ||
        napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &resource_name) != napi_ok ||
        napi_create_async_work(env, NULL, resource_name, execute, complete, job, &job->work) !=
            napi_ok) {
        /* A promise made before the failure is never settled: nothing holds it. */
        free_job(job);
        throw_last_error(env);
        return NULL;
    }
    if (napi_queue_async_work(env, job->work) != napi_ok) {
        napi_delete_async_work(env, job->work);
        free_job(job);
        throw_last_error(env);
        return NULL;
    }
    return promise;
}

static struct job *new_job(napi_env env, enum operation op) {
    struct job *job = calloc(1, sizeof *job);
    if (job == NULL) {
        napi_throw_error(env, NULL, "kelvaris: out of memory");
        return NULL;
    }
    job->op = op;
    return job;
}

static napi_value key_pair_async(napi_env env, napi_callback_info info) {
    struct bytes seed;
    if (!read_args(env, info, ARGS(KEY_PAIR_ARGS), &seed)) {
        return NULL;
    }
    struct job *job = new_job(env, KEY_PAIR);
    if (job == NULL) {
        return NULL;
    }
    memcpy(job->seed, seed.data, CRYPTO_SEEDBYTES);
    return queue(env, job, "kelvaris.keyPairAsync");
}

static napi_value sign_async(napi_env env, napi_callback_info info) {
    struct bytes a[3]; /* message, secret key, randomness */
    if (!read_args(env, info, ARGS(SIGN_ARGS), a)) {
        return NULL;
    }
    const struct bytes message = a[0], secret_key = a[1], randomness = a[2];
    struct job *job = new_job(env, SIGN);
    if (job == NULL) {
        return NULL;
    }
    job->message = copy_of(&message);
    job->message_length = message.length;
    job->signature = malloc(CRYPTO_BYTES);
    if (job->message == NULL || job->signature == NULL) {
        free_job(job);
        napi_throw_range_error(env, NULL, "kelvaris: out of memory for a copy of the message");
        return NULL;
    }
    memcpy(job->key, secret_key.data, CRYPTO_SECRETKEYBYTES);
    memcpy(job->seed, randomness.data, RANDOMNESS_BYTES);
    return queue(env, job, "kelvaris.signAsync");
}

static napi_value verify_async(napi_env env, napi_callback_info info) {
    struct bytes a[3]; /* signature, message, public key */
    if (!read_args(env, info, ARGS(VERIFY_ARGS), a)) {
        return NULL;
    }
    const struct bytes signature = a[0], message = a[1], public_key = a[2];
    struct job *job = new_job(env, VERIFY);
    if (job == NULL) {
        return NULL;
    }
    job->message = copy_of(&message);
    job->message_length = message.length;
    /* A signature of another length is invalid whatever its bytes: the
     * library rejects it on its length alone, and it is not copied. */
    job->signature_length = signature.length;
    if (signature.length == CRYPTO_BYTES) {
        job->signature = copy_of(&signature);
    }
    if (job->message == NULL || (signature.length == CRYPTO_BYTES && job->signature == NULL)) {
        free_job(job);
        napi_throw_range_error(env, NULL, "kelvaris: out of memory for a copy of the message");
        return NULL;
    }
    memcpy(job->key, public_key.data, CRYPTO_PUBLICKEYBYTES);
    return queue(env, job, "kelvaris.verifyAsync");
}

/* ----------------------------------------------------------------- module */

NAPI_MODULE_INIT() {
    /* The hashing backend that runs and the CPU features found, for
     * engineInfo: "vaes512 (aes sse4.1 avx2 vaes avx512f)". */
    char backend_text[256];
    snprintf(backend_text, sizeof backend_text, "%s (%s)", kelvaris_backend_name(),
             kelvaris_cpu_features());
    napi_value backend;
    CHECK(env, napi_create_string_utf8(env, backend_text, NAPI_AUTO_LENGTH, &backend));
    const napi_property_descriptor functions[] = {
        {"backend", NULL, NULL, NULL, NULL, backend, napi_enumerable, NULL},
        {"keyPair", NULL, key_pair, NULL, NULL, NULL, napi_enumerable, NULL},
        {"sign", NULL, sign, NULL, NULL, NULL, napi_enumerable, NULL},
        {"verify", NULL, verify, NULL, NULL, NULL, napi_enumerable, NULL},
        {"keyPairAsync", NULL, key_pair_async, NULL, NULL, NULL, napi_enumerable, NULL},
        {"signAsync", NULL, sign_async, NULL, NULL, NULL, napi_enumerable, NULL},
        {"verifyAsync", NULL, verify_async, NULL, NULL, NULL, napi_enumerable, NULL},
    };
    CHECK(env, napi_define_properties(env, exports, sizeof functions / sizeof functions[0],
                                      functions));
    return exports;
}
