// The keyring of trusted signers (keyring.hpp): a line-by-line reader of
// the file, and the checks of a signature against it.
#include "files/keyring.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

namespace kelvaris::files {

// Turns keyring text into a list of entries and decides from that list whose key may stand behind
// a signature. parse walks the bytes line by line, checks principal, namespaces and key in that
// order, and stops with an exception at the first bad line, so a caller gets a whole keyring or
// none. find looks an entry up by key id; parse uses it to refuse a repeated key, and signer_of to
// name the signer. verify_file runs signer_of first and then checks the signature with that
// entry's key. The pointers and references handed out point into the keyring's own entries, so the
// keyring must outlive them.
keyring_error::keyring_error(enum reason why, const std::string &message, std::size_t line)
    : kelvaris::error(message), reason_(why), line_(line) {}

// Defined here and not in the header, which on common ABIs gives the class's vtable and type
// information one home, so that catching it across a library boundary works.
keyring_error::~keyring_error() = default;

// An exact match of bytes: no wildcards, no case folding, and an empty list allows nothing.
bool keyring_entry::allows(std::string_view namespace_name) const {
    return std::find(namespaces.begin(), namespaces.end(), namespace_name) != namespaces.end();
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// Why `principal` breaks the rules (UTF-8 of at most max_principal_size
// bytes, no white space, no control characters), or nothing.
std::optional<std::string> principal_problem(std::string_view principal) {
    if (principal.size() > max_principal_size) {
        return "the principal has " + std::to_string(principal.size()) + " bytes, at most " +
               std::to_string(max_principal_size) + " are allowed";
    }
    // Decodes one code point per round; i stands on a lead byte each time, because a bad sequence
    // returns before i moves. Example: C3 A9 gives length 2 and c = 3, then (3 << 6) | 0x29 =
    // 0xE9, which is accepted.
    for (std::size_t i = 0; i < principal.size();) {
        const auto b = static_cast<unsigned char>(principal[i]);
        const std::size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3
                                              : (b & 0xF8) == 0xF0 ? 4 : 0;
        char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        // The bound is tested before the continuation bytes are read, so a sequence cut off by the
        // end of the principal is refused without reading past it.
        bool valid = length != 0 && i + length <= principal.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(principal[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // The smallest code point each length may encode, indexed by length. It refuses overlong
        // forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes need.
        constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!valid || c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return "the principal is not UTF-8 text (at byte " + std::to_string(i) + ")";
        }
        // Refuses space and everything below it, then DEL, the C1 controls and the no-break space
        // U+00A0.
        if (c < 0x21 || (c >= 0x7F && c <= 0xA0)) {
            return "the principal holds a control character or white space (at byte " +
                   std::to_string(i) + ")";
        }
        i += length;
    }
    return std::nullopt;
}

// Why `ns` is not a namespace a signature file may have, or nothing: the
// signature-file layer's own rule, asked of its encoder.
std::optional<std::string> namespace_problem(std::string_view ns) {
    static const std::vector<std::uint8_t> zeros(kelvaris::signature::size);
    try {
        (void)to_binary(file_signature{std::string(ns), {}, "", {}, kelvaris::signature(zeros)});
    } catch (const kelvaris::error &e) {
        return e.what();
    }
    return std::nullopt;
}

// The public key written as the base64 of its DER SubjectPublicKeyInfo, in
// its one canonical spelling (padding as base64 has it, unused bits zero).
std::optional<public_key> key_from_text(std::string_view text, std::string &problem) {
    // Base64 comes in groups of four characters. The upper limit also keeps the int conversions
    // below in range.
    if (text.size() % 4 != 0 || text.size() > 1024) {
        problem = "the public key is not the base64 of a public key's DER (its length)";
        return std::nullopt;
    }
    std::vector<unsigned char> der(text.size() / 4 * 3 + 1);
    const int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char *>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) {
        problem = "the public key is not base64";
        return std::nullopt;
    }
    // Example: 60 characters ending in one "=" decode to 45 bytes, of which 44 are the key's DER.
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (std::size_t pad = 0; pad < 2 && !text.empty() && text[text.size() - 1 - pad] == '='; ++pad) {
        --size;
    }
    der.resize(size);
    try {
        public_key pk = public_key_from_der(der);
        const std::vector<std::uint8_t> canonical = to_der(pk);
        // One byte more than the base64 itself, for the NUL that EVP_EncodeBlock writes; m does
        // not count it, so the resize below drops it.
        std::string again(4 * ((canonical.size() + 2) / 3) + 1, '\0');
        const int m = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(again.data()),
                                      canonical.data(), static_cast<int>(canonical.size()));
        again.resize(static_cast<std::size_t>(m));
        // Encoding the parsed key again and comparing catches what the decoder tolerates, such as
        // nonzero unused bits before the padding.
        if (again != text) {
            problem = "the public key is not in its one base64 spelling (padding, unused bits)";
            return std::nullopt;
        }
        return pk;
    } catch (const error &e) {
        problem = std::string("the public key: ") + e.what();
        return std::nullopt;
    }
}

}  // namespace

keyring keyring::parse(std::span<const std::uint8_t> bytes, std::string_view name) {
    keyring out;
    out.name_ = std::string(name);
    const std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        // Without a further LF the line runs to the end of the text, so a last line needs no LF,
        // and a final LF starts no extra line.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        // Builds the error and leaves the throw to the caller. It captures by reference, so it
        // reports the current line number.
        const auto malformed = [&](const std::string &why) {
            return keyring_error(keyring_error::reason::malformed_line,
                                 out.name_ + ":" + std::to_string(number) + ": malformed line: " +
                                     why,
                                 number);
        };
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        std::vector<std::string_view> fields;
        for (std::size_t i = 0; i < line.size();) {
            if (blank(line[i])) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < line.size() && !blank(line[j])) {
                ++j;
            }
            fields.push_back(line.substr(i, j - i));
            i = j;
        }
        // Tested on the first field, not the first character, so an indented comment is skipped
        // too. Skipped lines still count in number.
        if (fields.empty() || fields.front().starts_with('#')) {
            continue;
        }
        // A "#" later in a line starts no comment: its words count as fields and the line is
        // refused.
        if (fields.size() != 3) {
            throw malformed("it has " + std::to_string(fields.size()) +
                            " fields, not 3 (principal, namespaces, public key)");
        }
        std::vector<std::string> namespaces;
        if (const auto problem = principal_problem(fields[0])) {
            throw malformed(*problem);
        }
        // The <= gives a trailing comma its empty last item: for "git," i becomes 4, equal to the
        // size, and an empty name is checked. For "git,file" i ends at 9 and the loop stops.
        for (std::size_t i = 0; i <= fields[1].size();) {
            const std::size_t comma = std::min(fields[1].find(',', i), fields[1].size());
            const std::string_view ns = fields[1].substr(i, comma - i);
            if (const auto problem = namespace_problem(ns)) {
                throw malformed(ns.empty() ? std::string("an empty namespace in the list")
                                           : *problem);
            }
            namespaces.emplace_back(ns);
            i = comma + 1;
        }
        std::string problem;
        std::optional<public_key> pk = key_from_text(fields[2], problem);
        if (!pk) {
            throw malformed(problem);
        }
        keyring_entry entry{std::string(fields[0]), std::move(namespaces), *pk, key_id(*pk), number};
        // Looked up before the entry is added, so a match is always an earlier line. This keeps
        // key ids unique, which find relies on when it returns the first match.
        if (const keyring_entry *before = out.find(entry.key_id)) {
            throw malformed("its key is on line " + std::to_string(before->line) +
                            " already (a key has one line)");
        }
        out.entries_.push_back(std::move(entry));
    }
    return out;
}

// Returns null when no entry matches. The pointer is into entries_ and lasts as long as that
// element does.
const keyring_entry *keyring::find(std::span<const std::uint8_t, key_id_size> id) const {
    for (const keyring_entry &e : entries_) {
        if (std::equal(e.key_id.begin(), e.key_id.end(), id.begin())) {
            return &e;
        }
    }
    return nullptr;
}

const keyring_entry &keyring::signer_of(const file_signature &sig,
                                        std::string_view namespace_name) const {
    const keyring_entry *e = find(sig.key_id);
    if (e == nullptr) {
        throw keyring_error(keyring_error::reason::unknown_key,
                            "signed by " + fingerprint(sig.key_id) + ", a key that is not in " +
                                name_);
    }
    // Reached only with a known key, so an unknown key is reported as such whatever the namespace.
    if (!e->allows(namespace_name)) {
        std::string list;
        for (const std::string &ns : e->namespaces) {
            list += (list.empty() ? "" : ",") + ns;
        }
        throw keyring_error(keyring_error::reason::not_allowed,
                            "signed by " + e->principal + " (" + fingerprint(e->key_id) + ", " +
                                name_ + ":" + std::to_string(e->line) +
                                "), whose key may sign only for " + list + ", not for \"" +
                                std::string(namespace_name) + "\"",
                            e->line);
    }
    return *e;
}

keyring::verdict keyring::verify_file(const file_signature &sig,
                                      std::span<const std::uint8_t> content,
                                      std::string_view namespace_name) const {
    const keyring_entry &signer = signer_of(sig, namespace_name);
    // The files:: qualifier is needed: inside the class the plain name finds this member and hides
    // the free function. Its result becomes the verdict's trusted_comment.
    return {&signer, files::verify_file(sig, content, signer.key, namespace_name)};
}

}  // namespace kelvaris::files
