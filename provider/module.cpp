// The loadable module kelvaris.so: OpenSSL finds a provider module's entry
// point under this one name, and it is the module's only exported symbol.
#include <openssl/core.h>

#include "provider/provider.h"

extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(
    const OSSL_CORE_HANDLE *handle, const OSSL_DISPATCH *in, const OSSL_DISPATCH **out,
    void **provctx) {
    return kelvaris_provider_init(handle, in, out, provctx);
}
