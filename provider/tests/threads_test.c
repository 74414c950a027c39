/*
 * KELVARIS through EVP from several threads at once, as a multi-threaded
 * program uses it: each thread generates keys (EVP_PKEY_CTX_new_from_name),
 * signs with EVP_DigestSign with its own key and with one key shared by all
 * threads, and verifies. Every signature is checked twice: in its thread
 * right away, and again by the main thread once all threads are done.
 *
 * Usage: threads_test MODULE_DIR
 */
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef THREADS
/* A build can set another count with -DTHREADS=n; main sizes its arrays and the expected total
   from it. */
#define THREADS 8
#endif
#define ROUNDS 3
#define MESSAGE_BYTES 200

/* Both globals are set by main before the first pthread_create and not reassigned while threads
   run, so the threads read them without a lock. */
static OSSL_LIB_CTX *libctx;
static EVP_PKEY *shared_key;

struct signed_message {
    EVP_PKEY *key; /* the signer's key (owned when it is not shared_key) */
    unsigned char message[MESSAGE_BYTES];
    /* Allocated in sign and freed by main; NULL marks a slot for which no signature buffer was
       made. */
    unsigned char *sig;
    size_t siglen;
    int verified_in_thread;
};

/* Each thread writes only to its own element and main reads it after the join, so the counters and
   results need no mutex. */
struct thread_work {
    int index;
    struct signed_message results[2 * ROUNDS];
    int failures; /* operations that failed outright */
};

static EVP_PKEY *generate(void) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(libctx, "KELVARIS", NULL);
    EVP_PKEY *key = NULL;
    if (ctx == NULL || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_generate(ctx, &key) != 1) {
        /* Callers test only for NULL, so a failure at any step has to end here as NULL. */
        key = NULL;
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

static int sign(EVP_PKEY *key, const unsigned char *m, size_t mlen, unsigned char **sig,
                size_t *siglen) {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    /* The first EVP_DigestSign has no output buffer and only stores the needed size in siglen. The
       second takes that value as the buffer's capacity and replaces it with the length written, so
       the order of the two calls matters. The chain stops at the first failure, and a buffer
       already allocated then stays in sig for main to free. */
    int ok = md != NULL &&
             EVP_DigestSignInit_ex(md, NULL, NULL, libctx, NULL, key, NULL) == 1 &&
             EVP_DigestSign(md, NULL, siglen, m, mlen) == 1 &&
             (*sig = OPENSSL_malloc(*siglen)) != NULL &&
             EVP_DigestSign(md, *sig, siglen, m, mlen) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

static int verify(EVP_PKEY *key, const unsigned char *m, size_t mlen, const unsigned char *sig,
                  size_t siglen) {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    int ok = md != NULL &&
             EVP_DigestVerifyInit_ex(md, NULL, NULL, libctx, NULL, key, NULL) == 1 &&
             EVP_DigestVerify(md, sig, siglen, m, mlen) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

static void *run(void *arg) {
    struct thread_work *w = arg;
    for (int r = 0; r < ROUNDS; ++r) {
        for (int which = 0; which < 2; ++which) {
            /* Round r fills slots 2r (a fresh key) and 2r + 1 (the shared key); with 3 rounds the
               last is 2 * 2 + 1 = 5, the end of the 6 slots. */
            struct signed_message *s = &w->results[2 * r + which];
            s->key = which == 0 ? generate() : shared_key;
            if (s->key == NULL) {
                ++w->failures;
                continue;
            }
            for (int i = 0; i < MESSAGE_BYTES; ++i) {
                /* The cast keeps the value modulo 256: index 7, round 2, which 1 starts at 217 +
                   14 + 1 = 232. With 8 threads and 3 rounds the first bytes all differ, so no two
                   slots sign the same message. */
                s->message[i] = (unsigned char)(w->index * 31 + r * 7 + which + i);
            }
            if (!sign(s->key, s->message, sizeof s->message, &s->sig, &s->siglen)) {
                ++w->failures;
                continue;
            }
            /* A rejected signature is not added to failures; main counts it from this flag. */
            s->verified_in_thread =
                verify(s->key, s->message, sizeof s->message, s->sig, s->siglen);
        }
    }
    return NULL;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s MODULE_DIR\n", argv[0]);
        return 2;
    }
    libctx = OSSL_LIB_CTX_new();
    if (libctx == NULL || OSSL_PROVIDER_set_default_search_path(libctx, argv[1]) != 1) {
        return 2;
    }
    OSSL_PROVIDER *kelvaris = OSSL_PROVIDER_load(libctx, "kelvaris");
    /* Loading any provider explicitly turns off OpenSSL's automatic fallback to the default one,
       so it is loaded by name too. */
    OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(libctx, "default");
    shared_key = kelvaris != NULL && deflt != NULL ? generate() : NULL;
    if (shared_key == NULL) {
        fprintf(stderr, "cannot load the provider from %s:\n", argv[1]);
        ERR_print_errors_fp(stderr);
        return 2;
    }

    /* Static storage starts zeroed, and the code relies on that: failures counts up from 0, and
       sig stays NULL in slots that run skips. */
    static struct thread_work work[THREADS];
    pthread_t threads[THREADS];
    for (int t = 0; t < THREADS; ++t) {
        work[t].index = t;
        if (pthread_create(&threads[t], NULL, run, &work[t]) != 0) {
            fprintf(stderr, "pthread_create failed\n");
            return 2;
        }
    }
    for (int t = 0; t < THREADS; ++t) {
        /* The join also makes the thread's writes visible here, so the results may be read only
           after this loop. */
        pthread_join(threads[t], NULL);
    }

    int total = 0, failed_ops = 0, bad_in_thread = 0, bad_after = 0;
    for (int t = 0; t < THREADS; ++t) {
        failed_ops += work[t].failures;
        for (int i = 0; i < 2 * ROUNDS; ++i) {
            struct signed_message *s = &work[t].results[i];
            if (s->sig == NULL) {
                continue;
            }
            ++total;
            bad_in_thread += !s->verified_in_thread;
            bad_after += !verify(s->key, s->message, sizeof s->message, s->sig, s->siglen);
            OPENSSL_free(s->sig);
            /* The shared key sits in half of the slots and must be freed just once, after the
               loop. */
            if (s->key != shared_key) {
                EVP_PKEY_free(s->key);
            }
        }
    }
    EVP_PKEY_free(shared_key);
    OSSL_PROVIDER_unload(deflt);
    OSSL_PROVIDER_unload(kelvaris);
    OSSL_LIB_CTX_free(libctx);

    printf("%d threads: %d signatures, %d failed operations, %d not verified in their thread, "
           "%d not verified afterwards\n",
           THREADS, total, failed_ops, bad_in_thread, bad_after);
    /* The total must also match, 8 * 2 * 3 = 48 by default. Status 1 means a failed check, 2 a
       failed setup. */
    return failed_ops == 0 && bad_in_thread == 0 && bad_after == 0 &&
                   total == THREADS * 2 * ROUNDS
               ? 0
               : 1;
}
