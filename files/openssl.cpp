/*
 * Sets up one OpenSSL library context for the process and turns OpenSSL failures into exceptions.
 * context() and kelvaris_oid() both go through lib(), which runs the set-up on first use and
 * throws if it failed. openssl_failure() empties the thread's error queue into its message, so an
 * error_scope must be open around such calls if the caller's queued errors are to survive.
 */
#include "files/openssl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/provider.h>

#include <climits>

#include "provider/provider.h"

#ifndef KELVARIS_PROVIDER_OID
#error "KELVARIS_PROVIDER_OID must be defined by the build (the provider's object identifier)"
#endif

namespace kelvaris::files {

error::error(enum reason why, const std::string &message, std::optional<kind> found)
    : kelvaris::error(message), reason_(why), found_(found) {}

error::~error() = default;

namespace internal {

namespace {

// Either ctx and oid are both set and problem is empty, or ctx is null and problem holds the whole
// message.
struct library {
    OSSL_LIB_CTX *ctx = nullptr;
    ASN1_OBJECT *oid = nullptr;
    std::string problem;  // why the set-up failed, if it did

    // Stops at the first step that fails. The default provider is loaded by name because OpenSSL
    // no longer falls back to it by itself once another provider has been loaded into the context.
    library() {
        ERR_set_mark();
        OSSL_LIB_CTX *made = OSSL_LIB_CTX_new();
        if (made == nullptr) {
            problem = "make a library context";
        } else if (OSSL_PROVIDER_add_builtin(made, "kelvaris", kelvaris_provider_init) != 1 ||
                   OSSL_PROVIDER_load(made, "kelvaris") == nullptr) {
            problem = "load the KELVARIS provider";
        } else if (OSSL_PROVIDER_load(made, "default") == nullptr) {
            problem = "load its default provider";
        } else if ((oid = OBJ_txt2obj(KELVARIS_PROVIDER_OID, 1)) == nullptr) {
            problem = "make the object identifier " KELVARIS_PROVIDER_OID;
        }
        if (!problem.empty()) {
            problem = "OpenSSL could not " + problem + ": " + take_reasons();
            OSSL_LIB_CTX_free(made);
        } else {
            ctx = made;
        }
        ERR_pop_to_mark();
    }
};

const library &lib() {
    // The constructor stores an OpenSSL failure instead of throwing it, so a failed set-up is not
    // tried again and later calls throw the same message. A throwing constructor would make the
    // next call start over.
    static const library *const instance = new library;
    if (instance->ctx == nullptr) {
        throw error(reason::openssl, instance->problem);
    }
    return *instance;
}

}  // namespace

OSSL_LIB_CTX *context() { return lib().ctx; }

const ASN1_OBJECT *kelvaris_oid() { return lib().oid; }

error_scope::error_scope() {
    const char *file = nullptr;
    const char *function = nullptr;
    const char *data = nullptr;
    int line = 0;
    int flags = 0;
    unsigned long e = 0;
    // Reading an entry removes it, and its strings still belong to OpenSSL, so they are copied
    // here.
    while ((e = ERR_get_error_all(&file, &line, &function, &data, &flags)) != 0) {
        callers_.push_back({e, file != nullptr ? file : "", line, function != nullptr ? function : "",
                            (flags & ERR_TXT_STRING) != 0 && data != nullptr
                                ? std::optional<std::string>(data)
                                : std::nullopt});
    }
}

error_scope::~error_scope() {
    ERR_clear_error();
    for (const queued &q : callers_) {
        // ERR_new opens an entry and the calls after it fill it in. The "%s" keeps percent signs
        // in the saved data from being read as format directives.
        ERR_new();
        ERR_set_debug(q.file.c_str(), q.line, q.function.c_str());
        if (q.data) {
            ERR_set_error(ERR_GET_LIB(q.code), ERR_GET_REASON(q.code), "%s", q.data->c_str());
        } else {
            ERR_set_error(ERR_GET_LIB(q.code), ERR_GET_REASON(q.code), nullptr);
        }
    }
}

std::string take_reasons(std::vector<unsigned long> *codes) {
    std::string text;
    bool generic_unsupported = false;
    const char *data = nullptr;
    int flags = 0;
    unsigned long e = 0;
    while ((e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        if (codes != nullptr) {
            codes->push_back(e);
        }
        // The decoder chain adds "unsupported" whenever no decoder took the
        // input; it says nothing when a decoder has given its own reason.
        if (ERR_GET_LIB(e) == ERR_LIB_OSSL_DECODER && ERR_GET_REASON(e) == ERR_R_UNSUPPORTED) {
            generic_unsupported = true;
            continue;
        }
        const char *reason = ERR_reason_error_string(e);
        std::string one = reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(e));
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && data[0] != '\0') {
            one += std::string(" (") + data + ")";
        }
        // A substring test, so a bare reason already listed with a detail is dropped as well: "bad
        // tag (x)" followed by "bad tag" stays "bad tag (x)".
        if (text.find(one) == std::string::npos) {
            text += (text.empty() ? "" : "; ") + one;
        }
    }
    if (text.empty()) {
        return generic_unsupported ? "unsupported" : "no reason given";
    }
    return text;
}

void openssl_failure(const std::string &what) {
    throw error(reason::openssl, "OpenSSL could not " + what + ": " + take_reasons());
}

int checked_int(std::size_t size) {
    // INT_MAX itself passes, one more throws. Unchecked, the cast could turn a large size
    // negative, which BIO_new_mem_buf takes as a request to use strlen.
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw error(reason::openssl, "OpenSSL cannot take " + plural_bytes(size) + " at once");
    }
    return static_cast<int>(size);
}

bio_ptr memory_bio(bool secret) {
    bio_ptr bio(BIO_new(secret ? BIO_s_secmem() : BIO_s_mem()));
    if (bio == nullptr) {
        openssl_failure("make a memory buffer");
    }
    return bio;
}

bio_ptr reader(std::span<const std::uint8_t> bytes) {
    static const std::uint8_t none = 0;
    // An empty span may have a null pointer, which BIO_new_mem_buf refuses, so a static byte is
    // passed with length 0. The bytes are not copied and must outlive the BIO.
    bio_ptr bio(BIO_new_mem_buf(bytes.empty() ? &none : bytes.data(), checked_int(bytes.size())));
    if (bio == nullptr) {
        openssl_failure("read from memory");
    }
    return bio;
}

std::span<const std::uint8_t> contents(BIO *bio) {
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    if (len < 0) {
        openssl_failure("read a memory buffer");
    }
    return {reinterpret_cast<const std::uint8_t *>(data), static_cast<std::size_t>(len)};
}

openssl_bytes &openssl_bytes::operator=(openssl_bytes &&other) noexcept {
    // On self-assignment, the free below would destroy the very bytes that are to be kept.
    if (this != &other) {
        OPENSSL_secure_clear_free(data_, size_);
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

// OPENSSL_secure_clear_free wipes and frees memory of the secure heap and
// of OPENSSL_malloc alike.
openssl_bytes::~openssl_bytes() { OPENSSL_secure_clear_free(data_, size_); }

std::string plural_bytes(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

}  // namespace internal
}  // namespace kelvaris::files
