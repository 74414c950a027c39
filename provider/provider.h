/*
 * The KELVARIS OpenSSL 3 provider, for registration inside a program:
 *
 *     OSSL_PROVIDER_add_builtin(libctx, "kelvaris", kelvaris_provider_init);
 *     OSSL_PROVIDER *prov = OSSL_PROVIDER_load(libctx, "kelvaris");
 *
 * The loadable module kelvaris.so exports OSSL_provider_init, which is this
 * function. The provider offers one algorithm, "KELVARIS" (also named by its
 * object identifier): key management, signatures, and encoders and decoders
 * for SubjectPublicKeyInfo and PrivateKeyInfo (DER, PEM) and text.
 */
#ifndef KELVARIS_PROVIDER_PROVIDER_H
#define KELVARIS_PROVIDER_PROVIDER_H

#include <openssl/core.h>

#ifdef __cplusplus
extern "C" {
#endif

int kelvaris_provider_init(const OSSL_CORE_HANDLE *handle, const OSSL_DISPATCH *in,
                           const OSSL_DISPATCH **out, void **provctx);

#ifdef __cplusplus
}
#endif

#endif /* KELVARIS_PROVIDER_PROVIDER_H */
