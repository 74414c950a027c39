// File signatures: the scheme's signature of a structured message that
// holds a namespace, the signer's key id, a trusted comment and the SHA-512
// of the content, behind a magic preamble and a version.
//
//   header   = MAGIC | version (1) | namespace length (1) | namespace
//              | key id (32) | comment length (2, big-endian) | comment
//   message  = header | SHA-512 of the content (64)     (what is signed)
//   binary   = header | signature (17088)                (the file)
//   armor    = ["untrusted comment: ..." line] PEM "KELVARIS FILE SIGNATURE" of binary
//
// The content is hashed as it arrives (OpenSSL's SHA-512 in this library's
// context), so signing and checking read it once, in constant memory.
#include <openssl/asn1.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <utility>

#include "files/files.hpp"
#include "files/openssl.h"
#include "files/pem.h"
#include "files/signature_format.h"

namespace kelvaris::files {

using namespace internal;

namespace {

using md_ptr = openssl_ptr<EVP_MD, EVP_MD_free>;
using md_ctx_ptr = openssl_ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using content_hash = std::array<std::uint8_t, content_hash_size>;

// The binary form has no length field for the signature, so this size alone tells a complete
// signature from one that was cut short or has bytes after it.
constexpr std::size_t signature_bytes = kelvaris::signature::size;

// Thrown with reason::wrong_kind from two places: parse_binary, for input without the magic that
// has exactly the raw signature's size, and file_signature_from_armor, for the old PEM label.
const char *const LEGACY =
    "a signature of the earlier format (the raw 17088 bytes, or their armor \"KELVARIS "
    "SIGNATURE\"), not a file signature: it has no namespace, key id or trusted comment, so it "
    "is not read as one";

// The text of untrusted bytes for a message: printable ASCII as it is,
// everything else as \xNN, in quotes.
std::string quoted(std::string_view text) {
    // A quote or backslash in the text is escaped too, so the closing quote is unambiguous: a"b
    // comes out as "a\x22b".
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a byte such as 0x89 would be negative and %02x would print it
        // sign-extended; the cast keeps it at two digits.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\') {
            out += c;
        } else {
            // Backslash, x, two hex digits and the terminating NUL fill the five bytes exactly.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        }
    }
    return out + "\"";
}

// Why a namespace breaks the rules, or nothing.
std::optional<std::string> namespace_problem(std::string_view ns) {
    // Must come before the first-character test below, since front() on an empty view is
    // undefined.
    if (ns.empty()) {
        return "is empty";
    }
    // encode_header stores the length in a single byte, so max_namespace_size must never be raised
    // above 255.
    if (ns.size() > max_namespace_size) {
        return "has " + std::to_string(ns.size()) + " characters, at most " +
               std::to_string(max_namespace_size) + " are allowed";
    }
    const auto letter_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!letter_or_digit(ns.front())) {
        return "does not start with a lowercase letter or a digit";
    }
    // The punctuation is allowed from the second character on: "a/b" passes, while "/b" has
    // already failed the test of its first character.
    for (const char c : ns) {
        if (!letter_or_digit(c) && std::string_view("-._@/+").find(c) == std::string_view::npos) {
            return "holds " + quoted(std::string_view(&c, 1)) +
                   " (allowed are a-z, 0-9 and - . _ @ / +)";
        }
    }
    return std::nullopt;
}

// Why a comment breaks the rules, or nothing: UTF-8 (no overlong forms, no
// surrogates, nothing past U+10FFFF) without control characters.
std::optional<std::string> comment_problem(std::string_view text) {
    // The limit has to stay within 65535, the most that the header's two-byte length can hold.
    // Testing it first also keeps the cast of `left` to int below in range.
    if (text.size() > max_comment_size) {
        return "has " + plural_bytes(text.size()) + ", at most " +
               std::to_string(max_comment_size) + " are allowed";
    }
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    std::size_t left = text.size();
    while (left > 0) {
        unsigned long c = 0;
        // UTF8_getc returns the number of bytes it consumed, or a negative value for a malformed
        // or truncated sequence. The range tests are still needed: F4 90 80 80 is a well-formed
        // four-byte pattern but decodes to 0x110000.
        const int n = UTF8_getc(p, static_cast<int>(left), &c);
        if (n <= 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            // The position is the zero-based offset where the bad sequence starts: for "ab"
            // followed by FF, `left` is 1 of 3 and the message says byte 2.
            return "is not UTF-8 text (at byte " + std::to_string(text.size() - left) + ")";
        }
        // The test is on the code point, not on bytes, because U+0080 to U+009F arrive as two
        // bytes (U+0085 is C2 85). Line feed and carriage return are refused here as well, which
        // keeps the untrusted comment on the one line that to_armor gives it.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            char code[8];
            std::snprintf(code, sizeof code, "U+%04lX", c);
            return std::string("holds a control character (") + code + ")";
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// A bad argument from the caller becomes a plain kelvaris::error. The same problem found in a file
// is reported by parse_binary with reason::damaged instead, so both share namespace_problem but
// not this function.
void check_namespace(std::string_view ns, const char *what) {
    if (const auto problem = namespace_problem(ns)) {
        throw kelvaris::error(std::string(what) + " " + quoted(ns) + " " + *problem);
    }
}

void check_comment(std::string_view text, const char *what) {
    if (const auto problem = comment_problem(text)) {
        throw kelvaris::error(std::string(what) + " " + *problem);
    }
}

// Signing, writing and checking all build the header here, so equal fields give equal bytes on
// each path. The two checks must precede the narrowing casts below, which would otherwise drop the
// high bits of a size. `id` has no length field and is not checked: it must be key_id_size bytes,
// or every later field would shift.
std::vector<std::uint8_t> encode_header(std::string_view ns, std::span<const std::uint8_t> id,
                                        std::string_view comment) {
    check_namespace(ns, "the namespace");
    check_comment(comment, "the trusted comment");
    std::vector<std::uint8_t> out(MAGIC.begin(), MAGIC.end());
    // The 4 covers the version, the namespace length and the two-byte comment length. Room for the
    // signature lets to_binary append it without reallocating; message() appends the shorter hash.
    out.reserve(MAGIC.size() + 4 + ns.size() + id.size() + comment.size() + signature_bytes);
    out.push_back(static_cast<std::uint8_t>(file_signature_version));
    out.push_back(static_cast<std::uint8_t>(ns.size()));
    out.insert(out.end(), ns.begin(), ns.end());
    out.insert(out.end(), id.begin(), id.end());
    // High byte first: a comment of 300 bytes is written as 01 2c, which parse_binary joins again
    // as 256 + 44.
    out.push_back(static_cast<std::uint8_t>(comment.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(comment.size() & 0xff));
    out.insert(out.end(), comment.begin(), comment.end());
    return out;
}

// The untrusted comment is left out, so it is neither in the binary form nor covered by the
// signature. The other fields are checked again by encode_header, which matters for a
// file_signature that was filled in by hand.
std::vector<std::uint8_t> header_of(const file_signature &sig) {
    return encode_header(sig.namespace_name, sig.key_id, sig.trusted_comment);
}

// The signed message: the header and the content's hash.
std::vector<std::uint8_t> message(std::vector<std::uint8_t> header, const content_hash &hash) {
    // The namespace and comment carry their lengths and the other parts have fixed sizes, so two
    // different sets of fields cannot produce the same message. Taking the header by value lets
    // the verifier move its own in.
    header.insert(header.end(), hash.begin(), hash.end());
    return header;
}

md_ctx_ptr sha512() {
    // `md` is released when this function returns; the digest context holds its own reference to
    // the fetched algorithm from the init call on.
    const md_ptr md(EVP_MD_fetch(context(), "SHA2-512", nullptr));
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1) {
        openssl_failure("set up SHA-512");
    }
    return ctx;
}

// An empty chunk is skipped because its data pointer may be null; it would not change the hash.
void hash_more(EVP_MD_CTX *ctx, std::span<const std::uint8_t> content) {
    if (!content.empty() && EVP_DigestUpdate(ctx, content.data(), content.size()) != 1) {
        openssl_failure("compute SHA-512");
    }
}

// Finalizing ends the digest: the context can take no more content and cannot be finalized twice.
// Both finish() paths therefore move the state out before they get here.
content_hash hash_end(EVP_MD_CTX *ctx) {
    content_hash out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) {
        openssl_failure("compute SHA-512");
    }
    return out;
}

// Finishing and being moved from both leave state_ null, so the message has to name both causes.
[[noreturn]] void spent(const char *what) {
    throw kelvaris::error(std::string("this file ") + what +
                          " has finished (or was moved from): make a new one");
}

// Takes the fields of the binary form one after another; running out is
// damage, named by the field it ends in.
class fields {
public:
    // Only a view is kept, and take() and text() return views into the same bytes, so the input
    // must outlive them; parse_binary copies what it returns.
    explicit fields(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::span<const std::uint8_t> take(std::size_t n, const char *field) {
        // at_ never exceeds the size, so the subtraction cannot wrap, whereas at_ + n might. With
        // 10 bytes and at_ at 8, a 32-byte key id finds 2 left and throws.
        if (bytes_.size() - at_ < n) {
            throw error(reason::damaged,
                        std::string("damaged file signature: it ends inside its ") + field +
                            " (the file was cut short)");
        }
        const auto part = bytes_.subspan(at_, n);
        at_ += n;
        return part;
    }
    std::string_view text(std::size_t n, const char *field) {
        const auto part = take(n, field);
        return {reinterpret_cast<const char *>(part.data()), part.size()};
    }
    std::span<const std::uint8_t> rest() { return bytes_.subspan(at_); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// Reads both forms: `armored` changes only the error given when the magic is missing, since a
// block with the right label but wrong content is damage, not another kind of file. The fields
// must be taken in the order encode_header writes them.
file_signature parse_binary(std::span<const std::uint8_t> bytes, bool armored) {
    if (!starts_with_magic(bytes)) {
        if (armored) {
            throw error(reason::damaged,
                        "damaged file signature: its PEM block does not start with the format's "
                        "magic bytes");
        }
        // The raw earlier format has no marker of its own, so its exact size is the only sign of
        // it. This runs after the magic test, so a file with the magic never ends up here.
        if (bytes.size() == signature_bytes) {
            throw error(reason::wrong_kind, LEGACY, kind::signature);
        }
        throw error(reason::not_this_form,
                    "not a KELVARIS file signature: it is neither armor text (-----BEGIN "
                    "KELVARIS FILE SIGNATURE-----) nor the binary form (which starts with the "
                    "bytes 89 FF \"KELVARIS-SIG\"); this one has " +
                        plural_bytes(bytes.size()) + size_hint(bytes.size()));
    }
    fields in(bytes);
    in.take(MAGIC.size(), "magic bytes");
    // The version is judged before any later field is read, so a file with a different layout is
    // reported as an unknown version and not as damage.
    const unsigned version = in.take(1, "version")[0];
    if (version != file_signature_version) {
        throw error(reason::unknown_version,
                    "a file signature of format version " + std::to_string(version) +
                        ": this version of KELVARIS reads version " +
                        std::to_string(file_signature_version));
    }
    const std::size_t ns_size = in.take(1, "namespace length")[0];
    const std::string_view ns = in.text(ns_size, "namespace");
    if (const auto problem = namespace_problem(ns)) {
        throw error(reason::damaged, "damaged file signature: its namespace " + quoted(ns) + " " +
                                         *problem);
    }
    const auto id = in.take(key_id_size, "key id");
    const auto size = in.take(2, "comment length");
    const std::size_t comment_size = (std::size_t{size[0]} << 8) | size[1];
    // Tested before the comment is taken; otherwise an excessive length in a short file would be
    // reported as a file cut short.
    if (comment_size > max_comment_size) {
        throw error(reason::damaged, "damaged file signature: its trusted comment would have " +
                                         plural_bytes(comment_size) + ", at most " +
                                         std::to_string(max_comment_size) + " are allowed");
    }
    const std::string_view comment = in.text(comment_size, "trusted comment");
    if (const auto problem = comment_problem(comment)) {
        throw error(reason::damaged, "damaged file signature: its trusted comment " + *problem);
    }
    const auto sig = in.rest();
    if (sig.size() != signature_bytes) {
        throw error(reason::damaged,
                    "damaged file signature: its signature has " + plural_bytes(sig.size()) +
                        ", not " + std::to_string(signature_bytes) +
                        (sig.size() < signature_bytes ? " (the file was cut short)"
                                                      : " (bytes follow it)"));
    }
    // The empty braces stand for the key id, filled by the copy below, and the untrusted comment,
    // which file_signature_from_armor sets afterwards if it finds one.
    file_signature out{std::string(ns), {}, std::string(comment), {}, kelvaris::signature(sig)};
    std::copy(id.begin(), id.end(), out.key_id.begin());
    return out;
}

}  // namespace

// --- the two forms ----------------------------------------------------------------

std::vector<std::uint8_t> to_binary(const file_signature &sig) {
    std::vector<std::uint8_t> out = header_of(sig);
    out.insert(out.end(), sig.signature.bytes().begin(), sig.signature.bytes().end());
    return out;
}

std::string to_armor(const file_signature &sig) {
    check_comment(sig.untrusted_comment, "the untrusted comment");
    const std::vector<std::uint8_t> binary = to_binary(sig);
    const error_scope errors;
    const secret_bytes pem = write_pem(FILE_SIGNATURE_LABEL, binary, false);
    std::string out;
    // An empty comment writes no line at all, and reading armor without that line leaves the field
    // empty, so the value survives a round trip.
    if (!sig.untrusted_comment.empty()) {
        out = std::string(UNTRUSTED_PREFIX) + sig.untrusted_comment + "\n";
    }
    return out + std::string(pem.view());
}

file_signature file_signature_from_binary(std::span<const std::uint8_t> binary) {
    return parse_binary(binary, false);
}

file_signature file_signature_from_armor(std::span<const std::uint8_t> text) {
    const error_scope errors;
    const std::optional<std::size_t> at = pem_start(text);
    if (!at) {
        throw error(reason::not_this_form,
                    std::string("no PEM data: expected a line -----BEGIN ") +
                        FILE_SIGNATURE_LABEL + "-----");
    }
    const pem_block block(text.subspan(*at), "signature", FILE_SIGNATURE_LABEL);
    // The label is settled before the content is parsed, so an armored signature of the earlier
    // format gets its own explanation instead of a complaint about missing magic bytes.
    if (block.label() == SIGNATURE_LABEL) {
        throw error(reason::wrong_kind, LEGACY, kind::signature);
    }
    if (block.label() != FILE_SIGNATURE_LABEL) {
        // wrong_label returns an error instead of throwing it. It is passed on only if it
        // recognized another kind; any other label gets the general message, with the label
        // escaped by quoted().
        const error e = wrong_label("file signature", block.label());
        if (e.reason() == reason::wrong_kind) {
            throw e;
        }
        throw error(reason::not_this_form, "not a KELVARIS file signature: its PEM block is " +
                                               quoted(block.label()));
    }
    file_signature sig = parse_binary(block.der(), true);
    // The untrusted comment: the line just before the block, if it is one.
    std::string_view before(reinterpret_cast<const char *>(text.data()), *at);
    // For "note\nuntrusted comment: hi\r\n" before the block, the line end is stripped, rfind
    // stops at the first '\n', and the comment is "hi". When the block starts the text, `before`
    // is empty and must not be shortened.
    if (!before.empty()) {
        before.remove_suffix(1);  // the line's '\n'
        if (!before.empty() && before.back() == '\r') {
            before.remove_suffix(1);
        }
        const std::size_t start = before.rfind('\n');
        // Without an earlier '\n' the line starts at the beginning of the text. A blank line
        // directly before the block yields an empty line here, so a comment further up is not
        // picked up.
        const std::string_view line =
            start == std::string_view::npos ? before : before.substr(start + 1);
        if (line.starts_with(UNTRUSTED_PREFIX)) {
            const std::string_view comment = line.substr(UNTRUSTED_PREFIX.size());
            // These are the rules to_armor applies, so a signature read here can be written as
            // armor again.
            if (const auto problem = comment_problem(comment)) {
                throw error(reason::damaged,
                            "damaged file signature: its untrusted comment " + *problem);
            }
            sig.untrusted_comment = std::string(comment);
        }
    }
    return sig;
}

// The magic decides first: the binary form's comment and signature may hold
// a line that starts with "-----BEGIN " (a comment of 266 bytes follows its
// length bytes 01 0a, a line end), and armor text never starts with 89 ff.
file_signature read_file_signature(std::span<const std::uint8_t> file) {
    // Input that is neither form goes to the binary reader, whose error message describes both.
    if (starts_with_magic(file) || !looks_like_pem(file)) {
        return file_signature_from_binary(file);
    }
    return file_signature_from_armor(file);
}

// --- signing ----------------------------------------------------------------------

struct file_signer::state {
    kelvaris::secret_key sk;
    std::string ns;
    std::string comment;
    key_id_bytes id;
    md_ctx_ptr digest;

    // The signature of the message, with the given randomness or fresh.
    file_signature sign(std::optional<std::span<const std::uint8_t>> randomness) const {
        // Although const, this finalizes the digest that the state points to, so it works once per
        // state.
        const std::vector<std::uint8_t> m =
            message(encode_header(ns, id, comment), hash_end(digest.get()));
        // The untrusted comment stays empty. A caller may set it on the result, because the
        // signature does not cover it.
        return {ns, id, comment, {},
                randomness ? kelvaris::sign(m, sk, *randomness) : kelvaris::sign(m, sk)};
    }
};

file_signer::file_signer(const secret_key &sk, std::string_view namespace_name,
                         std::string_view trusted_comment) {
    // encode_header repeats both checks at the end; made here, they reject a bad argument before
    // any content has been hashed.
    check_namespace(namespace_name, "the namespace");
    check_comment(trusted_comment, "the trusted comment");
    const error_scope errors;
    state_ = std::make_unique<state>(state{sk, std::string(namespace_name),
                                           std::string(trusted_comment),
                                           key_id(sk.public_key()), sha512()});
}

// Defaulted here and not in the class, because destroying or moving the pointer to `state` needs
// the complete type defined above.
file_signer::~file_signer() = default;
// The source is left with a null state_, so its next update() or finish() throws through spent().
file_signer::file_signer(file_signer &&other) noexcept = default;
file_signer &file_signer::operator=(file_signer &&other) noexcept = default;

// How the content is split does not matter: "ab" then "c" hashes the same as "abc". With no call
// at all, the signature is for empty content.
void file_signer::update(std::span<const std::uint8_t> content) {
    if (!state_) {
        spent("signer");
    }
    const error_scope errors;
    hash_more(state_->digest.get(), content);
}

// The state goes (and the key copy is wiped) however signing ends.
file_signature file_signer::finish() {
    if (!state_) {
        spent("signer");
    }
    const std::unique_ptr<state> s = std::move(state_);
    const error_scope errors;
    return s->sign(std::nullopt);
}

file_signature file_signer::finish(std::span<const std::uint8_t> randomness) {
    if (!state_) {
        spent("signer");
    }
    // Checked before the state is moved out, so if this throws, the signer keeps its state and
    // finish() can be called again.
    kelvaris::detail::check_length("randomness", randomness_size, randomness.size());
    const std::unique_ptr<state> s = std::move(state_);
    const error_scope errors;
    return s->sign(randomness);
}

file_signature sign_file(std::span<const std::uint8_t> content, const secret_key &sk,
                         std::string_view namespace_name, std::string_view trusted_comment) {
    file_signer signer(sk, namespace_name, trusted_comment);
    signer.update(content);
    return signer.finish();
}

// --- checking ---------------------------------------------------------------------

struct file_verifier::state {
    // Built once from the signature's fields. The state holds its own header, signature, key and
    // comment, so the file_signature passed to the constructor need not outlive the verifier.
    std::vector<std::uint8_t> header;
    kelvaris::signature sig;
    kelvaris::public_key pk;
    std::string comment;
    md_ctx_ptr digest;
};

file_verifier::file_verifier(const file_signature &sig, const public_key &pk,
                             std::string_view expected_namespace) {
    // The expected namespace is the caller's argument, so a malformed one gives a plain
    // kelvaris::error and not reason::wrong_namespace.
    check_namespace(expected_namespace, "the namespace asked for");
    std::vector<std::uint8_t> header = header_of(sig);
    const error_scope errors;
    const key_id_bytes given = key_id(pk);
    // The key id and namespace are compared before any content is hashed, which gives a precise
    // reason early. They prove nothing by themselves: both are part of the signed message, and
    // only finish() checks the signature over it.
    if (given != sig.key_id) {
        throw error(reason::wrong_key, "signed by another key: the signature names " +
                                           fingerprint(sig.key_id) + ", the key given is " +
                                           fingerprint(given));
    }
    if (sig.namespace_name != expected_namespace) {
        throw error(reason::wrong_namespace,
                    "signed for another namespace: the signature is for " +
                        quoted(sig.namespace_name) + ", the namespace asked for is " +
                        quoted(expected_namespace));
    }
    state_ = std::make_unique<state>(
        state{std::move(header), sig.signature, pk, sig.trusted_comment, sha512()});
}

file_verifier::~file_verifier() = default;
file_verifier::file_verifier(file_verifier &&other) noexcept = default;
file_verifier &file_verifier::operator=(file_verifier &&other) noexcept = default;

// Nothing is known about the content while it is being fed in; a verdict comes from finish()
// alone.
void file_verifier::update(std::span<const std::uint8_t> content) {
    if (!state_) {
        spent("verifier");
    }
    const error_scope errors;
    hash_more(state_->digest.get(), content);
}

std::string file_verifier::finish() {
    if (!state_) {
        spent("verifier");
    }
    // Moving the state out makes the verifier single-use, whether the signature turns out good or
    // bad.
    const std::unique_ptr<state> s = std::move(state_);
    const error_scope errors;
    // The layout must match what file_signer signs, which is why both go through encode_header and
    // message().
    const std::vector<std::uint8_t> m = message(std::move(s->header), hash_end(s->digest.get()));
    if (!kelvaris::verify(m, s->sig, s->pk)) {
        throw error(reason::bad_signature,
                    "bad signature: not a signature by " + fingerprint(key_id(s->pk)) +
                        " of this content with this trusted comment (the content or the "
                        "signature file was changed)");
    }
    // Reached only after verification succeeded; failure throws. An empty string therefore still
    // means a good signature, one whose trusted comment is empty.
    return s->comment;
}

std::string verify_file(const file_signature &sig, std::span<const std::uint8_t> content,
                        const public_key &pk, std::string_view expected_namespace) {
    file_verifier verifier(sig, pk, expected_namespace);
    verifier.update(content);
    return verifier.finish();
}

}  // namespace kelvaris::files
