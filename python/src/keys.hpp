// PrivateKey and PublicKey: the C++ objects that the Python objects own.
// Other parts of the module take keys as `const public_key &` or
// `const private_key &` arguments (pybind11 checks the type).
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "python/src/common.hpp"
#include "sign/api.h"

namespace kelvaris::python {

constexpr std::size_t public_key_size = CRYPTO_PUBLICKEYBYTES;
constexpr std::size_t private_key_size = CRYPTO_SECRETKEYBYTES;
constexpr std::size_t signature_size = CRYPTO_BYTES;
constexpr std::size_t seed_size = CRYPTO_SEEDBYTES;
constexpr std::size_t randomness_size = 16;

enum class key_format { der, pem };

class public_key {
public:
    std::array<unsigned char, public_key_size> bytes{};

    static std::unique_ptr<public_key> from_bytes(buffer_arg data);
    static std::unique_ptr<public_key> decode(buffer_arg data, key_format format);
    py::bytes to_bytes() const { return bytes_of(bytes.data(), bytes.size()); }
    py::bytes encode(key_format format) const;
    std::string fingerprint() const;
    void verify(buffer_arg signature, buffer_arg data) const;
};

class private_key {
public:
    // secret seed | message PRF key | public seed | root; bytes 32-63 are
    // the public key.
    unsigned char sk[private_key_size] = {};

    private_key() = default;
    private_key(const private_key &) = delete;
    private_key &operator=(const private_key &) = delete;
    ~private_key() { OPENSSL_cleanse(sk, sizeof sk); }

    const unsigned char *public_bytes() const { return sk + private_key_size - public_key_size; }

    static std::unique_ptr<private_key> generate();
    static std::unique_ptr<private_key> from_seed(buffer_arg seed);
    static std::unique_ptr<private_key> from_bytes(buffer_arg data);
    static std::unique_ptr<private_key> decode(buffer_arg data, optional_buffer_arg password,
                                               key_format format);
    py::bytes sign(buffer_arg data, optional_buffer_arg randomness) const;
    py::bytes to_bytes() const { return bytes_of(sk, private_key_size); }
    py::bytes encode(key_format format, optional_buffer_arg password) const;
    std::unique_ptr<public_key> public_key_of() const;
};

// Adds PublicKey and PrivateKey to the module.
void bind_keys(py::module_ &m);

}  // namespace kelvaris::python
