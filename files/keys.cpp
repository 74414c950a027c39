// Public and secret keys: SubjectPublicKeyInfo and PKCS#8, as DER and PEM,
// plain and encrypted, their raw bytes, and fingerprints.
//
// The KELVARIS provider turns keys into SubjectPublicKeyInfo and
// PrivateKeyInfo and back (OpenSSL's encoders and decoders); OpenSSL's own
// PEM and PKCS#8 code frames and encrypts them. Before a structure goes to
// the provider's decoder it is parsed here once, so that what was given can
// be named (not DER at all, the other kind of key, another algorithm's key,
// an encrypted key, bytes after the structure) instead of passing on the
// decoder chain's "unsupported".
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>

#include "files/files.hpp"
#include "files/openssl.h"
#include "files/pem.h"

namespace kelvaris::files {

namespace {

using namespace internal;

using pkey_ptr = openssl_ptr<EVP_PKEY, EVP_PKEY_free>;
using pkey_ctx_ptr = openssl_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using encoder_ptr = openssl_ptr<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
using decoder_ptr = openssl_ptr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using cipher_ptr = openssl_ptr<EVP_CIPHER, EVP_CIPHER_free>;
using md_ptr = openssl_ptr<EVP_MD, EVP_MD_free>;
using algor_ptr = openssl_ptr<X509_ALGOR, X509_ALGOR_free>;
using spki_ptr = openssl_ptr<X509_PUBKEY, X509_PUBKEY_free>;
using pki_ptr = openssl_ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using epki_ptr = openssl_ptr<X509_SIG, X509_SIG_free>;

// The provider looks these strings up by name: ALGORITHM picks the key manager and the decoder,
// while SPKI and PKI name the structure an encoder writes or a decoder reads. A spelling the
// provider does not register shows up as an openssl_failure, not as a build error.
constexpr const char *ALGORITHM = "KELVARIS";
constexpr const char *SPKI = "SubjectPublicKeyInfo";
constexpr const char *PKI = "PrivateKeyInfo";

// --- keys in OpenSSL ----------------------------------------------------------

pkey_ptr make_pkey(std::span<const std::uint8_t> bytes, bool secret) {
    // Builds an EVP_PKEY from raw bytes in this library's own context. `bytes` is the 32-byte
    // public key or, when `secret` is set, the whole 64-byte secret key, whose last 32 bytes
    // already are the public key. That is why a key pair needs just the one private parameter.
    const pkey_ctx_ptr pctx(EVP_PKEY_CTX_new_from_name(context(), ALGORITHM, nullptr));
    // Here and below, the code after a failed call relies on openssl_failure not returning.
    if (pctx == nullptr || EVP_PKEY_fromdata_init(pctx.get()) != 1) {
        openssl_failure("find the KELVARIS key manager");
    }
    // OSSL_PARAM holds a non-const pointer for input and output alike, hence the const_cast;
    // fromdata only reads the bytes. The array ends with the end marker, which OpenSSL needs to
    // find its length.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(secret ? OSSL_PKEY_PARAM_PRIV_KEY
                                                 : OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<std::uint8_t *>(bytes.data()), bytes.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY *pkey = nullptr;
    if (EVP_PKEY_fromdata(pctx.get(), &pkey, secret ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params) != 1) {
        openssl_failure("take the key");
    }
    return pkey_ptr(pkey);
}

// The key as `structure` in `type` ("DER", "PEM"), through the provider's encoder.
openssl_bytes encode(EVP_PKEY *pkey, int selection, const char *type, const char *structure) {
    const encoder_ptr ectx(
        OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, type, structure, nullptr));
    // OpenSSL can hand back a context that holds no encoder at all, so a null check alone would
    // miss an unsupported structure.
    if (ectx == nullptr || OSSL_ENCODER_CTX_get_num_encoders(ectx.get()) == 0) {
        openssl_failure(std::string("find an encoder for a KELVARIS ") + structure);
    }
    // A null `data` asks OpenSSL to allocate the buffer itself; the openssl_bytes returned below
    // takes it over together with its size.
    unsigned char *data = nullptr;
    std::size_t size = 0;
    if (OSSL_ENCODER_to_data(ectx.get(), &data, &size) != 1) {
        openssl_failure(std::string("encode the key as ") + structure);
    }
    return {data, size};
}

// The SubjectPublicKeyInfo that to_pem, to_der and key_id all start from, so a key's fingerprint
// is the hash of exactly the bytes to_der gives.
openssl_bytes public_der(const public_key &pk) {
    const pkey_ptr pkey = make_pkey(pk.bytes(), false);
    return encode(pkey.get(), EVP_PKEY_PUBLIC_KEY, "DER", SPKI);
}

// The unencrypted PrivateKeyInfo. Both the plain writers and encrypted_der begin with it, so its
// bytes are secret even when the final output is encrypted.
openssl_bytes secret_der(const secret_key &sk) {
    const pkey_ptr pkey = make_pkey(sk.bytes(), true);
    return encode(pkey.get(), EVP_PKEY_KEYPAIR, "DER", PKI);
}

// Decodes one DER `structure`, already parsed here and found to be of this
// algorithm, through the provider: what fails now is the key inside it.
pkey_ptr decode(std::span<const std::uint8_t> der, const char *structure, int selection,
                const char *what) {
    // The decoder context keeps the address of `pkey` and stores the key there during
    // OSSL_DECODER_from_data, so the variable has to outlive that call and stays a bare pointer
    // until then.
    EVP_PKEY *pkey = nullptr;
    const decoder_ptr dctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, ALGORITHM,
                                                         selection, context(), nullptr));
    // As with encoders, a context without any decoder is a setup failure. Catching it here keeps
    // it from being reported below as a damaged key.
    if (dctx == nullptr || OSSL_DECODER_CTX_get_num_decoders(dctx.get()) == 0) {
        openssl_failure(std::string("find a decoder for a KELVARIS ") + structure);
    }
    const unsigned char *p = der.data();
    std::size_t left = der.size();
    // OpenSSL advances `p` and lowers `left` as it reads. A key counts only if it was produced and
    // nothing is left over, so bytes after the structure are refused here too.
    if (OSSL_DECODER_from_data(dctx.get(), &p, &left) != 1 || pkey == nullptr || left != 0) {
        // A key may already exist when only the `left` test fails, and nothing owns it yet.
        // EVP_PKEY_free accepts null for the other cases.
        EVP_PKEY_free(pkey);
        throw error(reason::damaged, std::string("damaged ") + what + ": " + take_reasons());
    }
    return pkey_ptr(pkey);
}

// The key's raw bytes: OSSL_PKEY_PARAM_PUB_KEY or OSSL_PKEY_PARAM_PRIV_KEY.
secret_bytes raw_bytes(const EVP_PKEY *pkey, const char *param, std::size_t size) {
    // The buffer has exactly the expected size: a longer value makes the call fail, and a shorter
    // one is caught by comparing `len`. The bytes may be a secret key, so they go into memory that
    // is wiped.
    secret_bytes out(size);
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(pkey, param, out.mutable_bytes().data(), out.size(),
                                        &len) != 1 ||
        len != size) {
        openssl_failure("read the key's bytes");
    }
    return out;
}

// --- structures -----------------------------------------------------------------

// `der` parsed by `D2i` when it is one whole structure of that type, else
// null; `trailing` tells whether it was one followed by more bytes.
template <typename T, T *(*D2i)(T **, const unsigned char **, long), void (*Free)(T *)>
openssl_ptr<T, Free> parse(std::span<const std::uint8_t> der, bool &trailing) {
    // d2i moves `p` past what it parsed, so `p` is compared with the end of the input afterwards.
    // For a 51-byte structure followed by one more byte, `p` stops at offset 51 of 52: `trailing`
    // becomes true and the result null.
    const unsigned char *p = der.data();
    // Parsing is often just a probe whose failure is an expected answer. The mark drops the errors
    // it queues, so that they do not turn up in a later message or sway decryption_failure, while
    // errors queued earlier stay.
    ERR_set_mark();
    openssl_ptr<T, Free> parsed(D2i(nullptr, &p, checked_int(der.size())));
    ERR_pop_to_mark();
    trailing = parsed != nullptr && p != der.data() + der.size();
    if (trailing) {
        parsed.reset();
    }
    return parsed;
}

pki_ptr parse_pki(std::span<const std::uint8_t> der, bool &trailing) {
    return parse<PKCS8_PRIV_KEY_INFO, d2i_PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>(der,
                                                                                       trailing);
}

epki_ptr parse_epki(std::span<const std::uint8_t> der, bool &trailing) {
    return parse<X509_SIG, d2i_X509_SIG, X509_SIG_free>(der, trailing);
}

// A SubjectPublicKeyInfo, made in this library's context so that OpenSSL's
// look at the key inside stays there too.
spki_ptr parse_spki(std::span<const std::uint8_t> der, bool &trailing) {
    // Made beforehand because plain d2i would create an object tied to OpenSSL's default context.
    // Otherwise this follows parse, with the same meaning of null and `trailing`.
    X509_PUBKEY *made = X509_PUBKEY_new_ex(context(), nullptr);
    if (made == nullptr) {
        openssl_failure("make a SubjectPublicKeyInfo");
    }
    ERR_set_mark();
    const unsigned char *p = der.data();
    // On failure d2i frees the object and sets `made` to null.
    d2i_X509_PUBKEY(&made, &p, checked_int(der.size()));
    ERR_pop_to_mark();
    // Ownership starts only after d2i, which may have freed the object and cleared `made`.
    // Wrapping it earlier would free it twice.
    spki_ptr spki(made);
    trailing = spki != nullptr && p != der.data() + der.size();
    if (trailing) {
        spki.reset();
    }
    return spki;
}

// Used to name a wrong kind of input, so it asks nothing about the algorithm and does not check
// the key inside. A structure followed by more bytes does not count, since the parsers return null
// for it.
bool is_secret_structure(std::span<const std::uint8_t> der) {
    bool trailing = false;
    return parse_pki(der, trailing) != nullptr || parse_epki(der, trailing) != nullptr;
}

// The counterpart of is_secret_structure, also true for a public key of another algorithm.
bool is_public_structure(std::span<const std::uint8_t> der) {
    bool trailing = false;
    return parse_spki(der, trailing) != nullptr;
}

// The error for DER that is not the `structure` asked for, saying what it is
// instead where that can be told.
error not_der(const char *structure, std::span<const std::uint8_t> der, bool trailing,
              kind wanted) {
    const std::string message = std::string("not a DER ") + structure;
    // Tested first because the parser has then already recognised the structure asked for, and the
    // extra bytes are the whole problem. The later tests look for something else entirely.
    if (trailing) {
        return error(reason::not_this_form, message + ": bytes follow the structure");
    }
    if (looks_like_pem(der)) {
        return error(reason::not_this_form, message + " (the data is PEM text: read it as PEM)");
    }
    // The other kind is tried only when it differs from the one wanted, and `found` is set so that
    // a caller can switch readers without reading the message.
    if (wanted == kind::public_key && is_secret_structure(der)) {
        return error(reason::wrong_kind, "a secret key, not a public key", kind::secret_key);
    }
    if (wanted == kind::secret_key && is_public_structure(der)) {
        return error(reason::wrong_kind, "a public key, not a secret key", kind::public_key);
    }
    return error(reason::not_this_form, message);
}

// "ED25519", or the dotted form for an identifier OpenSSL has no name for.
std::string algorithm_name(const ASN1_OBJECT *oid) {
    std::array<char, 128> text{};
    // The final 0 asks for OpenSSL's name where it has one and the dotted numbers otherwise. A
    // text longer than the buffer is cut short but still ends in a null byte, so it can be
    // returned as a string.
    if (oid == nullptr || OBJ_obj2txt(text.data(), static_cast<int>(text.size()), oid, 0) <= 0) {
        return "an unreadable object identifier";
    }
    return text.data();
}

void check_algorithm(const ASN1_OBJECT *oid) {
    // OBJ_cmp gives 0 for equal identifiers. This runs before decode, so that a sound key of
    // another algorithm is reported as such and not as damage.
    if (oid == nullptr || OBJ_cmp(oid, kelvaris_oid()) != 0) {
        throw error(reason::other_algorithm,
                    "not a KELVARIS key: it is a key of another algorithm (" +
                        algorithm_name(oid) + ")");
    }
}

// --- checks -----------------------------------------------------------------------

// A secret key's own check: its last 32 bytes are the public key that its
// first 48 make.
bool consistent(const secret_key &sk) {
    // Generates the key pair again from the seed and compares all 64 bytes, so each secret key
    // read costs one key generation. A changed byte in the seed makes another public key, and a
    // changed byte in the last 32 no longer matches.
    return keypair_from_seed(sk.bytes().first<seed_size>()).secret_key == sk;
}

const char *const INCONSISTENT_RAW =
    "not a KELVARIS secret key file: its last 32 bytes are not the public key of its first 48 "
    "(the file is damaged or of another kind)";

// --- reading ------------------------------------------------------------------------

public_key public_from_spki(const X509_PUBKEY *spki, std::span<const std::uint8_t> der) {
    // `oid` is borrowed from `spki` and must not be freed. `der` has to be the encoding of that
    // same `spki`: the parsed form supplies the algorithm, while the provider decodes the bytes.
    ASN1_OBJECT *oid = nullptr;
    if (X509_PUBKEY_get0_param(&oid, nullptr, nullptr, nullptr, spki) != 1) {
        openssl_failure("read the SubjectPublicKeyInfo");
    }
    check_algorithm(oid);
    const pkey_ptr pkey = decode(der, SPKI, EVP_PKEY_PUBLIC_KEY, "public key");
    // The temporary secret_bytes lives until the end of this statement, long enough for the
    // public_key to be built from its span.
    return public_key(raw_bytes(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, public_key_size).bytes());
}

secret_key secret_from_pki(const PKCS8_PRIV_KEY_INFO *pki, std::span<const std::uint8_t> der) {
    // As in public_from_spki, `pki` and `der` must describe the same key. Plain and decrypted keys
    // both pass through here, so each gets the algorithm check and the consistency check.
    const ASN1_OBJECT *oid = nullptr;
    if (PKCS8_pkey_get0(&oid, nullptr, nullptr, nullptr, pki) != 1) {
        openssl_failure("read the PrivateKeyInfo");
    }
    check_algorithm(oid);
    const pkey_ptr pkey = decode(der, PKI, EVP_PKEY_KEYPAIR, "secret key");
    secret_key sk(raw_bytes(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, secret_key_size).bytes());
    // The decoder accepting the structure does not settle this: the two parts of the key could
    // still disagree.
    if (!consistent(sk)) {
        throw error(reason::damaged,
                    "damaged secret key: its last 32 bytes are not the public key of its first 48");
    }
    return sk;
}

// Why OpenSSL's PKCS#8 code could not decrypt a key, from the errors it
// queued:
//  - a wrong passphrase shows as bad padding, or (one time in a few hundred)
//    as padding that passes over bytes that are then not a PrivateKeyInfo;
//    damage to the encrypted bytes shows the same;
//  - encryption parameters that cannot be read are damage;
//  - an algorithm OpenSSL lacks (or an identifier damaged into one), scrypt
//    parameters it refuses or that ask more memory than it allows, are
//    reported with OpenSSL's reasons.
error decryption_failure() {
    // The message text and the codes come from one call, so both describe the same queue. The
    // flags then gather what appears anywhere in it, whatever the order of the errors.
    std::vector<unsigned long> codes;
    const std::string reasons = take_reasons(&codes);
    bool bad_decrypt = false;
    bool unreadable = false;
    bool unsupported = false;
    for (const unsigned long e : codes) {
        const int lib = ERR_GET_LIB(e);
        const int why = ERR_GET_REASON(e);
        // Any error from the PKCS12 library counts, as that code does the decrypting and then
        // parses the result. This covers the case where the padding passes by chance.
        bad_decrypt |= (lib == ERR_LIB_EVP && why == EVP_R_BAD_DECRYPT) || lib == ERR_LIB_PKCS12;
        unreadable |= lib == ERR_LIB_ASN1 || (lib == ERR_LIB_EVP && why == EVP_R_DECODE_ERROR);
        // ERR_R_UNSUPPORTED is a reason shared by all OpenSSL libraries, so it is matched without
        // looking at the library.
        unsupported |= (lib == ERR_LIB_EVP && (why == EVP_R_UNKNOWN_PBE_ALGORITHM ||
                                               why == EVP_R_UNSUPPORTED_CIPHER ||
                                               why == EVP_R_UNSUPPORTED_KEY_DERIVATION_FUNCTION ||
                                               why == EVP_R_UNSUPPORTED_PRF)) ||
                       why == ERR_R_UNSUPPORTED;
    }
    // Several flags can be set at once, so the order matters. A wrong passphrase whose padding
    // happens to pass gives bytes that fail to parse, which queues ASN.1 errors too; testing
    // `unreadable` first would call that damaged parameters.
    if (bad_decrypt) {
        return error(reason::wrong_passphrase, "wrong passphrase or damaged key");
    }
    if (unsupported) {
        return error(reason::cannot_decrypt,
                     "cannot decrypt the key: it is encrypted in a way OpenSSL does not "
                     "support, or damaged (" + reasons + ")");
    }
    if (unreadable) {
        return error(reason::damaged,
                     "damaged secret key: its encryption parameters cannot be read");
    }
    return error(reason::cannot_decrypt, "cannot decrypt the key: " + reasons);
}

// An EncryptedPrivateKeyInfo decrypted by OpenSSL's PKCS#8 code, whatever
// its PBES2 settings (scrypt or PBKDF2, any cipher OpenSSL has), then read
// as a PrivateKeyInfo.
secret_key secret_from_epki(const X509_SIG *epki, const passphrase &pass) {
    // Checked before decryption, so a missing passphrase is told apart from a wrong one. An empty
    // passphrase that was given counts as present and is tried.
    if (!pass.present()) {
        throw error(reason::passphrase_needed, "an encrypted key: a passphrase is needed");
    }
    // The one call to get() on this path, which keeps the promise that a passphrase function runs
    // at most once. Whatever it throws passes through unchanged.
    const secret_bytes secret = pass.get();
    static const char empty[] = "";
    // An empty vector may have a null data pointer. Pointing at an empty string instead gives
    // OpenSSL a real pointer with length 0.
    const char *chars = secret.empty() ? empty : reinterpret_cast<const char *>(secret.bytes().data());
    const pki_ptr pki(PKCS8_decrypt_ex(epki, chars, checked_int(secret.size()), context(), nullptr));
    if (pki == nullptr) {
        throw decryption_failure();
    }
    // Decryption yields a parsed structure, but the provider's decoder wants DER, so the key is
    // encoded again. With `der` null, OpenSSL allocates the buffer.
    unsigned char *der = nullptr;
    const int der_len = i2d_PKCS8_PRIV_KEY_INFO(pki.get(), &der);
    if (der_len <= 0) {
        openssl_failure("encode the decrypted key");
    }
    // Takes over the allocated plaintext and must stay alive until secret_from_pki has decoded it.
    const openssl_bytes plain(der, static_cast<std::size_t>(der_len));
    return secret_from_pki(pki.get(), plain.bytes());
}

// The caller has already matched the label. With PEM the label states the kind, so content that
// does not parse, or has bytes after it, is damage and not another form; `trailing` is therefore
// not reported separately.
public_key public_from_block(const pem_block &block) {
    bool trailing = false;
    const spki_ptr spki = parse_spki(block.der(), trailing);
    if (spki == nullptr) {
        throw error(reason::damaged,
                    "damaged public key: its PEM block does not hold a SubjectPublicKeyInfo");
    }
    return public_from_spki(spki.get(), block.der());
}

secret_key secret_from_block(const pem_block &block, const passphrase &pass) {
    bool trailing = false;
    // Any label other than the encrypted one is read as a plain PrivateKeyInfo, so callers must
    // first check it with is_secret_label. `pass` is ignored for a plain key.
    if (block.label() == ENCRYPTED_LABEL) {
        const epki_ptr epki = parse_epki(block.der(), trailing);
        if (epki == nullptr) {
            throw error(reason::damaged, "damaged secret key: its PEM block does not hold a "
                                         "PKCS#8 EncryptedPrivateKeyInfo");
        }
        return secret_from_epki(epki.get(), pass);
    }
    const pki_ptr pki = parse_pki(block.der(), trailing);
    if (pki == nullptr) {
        throw error(reason::damaged,
                    "damaged secret key: its PEM block does not hold a PKCS#8 PrivateKeyInfo");
    }
    return secret_from_pki(pki.get(), block.der());
}

bool is_secret_label(std::string_view label) {
    return label == PRIVATE_LABEL || label == ENCRYPTED_LABEL;
}

// --- writing --------------------------------------------------------------------------

// The EncryptedPrivateKeyInfo DER of the key under `secret`.
secret_bytes encrypted_der(const secret_key &sk, std::span<const std::uint8_t> secret) {
    // Refused before the key is encoded at all. Here `secret` is the passphrase, not the key.
    if (secret.empty()) {
        throw kelvaris::error("an empty passphrase cannot protect a key: give one, or write the "
                              "key without encryption");
    }
    // The provider writes the plain key as DER and OpenSSL's PKCS#8 code encrypts a parsed
    // structure, so the key is encoded and parsed back in between.
    const openssl_bytes der = secret_der(sk);
    bool trailing = false;
    const pki_ptr pki = parse_pki(der.bytes(), trailing);
    if (pki == nullptr) {
        openssl_failure("read back the PrivateKeyInfo");
    }
    OSSL_LIB_CTX *ctx = context();
    const cipher_ptr cipher(EVP_CIPHER_fetch(ctx, "AES-256-CBC", nullptr));
    if (cipher == nullptr) {
        openssl_failure("find AES-256-CBC");
    }
    // Salt and IV from this library's context (PKCS5_pbe2_set_scrypt would
    // take them from OpenSSL's default one).
    std::array<unsigned char, 16> salt{};
    // Sized for the longest IV OpenSSL allows; AES-256-CBC uses 16 bytes. The length is checked
    // before drawing, so the random bytes cannot overrun the array.
    std::array<unsigned char, EVP_MAX_IV_LENGTH> iv{};
    const int iv_len = EVP_CIPHER_get_iv_length(cipher.get());
    if (iv_len <= 0 || iv_len > EVP_MAX_IV_LENGTH ||
        RAND_bytes_ex(ctx, salt.data(), salt.size(), 0) != 1 ||
        RAND_bytes_ex(ctx, iv.data(), static_cast<std::size_t>(iv_len), 0) != 1) {
        openssl_failure("draw random bytes for the salt and IV");
    }
    algor_ptr pbe(PKCS5_pbe2_set_scrypt(cipher.get(), salt.data(), static_cast<int>(salt.size()),
                                        iv.data(), scrypt_n, scrypt_r, scrypt_p));
    if (pbe == nullptr) {
        openssl_failure("set up scrypt and AES-256-CBC");
    }
    // Derives the key from the passphrase with scrypt and encrypts `pki`, so this is the slow
    // step. The passphrase goes in with an explicit length and needs no terminating null byte.
    const epki_ptr epki(PKCS8_set0_pbe_ex(reinterpret_cast<const char *>(secret.data()),
                                          checked_int(secret.size()), pki.get(), pbe.get(), ctx,
                                          nullptr));
    if (epki == nullptr) {
        openssl_failure("encrypt the key");
    }
    // Must come after the null check: OpenSSL takes the settings over only on success. Releasing
    // them earlier would leak them on failure, and not releasing them would free them twice.
    pbe.release();  // owned by the X509_SIG now
    unsigned char *out = nullptr;
    const int out_len = i2d_X509_SIG(epki.get(), &out);
    if (out_len <= 0) {
        openssl_failure("encode the EncryptedPrivateKeyInfo");
    }
    const openssl_bytes owned(out, static_cast<std::size_t>(out_len));
    return secret_bytes(owned.bytes());
}

std::string base64_unpadded(std::span<const std::uint8_t> bytes) {
    // Four characters for each started group of three bytes, plus one for the null byte
    // EVP_EncodeBlock appends. For a 32-byte key id that is 4 * 11 + 1 = 45.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes.data(),
                                  checked_int(bytes.size()));
    // `n` leaves out the null byte. A key id gives 44 characters, the last of them one '=', so 43
    // remain after the loop; empty input gives an empty string.
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    return out;
}

}  // namespace

// --- public keys ------------------------------------------------------------------------

std::string to_pem(const public_key &pk) {
    const error_scope errors;
    // write_pem returns secret_bytes whatever the key, so the public text is copied into an
    // ordinary string.
    const secret_bytes pem = write_pem(PUBLIC_LABEL, public_der(pk).bytes(), false);
    return std::string(pem.view());
}

std::vector<std::uint8_t> to_der(const public_key &pk) {
    const error_scope errors;
    const openssl_bytes der = public_der(pk);
    return {der.bytes().begin(), der.bytes().end()};
}

public_key public_key_from_pem(std::span<const std::uint8_t> pem) {
    const error_scope errors;
    const pem_block block(pem, "public key", PUBLIC_LABEL);
    // A valid PEM block with another label is still refused here, before its content is parsed.
    if (block.label() != PUBLIC_LABEL) {
        throw wrong_label("public key", block.label());
    }
    return public_from_block(block);
}

public_key public_key_from_der(std::span<const std::uint8_t> der) {
    const error_scope errors;
    bool trailing = false;
    const spki_ptr spki = parse_spki(der, trailing);
    if (spki == nullptr) {
        throw not_der("SubjectPublicKeyInfo (public key)", der, trailing, kind::public_key);
    }
    return public_from_spki(spki.get(), der);
}

public_key public_key_from_raw(std::span<const std::uint8_t> raw) {
    // The size is the one thing tested here: raw bytes carry no algorithm or checksum, so a wrong
    // file of 32 bytes cannot be told from a key.
    if (raw.size() != public_key_size) {
        throw error(reason::not_this_form, "a raw public key has " +
                                               std::to_string(public_key_size) +
                                               " bytes, this one has " + plural_bytes(raw.size()));
    }
    return public_key(raw);
}

key_id_bytes key_id(const public_key &pk) {
    const error_scope errors;
    const openssl_bytes der = public_der(pk);
    // Fetched from this library's context, as everything else here is, so the system's OpenSSL
    // settings cannot change which implementation is used.
    const md_ptr sha256(EVP_MD_fetch(context(), "SHA2-256", nullptr));
    key_id_bytes digest{};
    unsigned int digest_len = 0;
    // The length check guarantees that all 32 bytes of the id were written before it is returned.
    if (sha256 == nullptr ||
        EVP_Digest(der.bytes().data(), der.bytes().size(), digest.data(), &digest_len,
                   sha256.get(), nullptr) != 1 ||
        digest_len != digest.size()) {
        openssl_failure("compute SHA-256");
    }
    return digest;
}

std::string fingerprint(std::span<const std::uint8_t, key_id_size> id) {
    // The prefix and the 43 base64 characters make 50 characters for each key.
    return "SHA256:" + base64_unpadded(id);
}

std::string fingerprint(const public_key &pk) { return fingerprint(key_id(pk)); }

// --- secret keys ------------------------------------------------------------------------

secret_bytes to_pem(const secret_key &sk) {
    const error_scope errors;
    return write_pem(PRIVATE_LABEL, secret_der(sk).bytes(), true);
}

secret_bytes to_pem(const secret_key &sk, std::span<const std::uint8_t> passphrase) {
    const error_scope errors;
    // Salt and IV are drawn anew on each call, so writing the same key under the same passphrase
    // twice gives different text.
    return write_pem(ENCRYPTED_LABEL, encrypted_der(sk, passphrase).bytes(), true);
}

secret_bytes to_der(const secret_key &sk) {
    const error_scope errors;
    return secret_bytes(secret_der(sk).bytes());
}

secret_bytes to_der(const secret_key &sk, std::span<const std::uint8_t> passphrase) {
    const error_scope errors;
    return encrypted_der(sk, passphrase);
}

secret_key secret_key_from_pem(std::span<const std::uint8_t> pem, const passphrase &pass) {
    const error_scope errors;
    const pem_block block(pem, "secret key", PRIVATE_LABEL);
    if (!is_secret_label(block.label())) {
        throw wrong_label("secret key", block.label());
    }
    return secret_from_block(block, pass);
}

secret_key secret_key_from_der(std::span<const std::uint8_t> der, const passphrase &pass) {
    const error_scope errors;
    // An EncryptedPrivateKeyInfo (algorithm, octets) and a PrivateKeyInfo
    // (version, algorithm, octets) cannot be mistaken for each other.
    bool epki_trailing = false;
    // Tried first; when it fails, nothing but `epki_trailing` is kept, and the input is parsed
    // again as a plain key.
    const epki_ptr epki = parse_epki(der, epki_trailing);
    if (epki != nullptr) {
        return secret_from_epki(epki.get(), pass);
    }
    // An encrypted structure with extra bytes stops here, so that the message names the structure
    // actually found.
    if (epki_trailing) {
        throw not_der("PKCS#8 EncryptedPrivateKeyInfo", der, true, kind::secret_key);
    }
    bool trailing = false;
    const pki_ptr pki = parse_pki(der, trailing);
    if (pki == nullptr) {
        // Also reached by a public key in DER, which not_der recognises and reports as the wrong
        // kind.
        throw not_der("PKCS#8 private key", der, trailing, kind::secret_key);
    }
    return secret_from_pki(pki.get(), der);
}

secret_key secret_key_from_raw(std::span<const std::uint8_t> raw) {
    if (raw.size() != secret_key_size) {
        throw error(reason::not_this_form, "a raw secret key has " +
                                               std::to_string(secret_key_size) +
                                               " bytes, this one has " + plural_bytes(raw.size()));
    }
    secret_key sk(raw);
    // Raw bytes have no label or algorithm to check, so this is what tells a secret key from any
    // other 64-byte file.
    if (!consistent(sk)) {
        throw error(reason::damaged, INCONSISTENT_RAW);
    }
    return sk;
}

// --- files in any of their forms ----------------------------------------------------------

public_key read_public_key(std::span<const std::uint8_t> file) {
    // The size is tested before looking for PEM. The two cannot clash for a real key: 51 bytes of
    // DER alone take 68 base64 characters, more than the 32 bytes of the raw form. A DER file is
    // not accepted here.
    if (file.size() == public_key_size) {
        return public_key(file);
    }
    if (!looks_like_pem(file)) {
        throw neither_pem_nor_raw("public key", public_key_size, file.size());
    }
    return public_key_from_pem(file);
}

secret_key read_secret_key(std::span<const std::uint8_t> file, const passphrase &pass) {
    // As in read_public_key, size decides first: 87 bytes of DER make 116 base64 characters, so a
    // PEM key is never 64 bytes long. `pass` plays no part for a raw key.
    if (file.size() == secret_key_size) {
        return secret_key_from_raw(file);
    }
    if (!looks_like_pem(file)) {
        throw neither_pem_nor_raw("secret key", secret_key_size, file.size());
    }
    return secret_key_from_pem(file, pass);
}

// Tells the two raw forms apart by size alone, 32 or 64 bytes, and the PEM forms by label. The
// block is taken apart once here, and its label then chooses the path.
public_key read_key(std::span<const std::uint8_t> file, const passphrase &pass) {
    if (file.size() == public_key_size) {
        return public_key(file);
    }
    if (file.size() == secret_key_size) {
        return secret_key_from_raw(file).public_key();
    }
    if (!looks_like_pem(file)) {
        throw neither_pem_nor_raw_key(file.size());
    }
    const error_scope errors;
    const pem_block block(file, "key", PUBLIC_LABEL);
    if (block.label() == PUBLIC_LABEL) {
        return public_from_block(block);
    }
    if (is_secret_label(block.label())) {
        // The secret key is read in full, with its consistency check, before its public half is
        // returned. An encrypted file needs the passphrase even for this, because the public key
        // lies inside the encrypted part.
        return secret_from_block(block, pass).public_key();
    }
    throw wrong_label("key", block.label());
}

}  // namespace kelvaris::files
