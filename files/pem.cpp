/*
 * Tells PEM text from other bytes, reads the first PEM block, writes one, and words the errors for
 * files that do not fit. pem_start() decides what counts as PEM; pem_block relies on it before
 * OpenSSL parses anything, so text without a BEGIN line and a broken block get different reasons.
 * The label is not judged while reading: callers compare label() with what they want and throw
 * wrong_label() on a mismatch.
 */
#include "files/pem.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include "files/openssl.h"

namespace kelvaris::files::internal {

const char *kind_name(kind k) {
    switch (k) {
    case kind::public_key:
        return "public key";
    case kind::secret_key:
        return "secret key";
    case kind::signature:
        return "signature";
    case kind::file_signature:
        return "file signature";
    }
    return "file";
}

std::optional<std::size_t> pem_start(std::span<const std::uint8_t> text) {
    const std::string_view chars(reinterpret_cast<const char *>(text.data()), text.size());
    const std::string_view begin = "-----BEGIN ";
    for (std::size_t at = chars.find(begin); at != std::string_view::npos;
         at = chars.find(begin, at + 1)) {
        // A match counts only at the start of a line, and testing 0 first keeps at - 1 in range.
        // "x-----BEGIN " is passed over, while "ab", a newline and "-----BEGIN " give 3.
        if (at == 0 || chars[at - 1] == '\n') {
            return at;
        }
    }
    return std::nullopt;
}

bool looks_like_pem(std::span<const std::uint8_t> text) { return pem_start(text).has_value(); }

pem_block::pem_block(std::span<const std::uint8_t> text, std::string_view what,
                     std::string_view expected) {
    if (!looks_like_pem(text)) {
        throw error(reason::not_this_form, "no PEM data: expected a line -----BEGIN " +
                                               std::string(expected) + "-----");
    }
    const std::string prefix = "not a KELVARIS " + std::string(what) + " file: ";
    const bio_ptr in = reader(text);
    char *header = nullptr;
    long len = 0;
    if (PEM_read_bio_ex(in.get(), &name_, &header, &data_, &len,
                        PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) != 1) {
        release();
        throw error(reason::damaged,
                    prefix + "its PEM text is damaged (no END line, or not base64)");
    }
    size_ = static_cast<std::size_t>(len);
    // A plain block comes back with an empty header string. The test has to precede the free, and
    // size_ is set by now, so release() wipes the full length.
    const bool has_header = header != nullptr && header[0] != '\0';
    OPENSSL_secure_free(header);
    if (has_header) {
        release();  // the destructor does not run for a constructor that throws
        throw error(reason::damaged,
                    prefix + "its PEM block has headers (an old-style encrypted key?)");
    }
}

pem_block::~pem_block() { release(); }

// Nulling the members makes a second call harmless. The data is wiped over size_ bytes, so size_
// must match it.
void pem_block::release() {
    OPENSSL_secure_free(name_);
    OPENSSL_secure_clear_free(data_, size_);
    name_ = nullptr;
    data_ = nullptr;
    size_ = 0;
}

error wrong_label(std::string_view what, std::string_view label) {
    std::optional<kind> found;
    if (label == PRIVATE_LABEL || label == ENCRYPTED_LABEL) {
        found = kind::secret_key;
    } else if (label == PUBLIC_LABEL) {
        found = kind::public_key;
    } else if (label == SIGNATURE_LABEL) {
        found = kind::signature;
    } else if (label == FILE_SIGNATURE_LABEL) {
        found = kind::file_signature;
    }
    // Without this case the text would read "a file signature, not a signature", which hides that
    // the two are separate forms.
    if (found == kind::file_signature && what == "signature") {
        return error(reason::wrong_kind,
                     "a file signature (PEM \"KELVARIS FILE SIGNATURE\"), not a raw signature: "
                     "read it as a file signature",
                     found);
    }
    if (found) {
        return error(reason::wrong_kind,
                     std::string("a ") + kind_name(*found) + ", not a " + std::string(what),
                     found);
    }
    return error(reason::not_this_form, "not a KELVARIS " + std::string(what) +
                                            " file: its PEM block is \"" + std::string(label) +
                                            "\"");
}

std::string size_hint(std::size_t size) {
    // Judged by length alone. The case labels must stay distinct: two equal sizes would not
    // compile.
    switch (size) {
    case 0:
        return " (the file is empty)";
    case public_key_size:
        return " (the size of a raw public key)";
    case secret_key_size:
        return " (the size of a raw secret key)";
    case signature_size:
        return " (the size of a raw signature)";
    default:
        return "";
    }
}

error neither_pem_nor_raw(std::string_view what, std::size_t raw_size, std::size_t size) {
    // A 64-byte file read as a public key ends in "32 raw bytes, this one has 64 bytes (the size
    // of a raw secret key)".
    const std::string w(what);
    return error(reason::not_this_form, "not a KELVARIS " + w + " file: a " + w +
                                            " file is PEM text or " + std::to_string(raw_size) +
                                            " raw bytes, this one has " + plural_bytes(size) +
                                            size_hint(size));
}

error neither_pem_nor_raw_key(std::size_t size) {
    // The sizes are spelled out in this text, so it does not follow a change of the constants that
    // size_hint() uses.
    return error(reason::not_this_form,
                 "not a KELVARIS key file: a key file is PEM text, or 32 (public) or 64 "
                 "(secret) raw bytes, this one has " +
                     plural_bytes(size) + size_hint(size));
}

secret_bytes write_pem(const char *label, std::span<const std::uint8_t> der, bool secret) {
    const bio_ptr out = memory_bio(secret);
    // The empty header string means no header lines, which pem_block would reject on reading. A
    // return of 0 is a failure.
    if (PEM_write_bio(out.get(), label, "", der.data(), checked_int(der.size())) <= 0) {
        openssl_failure(std::string("write PEM text (") + label + ")");
    }
    return secret_bytes(contents(out.get()));
}

}  // namespace kelvaris::files::internal
