// Signature files in their binary form, on a microcontroller.
//
//   header   = magic (14) | version (1) | namespace length n (1) | namespace
//              | key id (32) | comment length c (2, big-endian) | comment
//   file     = header | signature (17088)
//   signed   = header | SHA-512 of the content (64)
//
// The checks and their order are the library's (docs/signature-files.md):
// the form, the version, each field within its rules, the key id (the
// SHA-256 of the key's SubjectPublicKeyInfo), the namespace, and last the
// scheme's signature of header and content hash. The file is read in place.
#include <cstring>
#include <new>

#include "common/params.h"
#include "common/sha2.h"
#include "mcu/kelvaris_mcu.h"

// The DER SubjectPublicKeyInfo of a key is these bytes, then the 32 bytes of
// the key. They hold the object identifier the build signs under (the
// provider's); the build computes them from it.
#ifndef KELVARIS_MCU_SPKI_PREFIX
#error "KELVARIS_MCU_SPKI_PREFIX must be defined by the build (mcu/CMakeLists.txt)"
#endif

namespace {

using kelvaris::params::PUBLIC_KEY_LEN;
using kelvaris::params::SIGNATURE_LEN;

constexpr std::uint8_t MAGIC[14] = {0x89, 0xff, 'K', 'E', 'L', 'V', 'A',
                                    'R',  'I',  'S', '-', 'S', 'I', 'G'};
constexpr std::uint8_t VERSION = 1;
constexpr std::size_t MAX_NAMESPACE = 64;
constexpr std::size_t KEY_ID_LEN = 32;
constexpr std::size_t MAX_COMMENT = 4096;
constexpr std::size_t CONTENT_HASH_LEN = 64;
constexpr std::uint8_t SPKI_PREFIX[] = {KELVARIS_MCU_SPKI_PREFIX};
static_assert(sizeof SPKI_PREFIX > 2 && SPKI_PREFIX[0] == 0x30 &&
                  SPKI_PREFIX[sizeof SPKI_PREFIX - 1] == 0x00 &&
                  SPKI_PREFIX[sizeof SPKI_PREFIX - 2] == PUBLIC_KEY_LEN + 1,
              "a SEQUENCE that ends with the BIT STRING header of a 32-byte key");

constexpr std::uint32_t OPEN = 0x4b4d4346;

// Where the parts of a well-formed file lie.
struct layout {
    std::size_t header_len;
    std::size_t comment_at;
    std::size_t comment_len;
};

struct file_state {
    const std::uint8_t *file;
    layout parts;
    std::uint8_t pk[PUBLIC_KEY_LEN];
    std::uint32_t phase;
    int verdict;  // of init, while phase is not OPEN
    // The content's hash until final, then the scheme's verification in
    // the same bytes: a verification of a file needs no more memory than
    // this and the scheme's own stack.
    union hashing {
        hashing() : content() {}
        kelvaris::sha2::sha512 content;
        kelvaris_mcu_ctx scheme;
    } u;
};
static_assert(sizeof(file_state) <= sizeof(kelvaris_mcu_file_ctx));
static_assert(alignof(file_state) <= alignof(kelvaris_mcu_file_ctx));

bool namespace_ok(const std::uint8_t *ns, std::size_t n) {
    if (n == 0 || n > MAX_NAMESPACE) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = ns[i];
        const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        const bool sign = c == '-' || c == '.' || c == '_' || c == '@' || c == '/' || c == '+';
        if (!letter_or_digit && (i == 0 || !sign)) return false;
    }
    return true;
}

// UTF-8 as RFC 3629 has it (no overlong forms, no surrogates, nothing above
// U+10FFFF), without control characters (U+0000-U+001F, U+007F-U+009F).
bool comment_ok(const std::uint8_t *s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t lead = s[i];
        std::uint32_t cp;
        std::size_t more;
        std::uint32_t least;
        if (lead < 0x80) {
            cp = lead, more = 0, least = 0;
        } else if (lead >= 0xc0 && lead < 0xe0) {
            cp = lead & 0x1f, more = 1, least = 0x80;
        } else if (lead >= 0xe0 && lead < 0xf0) {
            cp = lead & 0x0f, more = 2, least = 0x800;
        } else if (lead >= 0xf0 && lead < 0xf8) {
            cp = lead & 0x07, more = 3, least = 0x10000;
        } else {
            return false;
        }
        if (n - i - 1 < more) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            const std::uint8_t next = s[i + k];
            if ((next & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3f);
        }
        if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
        i += more + 1;
    }
    return true;
}

// The length of a NUL-terminated namespace, or MAX_NAMESPACE + 1 when it is
// longer than any namespace may be.
std::size_t bounded_length(const char *s) {
    std::size_t n = 0;
    while (n <= MAX_NAMESPACE && s[n] != '\0') ++n;
    return n;
}

// Form, version and fields: KELVARIS_MCU_OK with the offsets filled in, or
// the refusal.
int parse(layout &parts, const std::uint8_t *file, std::size_t len) {
    if (len < sizeof MAGIC || std::memcmp(file, MAGIC, sizeof MAGIC) != 0) {
        return KELVARIS_MCU_NOT_A_SIGNATURE_FILE;
    }
    std::size_t at = sizeof MAGIC;
    if (len - at < 1) return KELVARIS_MCU_DAMAGED;
    if (file[at++] != VERSION) return KELVARIS_MCU_UNKNOWN_VERSION;
    if (len - at < 1) return KELVARIS_MCU_DAMAGED;
    const std::size_t ns_len = file[at++];
    if (len - at < ns_len || !namespace_ok(file + at, ns_len)) return KELVARIS_MCU_DAMAGED;
    at += ns_len;
    if (len - at < KEY_ID_LEN + 2) return KELVARIS_MCU_DAMAGED;
    at += KEY_ID_LEN;
    const std::size_t comment_len = (std::size_t{file[at]} << 8) | file[at + 1];
    at += 2;
    if (comment_len > MAX_COMMENT || len - at < comment_len || !comment_ok(file + at, comment_len)) {
        return KELVARIS_MCU_DAMAGED;
    }
    parts.comment_at = at;
    parts.comment_len = comment_len;
    at += comment_len;
    if (len - at != SIGNATURE_LEN) return KELVARIS_MCU_DAMAGED;
    parts.header_len = at;
    return KELVARIS_MCU_OK;
}

// Everything but the signature: KELVARIS_MCU_OK with `parts` filled in, or
// the refusal.
int check(layout &parts, const std::uint8_t *file, std::size_t len, const std::uint8_t *pk,
          const char *expected_ns) {
    if ((file == nullptr && len != 0) || pk == nullptr || expected_ns == nullptr) {
        return KELVARIS_MCU_BAD_ARGUMENT;
    }
    if (const int problem = parse(parts, file, len); problem != KELVARIS_MCU_OK) return problem;
    const std::size_t expected_len = bounded_length(expected_ns);
    const auto *expected = reinterpret_cast<const std::uint8_t *>(expected_ns);
    if (!namespace_ok(expected, expected_len)) return KELVARIS_MCU_BAD_ARGUMENT;

    const std::size_t ns_at = sizeof MAGIC + 2;
    const std::size_t ns_len = file[ns_at - 1];
    std::uint8_t key_id[KEY_ID_LEN];
    kelvaris::sha2::sha256 id;
    id.update(SPKI_PREFIX, sizeof SPKI_PREFIX);
    id.update(pk, PUBLIC_KEY_LEN);
    id.finish(key_id);
    if (std::memcmp(key_id, file + ns_at + ns_len, KEY_ID_LEN) != 0) {
        return KELVARIS_MCU_WRONG_KEY;
    }
    if (ns_len != expected_len || std::memcmp(file + ns_at, expected, ns_len) != 0) {
        return KELVARIS_MCU_WRONG_NAMESPACE;
    }
    return KELVARIS_MCU_OK;
}

// The scheme's verdict on the signed message, header then content hash, fed
// to the verification as it lies: the header in place, the hash from here.
int check_signature(kelvaris_mcu_ctx &scheme, const std::uint8_t *file, const layout &parts,
                    const std::uint8_t hash[CONTENT_HASH_LEN], const std::uint8_t *pk) {
    const std::uint8_t *sig = file + parts.header_len;
    const bool valid = kelvaris_mcu_verify_init(&scheme, sig, SIGNATURE_LEN, pk) == 0 &&
                       kelvaris_mcu_verify_update(&scheme, file, parts.header_len) == 0 &&
                       kelvaris_mcu_verify_update(&scheme, hash, CONTENT_HASH_LEN) == 0 &&
                       kelvaris_mcu_verify_final(&scheme) == 0;
    return valid ? KELVARIS_MCU_OK : KELVARIS_MCU_BAD_SIGNATURE;
}

// SHA-512 of content held whole. Not inlined: its state leaves the stack
// before the scheme's context takes it.
__attribute__((noinline)) void content_hash(const std::uint8_t *content, std::size_t len,
                                            std::uint8_t out[CONTENT_HASH_LEN]) {
    kelvaris::sha2::sha512 hash;
    hash.update(content, len);
    hash.finish(out);
}

file_state *state_of(kelvaris_mcu_file_ctx *ctx) {
    return std::launder(reinterpret_cast<file_state *>(ctx->opaque));
}

// What a context that is not open answers: the refusal of its init, or
// of its last update. Never KELVARIS_MCU_OK, even for a context that was
// never started.
int closed_verdict(const file_state *st) {
    return st->verdict < 0 ? st->verdict : KELVARIS_MCU_BAD_ARGUMENT;
}

}  // namespace

extern "C" {

std::size_t kelvaris_mcu_file_length(const std::uint8_t *file, std::size_t room) {
    constexpr std::size_t NS_LEN_AT = sizeof MAGIC + 1;
    if (file == nullptr || room < NS_LEN_AT + 1 || std::memcmp(file, MAGIC, sizeof MAGIC) != 0) {
        return 0;
    }
    const std::size_t comment_len_at = NS_LEN_AT + 1 + file[NS_LEN_AT] + KEY_ID_LEN;
    if (room < comment_len_at + 2) return 0;
    const std::size_t comment_len =
        (std::size_t{file[comment_len_at]} << 8) | file[comment_len_at + 1];
    const std::size_t total = comment_len_at + 2 + comment_len + SIGNATURE_LEN;
    return total <= room ? total : 0;
}

int kelvaris_mcu_file_init(kelvaris_mcu_file_ctx *ctx, const std::uint8_t *file,
                           std::size_t filelen, const std::uint8_t *pk,
                           const char *expected_namespace) {
    if (ctx == nullptr) return KELVARIS_MCU_BAD_ARGUMENT;
    file_state *st = new (ctx->opaque) file_state;
    st->phase = 0;
    st->verdict = check(st->parts, file, filelen, pk, expected_namespace);
    if (st->verdict != KELVARIS_MCU_OK) return st->verdict;
    st->file = file;
    std::memcpy(st->pk, pk, PUBLIC_KEY_LEN);
    st->phase = OPEN;
    return KELVARIS_MCU_OK;
}

int kelvaris_mcu_file_update(kelvaris_mcu_file_ctx *ctx, const std::uint8_t *chunk,
                             std::size_t len) {
    if (ctx == nullptr) return KELVARIS_MCU_BAD_ARGUMENT;
    file_state *st = state_of(ctx);
    if (st->phase != OPEN) return closed_verdict(st);
    if (chunk == nullptr && len != 0) {
        st->phase = 0;
        st->verdict = KELVARIS_MCU_BAD_ARGUMENT;
        return st->verdict;
    }
    st->u.content.update(chunk, len);
    return KELVARIS_MCU_OK;
}

int kelvaris_mcu_file_final(kelvaris_mcu_file_ctx *ctx, const std::uint8_t **comment,
                            std::size_t *comment_len) {
    if (ctx == nullptr) return KELVARIS_MCU_BAD_ARGUMENT;
    file_state *st = state_of(ctx);
    if (st->phase != OPEN) return closed_verdict(st);
    st->phase = 0;
    st->verdict = KELVARIS_MCU_BAD_ARGUMENT;  // a second final
    std::uint8_t hash[CONTENT_HASH_LEN];
    st->u.content.finish(hash);
    const int verdict = check_signature(st->u.scheme, st->file, st->parts, hash, st->pk);
    if (verdict != KELVARIS_MCU_OK) return verdict;
    if (comment != nullptr) *comment = st->file + st->parts.comment_at;
    if (comment_len != nullptr) *comment_len = st->parts.comment_len;
    return KELVARIS_MCU_OK;
}

int kelvaris_mcu_verify_file(const std::uint8_t *file, std::size_t filelen,
                             const std::uint8_t *content, std::size_t contentlen,
                             const std::uint8_t *pk, const char *expected_namespace) {
    if (content == nullptr && contentlen != 0) return KELVARIS_MCU_BAD_ARGUMENT;
    layout parts;
    const int verdict = check(parts, file, filelen, pk, expected_namespace);
    if (verdict != KELVARIS_MCU_OK) return verdict;
    std::uint8_t hash[CONTENT_HASH_LEN];
    content_hash(content, contentlen, hash);
    kelvaris_mcu_ctx scheme;
    return check_signature(scheme, file, parts, hash, pk);
}

}  // extern "C"
