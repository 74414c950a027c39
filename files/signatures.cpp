// Signatures: the scheme's raw bytes, and the same as armored text (a PEM
// block "KELVARIS SIGNATURE").
#include "files/files.hpp"
#include "files/openssl.h"
#include "files/pem.h"
#include "files/signature_format.h"

namespace kelvaris::files {

using namespace internal;

std::string to_armor(const signature &sig) {
    const error_scope errors;
    // Signatures are public, so the ordinary heap will do.
    const secret_bytes text = write_pem(SIGNATURE_LABEL, sig.bytes(), false);
    return std::string(text.view());
}

signature signature_from_armor(std::span<const std::uint8_t> text) {
    // Declared before block and so destroyed after it, on a throw too: what the parsing queued is
    // removed once the message has been built.
    const error_scope errors;
    const pem_block block(text, "signature", SIGNATURE_LABEL);
    if (block.label() != SIGNATURE_LABEL) {
        throw wrong_label("signature", block.label());
    }
    if (block.der().size() != signature_size) {
        throw error(reason::damaged, "not a KELVARIS signature file: its text holds " +
                                         plural_bytes(block.der().size()) +
                                         ", a signature has " + std::to_string(signature_size));
    }
    return signature(block.der());
}

signature signature_from_raw(std::span<const std::uint8_t> raw) {
    // Length is the only test here; the bytes are not verified against any key or message.
    if (raw.size() != signature_size) {
        throw error(reason::not_this_form, "a raw signature has " + std::to_string(signature_size) +
                                               " bytes, this one has " + plural_bytes(raw.size()));
    }
    return signature(raw);
}

signature read_signature(std::span<const std::uint8_t> file) {
    // Length decides first: a file of exactly signature_size bytes is raw even if it happens to
    // begin like the magic or like PEM.
    if (file.size() == signature_size) {
        return signature(file);
    }
    if (starts_with_magic(file)) {
        throw error(reason::wrong_kind,
                    "a file signature (binary form), not a raw signature: read it as a file "
                    "signature",
                    kind::file_signature);
    }
    // Tested here although pem_block tests it too, so that the error can give the file's size and
    // a hint.
    if (!looks_like_pem(file)) {
        throw neither_pem_nor_raw("signature", signature_size, file.size());
    }
    return signature_from_armor(file);
}

}  // namespace kelvaris::files
