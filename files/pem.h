// PEM text in key and signature files: telling it from raw bytes, reading
// the first block with its label, writing one; and the messages for input
// that is neither PEM nor of a raw size, or PEM of the wrong kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "files/files.hpp"

namespace kelvaris::files::internal {

inline constexpr const char *PUBLIC_LABEL = "PUBLIC KEY";
inline constexpr const char *PRIVATE_LABEL = "PRIVATE KEY";
inline constexpr const char *ENCRYPTED_LABEL = "ENCRYPTED PRIVATE KEY";
inline constexpr const char *SIGNATURE_LABEL = "KELVARIS SIGNATURE";
inline constexpr const char *FILE_SIGNATURE_LABEL = "KELVARIS FILE SIGNATURE";

// "public key", "secret key", "signature", "file signature".
const char *kind_name(kind k);

// Where the first line that starts with "-----BEGIN " starts, if any.
std::optional<std::size_t> pem_start(std::span<const std::uint8_t> text);
// Whether the bytes are PEM text: a "-----BEGIN " line anywhere in them.
bool looks_like_pem(std::span<const std::uint8_t> text);

// The first PEM block of some text, its bytes in OpenSSL's secure heap
// (wiped when freed). `what` ("public key", "key", ...) and `expected` (the
// label asked for) are for the messages:
//  - no "-----BEGIN " line: reason::not_this_form, "no PEM data: expected a
//    line -----BEGIN <expected>-----";
//  - a block that cannot be read (no END line, not base64) or that has
//    headers: reason::damaged, "not a KELVARIS <what> file: ...".
class pem_block {
public:
    pem_block(std::span<const std::uint8_t> text, std::string_view what, std::string_view expected);
    ~pem_block();
    pem_block(const pem_block &) = delete;
    pem_block &operator=(const pem_block &) = delete;

    std::string_view label() const { return name_ != nullptr ? name_ : ""; }
    std::span<const std::uint8_t> der() const { return {data_, size_}; }

private:
    void release();

    char *name_ = nullptr;
    unsigned char *data_ = nullptr;
    std::size_t size_ = 0;
};

// The error for a block whose label is not one asked for, naming what it is:
// "a secret key, not a public key" (reason::wrong_kind, found() set), or
// "not a KELVARIS <what> file: its PEM block is "CERTIFICATE"".
error wrong_label(std::string_view what, std::string_view label);

// The error for a file that is neither PEM text nor `raw_size` bytes:
// "not a KELVARIS <what> file: a <what> file is PEM text or <raw_size> raw
// bytes, this one has <size> bytes" and what that size is, if it is one.
error neither_pem_nor_raw(std::string_view what, std::size_t raw_size, std::size_t size);
// The same for a file of either key, which may have 32 or 64 raw bytes.
error neither_pem_nor_raw_key(std::size_t size);

// What a file of `size` bytes that is not PEM text looks like: " (the size
// of a raw public key)", or nothing.
std::string size_hint(std::size_t size);

// `der` as a PEM block with `label`; in the secure heap when `secret`.
secret_bytes write_pem(const char *label, std::span<const std::uint8_t> der, bool secret);

}  // namespace kelvaris::files::internal
