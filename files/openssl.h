// What the key-file code shares about OpenSSL: owning pointers for its
// objects, the library context with the KELVARIS provider, the scope that
// keeps OpenSSL's error queue as the caller left it, and the reasons OpenSSL
// gave for a failure.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "files/files.hpp"

namespace kelvaris::files::internal {

template <typename T, void (*Free)(T *)>
struct openssl_free {
    void operator()(T *p) const { Free(p); }
};
template <typename T, void (*Free)(T *)>
using openssl_ptr = std::unique_ptr<T, openssl_free<T, Free>>;

// The library context of this library: the KELVARIS provider registered in
// process, and OpenSSL's default provider. Made on first use (concurrent
// first uses wait for one set-up), never freed: threads may still use it
// while the process exits. Throws error(reason::openssl) if OpenSSL cannot
// set it up.
OSSL_LIB_CTX *context();

// The object identifier of KELVARIS keys.
const ASN1_OBJECT *kelvaris_oid();

// Within a public function: the errors the caller had queued are set aside
// while it runs (so that the reasons taken are the call's own) and put back
// as they were when it ends, and the call's own are removed.
class error_scope {
public:
    error_scope();
    ~error_scope();
    error_scope(const error_scope &) = delete;
    error_scope &operator=(const error_scope &) = delete;

private:
    struct queued {
        unsigned long code;
        std::string file;
        int line;
        std::string function;
        std::optional<std::string> data;
    };
    std::vector<queued> callers_;
};

// The reasons of OpenSSL's queued errors, oldest first, taken off the queue:
// "reason (detail)" joined by "; ", without the decoder chain's generic
// "unsupported" when a decoder said more. "no reason given" if none. With
// `codes`, the packed error codes are added to it.
std::string take_reasons(std::vector<unsigned long> *codes = nullptr);

// Thrown when OpenSSL itself fails: "OpenSSL could not <what>: <reasons>".
[[noreturn]] void openssl_failure(const std::string &what);

// Throws error(reason::openssl) for lengths OpenSSL cannot take (int).
int checked_int(std::size_t size);

// A memory BIO: in OpenSSL's secure heap (wiped when freed) for secrets.
using bio_ptr = openssl_ptr<BIO, BIO_free_all>;
bio_ptr memory_bio(bool secret);
// A read-only BIO over bytes held elsewhere.
bio_ptr reader(std::span<const std::uint8_t> bytes);
// What a memory BIO holds (valid while it lives).
std::span<const std::uint8_t> contents(BIO *bio);

// Bytes allocated by OpenSSL (from the secure heap or not), wiped and freed
// when they go.
class openssl_bytes {
public:
    openssl_bytes() = default;
    openssl_bytes(unsigned char *data, std::size_t size) : data_(data), size_(size) {}
    openssl_bytes(openssl_bytes &&other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    openssl_bytes &operator=(openssl_bytes &&other) noexcept;
    openssl_bytes(const openssl_bytes &) = delete;
    openssl_bytes &operator=(const openssl_bytes &) = delete;
    ~openssl_bytes();

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    unsigned char *data_ = nullptr;
    std::size_t size_ = 0;
};

// "1 byte", "17088 bytes".
std::string plural_bytes(std::size_t n);

}  // namespace kelvaris::files::internal
