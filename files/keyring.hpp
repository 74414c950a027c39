// A keyring of trusted signers for C++ programs: one text file that names
// who may sign (a principal, such as an e-mail address), for which
// namespaces, with which public key; the file `kelvaris verify -K` and
// `kelvaris-git` read.
//
//   #include <kelvaris/keyring.hpp>        (link kelvaris::files)
//
//   const kelvaris::files::keyring trusted = kelvaris::files::keyring::parse(text);
//   const kelvaris::files::keyring::verdict v =
//       trusted.verify_file(sig, content, "release@example.org");
//   // v.signer->principal signed content, v.trusted_comment is theirs
//
// The file, one signer a line:
//
//   # comments and blank lines are skipped
//   alice@example.org  git,file  MDEwCwYJKwYBBAGC...
//
// three fields separated by spaces or tabs: the principal (1 to 256 bytes of
// UTF-8, no white space, no control characters, not starting with "#"), the
// namespaces the key may sign for (one or more, separated by commas, each
// as a signature file's namespace is), and the public key: the base64 of
// its DER SubjectPublicKeyInfo, as the body of the PEM "PUBLIC KEY" that
// `kelvaris keygen` writes, on one line. A line ends with LF (a CR before
// it is taken away). One key may stand on one line only; a principal may
// have several keys.
//
// Errors are keyring_error, each with its own reason: a malformed line
// (its number named, and what is wrong with it), a signature by a key that
// is not in the keyring (its key id named), and a key that is in the
// keyring but not allowed for the namespace asked for (its line named).
// Nothing else is thrown for any input but std::bad_alloc and the errors
// of files::file_verifier (files.hpp) for the signature itself.
#pragma once

#if __cplusplus < 202002L
#error "kelvaris/keyring.hpp needs C++20: compile with -std=c++20 or later"
#else

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <kelvaris/files.hpp>

namespace kelvaris::files {

class KELVARIS_EXPORT keyring_error : public kelvaris::error {
public:
    enum class reason {
        malformed_line,  // line() is the line's number (from 1)
        unknown_key,     // the signature's key is on no line
        not_allowed,     // the key is on line() but may not sign for this namespace
    };
    keyring_error(enum reason why, const std::string &message, std::size_t line = 0);
    ~keyring_error() override;

    enum reason reason() const noexcept { return reason_; }
    std::size_t line() const noexcept { return line_; }

private:
    enum reason reason_;
    std::size_t line_;
};

// The longest principal, in bytes.
inline constexpr std::size_t max_principal_size = 256;

// One line of the keyring.
struct keyring_entry {
    std::string principal;
    std::vector<std::string> namespaces;
    public_key key;
    key_id_bytes key_id{};
    std::size_t line = 0;  // its number in the file, from 1

    KELVARIS_EXPORT bool allows(std::string_view namespace_name) const;
};

class keyring {
public:
    // An empty keyring, which trusts nobody.
    keyring() = default;

    // Reads a keyring file's bytes; throws keyring_error(malformed_line)
    // naming the first line that breaks the rules above. `name` (the file's
    // name, as the caller shows it) starts each message: "NAME:LINE: ...".
    KELVARIS_EXPORT static keyring parse(std::span<const std::uint8_t> text,
                                         std::string_view name = "keyring");
    static keyring parse(std::string_view text, std::string_view name = "keyring") {
        return parse(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()),
                     name);
    }

    const std::vector<keyring_entry> &entries() const noexcept { return entries_; }

    // The entry of the key with this key id, if there is one.
    KELVARIS_EXPORT const keyring_entry *find(std::span<const std::uint8_t, key_id_size> id) const;

    // The entry that may have made `sig` for `namespace_name`: the one of
    // its key id, which must allow the namespace. Throws keyring_error
    // (unknown_key, or not_allowed naming the line) otherwise. Checks neither
    // the signature nor its own namespace: a files::file_verifier made with
    // the entry's key does (verify_file below does both).
    KELVARIS_EXPORT const keyring_entry &signer_of(const file_signature &sig,
                                                   std::string_view namespace_name) const;

    // A file signature checked against the keyring: signer_of(sig,
    // namespace_name), then the signature with that key, as
    // files::verify_file checks it.
    struct verdict {
        const keyring_entry *signer = nullptr;
        std::string trusted_comment;
    };
    KELVARIS_EXPORT verdict verify_file(const file_signature &sig,
                                        std::span<const std::uint8_t> content,
                                        std::string_view namespace_name) const;

private:
    std::string name_ = "keyring";
    std::vector<keyring_entry> entries_;
};

}  // namespace kelvaris::files

#endif  // C++20
