/*
 * Converts keys and signatures between the library's fixed-size objects and their file forms: raw
 * bytes or PEM text on input, PEM text on output. A parser looks at the exact raw size first, then
 * for PEM text, then at the block's label, and only then at the bytes inside; a key in PEM passes
 * through an OpenSSL decoder into an EVP_PKEY, from which its raw bytes are taken. An encoder goes
 * the other way, from raw bytes to an EVP_PKEY and through an OpenSSL encoder into a memory BIO,
 * whose contents are copied out. Key operations share one library context, built on first use.
 * Problems are thrown as failure with the tool's own wording, and the scope opened at the start of
 * each public function removes what OpenSSL queued meanwhile.
 */
#include "cli/key_codec.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <optional>

#include "cli/file_io.h"
#include "provider/provider.h"

namespace kelvaris::cli {

// Only ever shrinks: a size equal to or above the current one changes nothing. The tail is wiped
// while it still belongs to the buffer, because shrinking alone need not clear the memory. With 64
// bytes held, truncate(10) wipes 54 and keeps 10.
void secret_bytes::truncate(std::size_t size) {
    if (size < bytes_.size()) {
        kelvaris::detail::wipe(bytes_.data() + size, bytes_.size() - size);
        bytes_.resize(size);
    }
}

namespace {

// --- OpenSSL objects --------------------------------------------------------

template <typename T, void (*Free)(T *)>
struct openssl_free {
    // The free function is a template argument, so the deleter has no state of its own, and
    // unique_ptr calls it only for a non-null pointer.
    void operator()(T *p) const { Free(p); }
};
template <typename T, void (*Free)(T *)>
using openssl_ptr = std::unique_ptr<T, openssl_free<T, Free>>;

// BIO_free returns an int, which does not match the void function that openssl_free takes, so this
// wrapper drops the result.
void free_bio(BIO *b) { BIO_free(b); }
void free_asn1_object(ASN1_OBJECT *o) { ASN1_OBJECT_free(o); }
using bio_ptr = openssl_ptr<BIO, free_bio>;
using pkey_ptr = openssl_ptr<EVP_PKEY, EVP_PKEY_free>;
using pkey_ctx_ptr = openssl_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using encoder_ptr = openssl_ptr<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
using decoder_ptr = openssl_ptr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using cipher_ptr = openssl_ptr<EVP_CIPHER, EVP_CIPHER_free>;
using md_ptr = openssl_ptr<EVP_MD, EVP_MD_free>;
using algor_ptr = openssl_ptr<X509_ALGOR, X509_ALGOR_free>;
using x509_sig_ptr = openssl_ptr<X509_SIG, X509_SIG_free>;
using p8_ptr = openssl_ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using object_ptr = openssl_ptr<ASN1_OBJECT, free_asn1_object>;

// The library context of the tool: the KELVARIS provider, registered in
// process, and OpenSSL's default provider (PEM, the PKCS#8 decryption, AES,
// scrypt, SHA-256, random bytes). It reads no configuration file, so the
// system's OpenSSL settings play no part.
class openssl_context {
public:
    // The function-local static is built once, on the first call, even when threads race for it.
    // If its constructor throws, nothing is kept and the next call tries again.
    static OSSL_LIB_CTX *get() {
        static const openssl_context instance;
        return instance.libctx_;
    }

    // The providers live inside the context, so they are unloaded, in the reverse of their loading
    // order, before the context is freed.
    ~openssl_context() {
        if (default_ != nullptr) {
            OSSL_PROVIDER_unload(default_);
        }
        if (kelvaris_ != nullptr) {
            OSSL_PROVIDER_unload(kelvaris_);
        }
        OSSL_LIB_CTX_free(libctx_);
    }
    openssl_context(const openssl_context &) = delete;
    openssl_context &operator=(const openssl_context &) = delete;

private:
    openssl_context() {
        libctx_ = OSSL_LIB_CTX_new();
        // The order matters: the built-in provider must be registered under its name before it can
        // be loaded by that name. The default provider is loaded by hand because an explicit load
        // into a context turns off OpenSSL's automatic fallback to it.
        if (libctx_ == nullptr ||
            OSSL_PROVIDER_add_builtin(libctx_, "kelvaris", kelvaris_provider_init) != 1 ||
            (kelvaris_ = OSSL_PROVIDER_load(libctx_, "kelvaris")) == nullptr ||
            (default_ = OSSL_PROVIDER_load(libctx_, "default")) == nullptr) {
            // The newest error is turned into text in a local buffer before the queue is cleared,
            // since the message needs it afterwards.
            const unsigned long err = ERR_peek_last_error();
            std::array<char, 256> text{};
            ERR_error_string_n(err, text.data(), text.size());
            ERR_clear_error();
            throw failure(std::string("cannot set up OpenSSL's providers: ") +
                          (err != 0 ? text.data() : "unknown error"));
        }
    }

    OSSL_LIB_CTX *libctx_ = nullptr;
    OSSL_PROVIDER *kelvaris_ = nullptr;
    OSSL_PROVIDER *default_ = nullptr;
};

// Leaves OpenSSL's error queue as it was found: failures are reported by
// the tool's own messages, and the next operation starts clean.
class error_scope {
public:
    // Scopes may nest, as when a parser builds a pem_block: each one removes only the errors added
    // since its own mark. An empty queue has no entry to mark, and popping then removes
    // everything, which is again the state at the start.
    error_scope() { ERR_set_mark(); }
    ~error_scope() { ERR_pop_to_mark(); }
    error_scope(const error_scope &) = delete;
    error_scope &operator=(const error_scope &) = delete;
};

// `what` is a verb phrase that completes the sentence: "take the key" gives "OpenSSL could not
// take the key". Files that are wrong in themselves get messages that name the file instead.
failure internal_failure(const std::string &what) {
    return failure("OpenSSL could not " + what);
}

// One name serves three lookups: the key manager in make_pkey, the decoder's key type in
// decode_der and the registered object in is_kelvaris. It has to agree with what the provider
// registers.
constexpr const char *ALGORITHM = "KELVARIS";
constexpr const char *SIGNATURE_LABEL = "KELVARIS SIGNATURE";

// A memory BIO in OpenSSL's secure heap (wiped when freed) for secrets, or an
// ordinary one.
bio_ptr memory_bio(bool secret) {
    bio_ptr bio(BIO_new(secret ? BIO_s_secmem() : BIO_s_mem()));
    if (bio == nullptr) {
        throw internal_failure("make a memory buffer");
    }
    return bio;
}

// Returns a view of the BIO's own buffer, not a copy. It is valid only while the BIO lives and is
// not written to, so callers copy the bytes out before their BIO goes out of scope.
std::span<const std::uint8_t> contents(BIO *bio) {
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    if (len < 0) {
        throw internal_failure("read a memory buffer");
    }
    return {reinterpret_cast<const std::uint8_t *>(data), static_cast<std::size_t>(len)};
}

// A read-only BIO over bytes held elsewhere.
bio_ptr reader(std::span<const std::uint8_t> bytes) {
    // The BIO refers to the caller's bytes without copying them, so they must outlive it.
    bio_ptr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (bio == nullptr) {
        throw internal_failure("read from memory");
    }
    return bio;
}

// --- keys as EVP_PKEY -------------------------------------------------------

pkey_ptr make_pkey(std::span<const std::uint8_t> bytes, bool secret) {
    // Builds the key from a single parameter, the private or the public bytes, with the selection
    // to match. The name is looked up in the tool's own context, since OpenSSL's global one is not
    // where the KELVARIS provider was registered.
    pkey_ctx_ptr pctx(EVP_PKEY_CTX_new_from_name(openssl_context::get(), ALGORITHM, nullptr));
    if (pctx == nullptr || EVP_PKEY_fromdata_init(pctx.get()) != 1) {
        throw internal_failure("find the KELVARIS key manager");
    }
    // The parameter array points at the caller's bytes, which therefore have to stay in place
    // until EVP_PKEY_fromdata returns. The casts are there because OpenSSL's parameter functions
    // take non-const pointers.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(secret ? OSSL_PKEY_PARAM_PRIV_KEY
                                                 : OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<std::uint8_t *>(bytes.data()), bytes.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY *pkey = nullptr;
    if (EVP_PKEY_fromdata(pctx.get(), &pkey, secret ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          const_cast<OSSL_PARAM *>(params)) != 1) {
        throw internal_failure("take the key");
    }
    return pkey_ptr(pkey);
}

// Writes the key as `structure` ("SubjectPublicKeyInfo", "PrivateKeyInfo")
// in `type` ("DER", "PEM") to `out`.
void encode_pkey(EVP_PKEY *pkey, int selection, const char *type, const char *structure, BIO *out) {
    encoder_ptr ectx(OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, type, structure, nullptr));
    // OpenSSL returns a context even when no encoder fits the key, type and structure, so the
    // number of encoders is tested as well as the pointer.
    if (ectx == nullptr || OSSL_ENCODER_CTX_get_num_encoders(ectx.get()) == 0 ||
        OSSL_ENCODER_to_bio(ectx.get(), out) != 1) {
        throw internal_failure(std::string("encode the key as ") + structure);
    }
}

// The key's raw bytes: OSSL_PKEY_PARAM_PUB_KEY or OSSL_PKEY_PARAM_PRIV_KEY.
secret_bytes raw_bytes(const EVP_PKEY *pkey, const char *param, std::size_t size) {
    secret_bytes out(size);
    std::size_t len = 0;
    // The buffer has exactly the expected size. A longer value makes the call fail; a shorter one
    // succeeds and is caught by the length comparison, as the rest of the buffer would otherwise
    // pass for key bytes.
    if (EVP_PKEY_get_octet_string_param(pkey, param, out.mutable_bytes().data(), out.size(),
                                        &len) != 1 ||
        len != size) {
        throw internal_failure("read the key's bytes");
    }
    return out;
}

// Decodes DER of `structure` into a KELVARIS key, or null.
pkey_ptr decode_der(std::span<const std::uint8_t> der, const char *structure, int selection) {
    EVP_PKEY *pkey = nullptr;
    decoder_ptr dctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, ALGORITHM, selection,
                                                   openssl_context::get(), nullptr));
    if (dctx == nullptr) {
        throw internal_failure("find a decoder for KELVARIS keys");
    }
    const unsigned char *p = der.data();
    std::size_t left = der.size();
    // The decoder moves `p` forward and lowers `left` by what it used, so a remainder means extra
    // bytes after the structure, and these are refused too. In that case a key may already have
    // been made, hence the free, which accepts null. Null is returned for bad input, while a
    // missing decoder throws, so callers can word the first case themselves.
    if (OSSL_DECODER_from_data(dctx.get(), &p, &left) != 1 || left != 0) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return pkey_ptr(pkey);
}

// The algorithm named by the AlgorithmIdentifier of a SubjectPublicKeyInfo
// (its first element) or a PrivateKeyInfo (its second), as OpenSSL names
// it; nullopt when the DER does not have that shape.
std::optional<std::string> algorithm_of(std::span<const std::uint8_t> der, bool private_key) {
    const unsigned char *p = der.data();
    long len = 0;
    int tag = 0;
    int cls = 0;
    const int r = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size()));
    // Bit 0x80 of the result marks a header that cannot be read, including a length that runs past
    // the bytes given. That keeps `end`, computed below, inside `der`.
    if ((r & 0x80) != 0 || tag != V_ASN1_SEQUENCE || (r & V_ASN1_CONSTRUCTED) == 0) {
        return std::nullopt;
    }
    const unsigned char *end = p + len;
    if (private_key) {
        const int v = ASN1_get_object(&p, &len, &tag, &cls, end - p);
        if ((v & 0x80) != 0 || tag != V_ASN1_INTEGER) {
            return std::nullopt;
        }
        // After the header is read, `p` stands on the version's content, and adding its length
        // steps over it to the AlgorithmIdentifier. For a version encoded as 02 01 00, `p` is at
        // the 00 and `len` is 1. The version's value is not looked at.
        p += len;
    }
    const algor_ptr alg(d2i_X509_ALGOR(nullptr, &p, end - p));
    if (alg == nullptr) {
        return std::nullopt;
    }
    const ASN1_OBJECT *oid = nullptr;
    // The object belongs to `alg`, so it is turned into text here, before `alg` is freed. OpenSSL
    // writes the registered name if it knows the OID and the dotted number if not.
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg.get());
    std::array<char, 128> name{};
    if (oid == nullptr || OBJ_obj2txt(name.data(), name.size(), oid, 0) <= 0) {
        return std::nullopt;
    }
    return std::string(name.data());
}

// Whether `name`, from algorithm_of, is this algorithm.
bool is_kelvaris(const std::string &name) {
    if (name == ALGORITHM) {
        return true;
    }
    // The provider registers the OID under its name; compare numerically in
    // case OpenSSL printed the number.
    const object_ptr ours(OBJ_txt2obj(ALGORITHM, 0));
    // The flag 1 accepts dotted numbers only, so a name such as "rsaEncryption" yields null and
    // the answer is false. `ours` is looked up by name and is null when that name is not
    // registered, which also gives false.
    const object_ptr theirs(OBJ_txt2obj(name.c_str(), 1));
    return ours != nullptr && theirs != nullptr && OBJ_cmp(ours.get(), theirs.get()) == 0;
}

// --- text -------------------------------------------------------------------

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// Whether the file is PEM text: a "-----BEGIN " line anywhere in it.
bool looks_like_pem(std::span<const std::uint8_t> file) {
    const std::string_view text = as_text(file);
    const std::string_view begin = "-----BEGIN ";
    // A marker counts only at the start of the file or right after a newline. One in the middle of
    // a line is passed over and the search resumes one character later, so text before the block
    // does no harm. Only the BEGIN marker is tested here; whether the block is whole is for
    // pem_block to find out.
    for (std::size_t at = text.find(begin); at != std::string_view::npos;
         at = text.find(begin, at + 1)) {
        if (at == 0 || text[at - 1] == '\n') {
            return true;
        }
    }
    return false;
}

// The first PEM block of a file: its label and its bytes, in OpenSSL's
// secure heap (wiped when freed).
class pem_block {
public:
    // Throws failure (named `shown`, as not a `kind` file) when the text is
    // not a whole PEM block.
    pem_block(std::span<const std::uint8_t> file, const std::string &shown,
              const std::string &kind) {
        const error_scope errors;
        const bio_ptr in = reader(file);
        char *header = nullptr;
        long len = 0;
        // PEM_FLAG_SECURE is why everything this call returns must go back through the
        // OPENSSL_secure_ functions. When the call fails it leaves the pointers null, so there is
        // nothing to release before the throw. The label is not judged here; that is left to the
        // parsers, which know what they want.
        if (PEM_read_bio_ex(in.get(), &name_, &header, &data_, &len,
                            PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) != 1) {
            throw failure(shown + ": not a KELVARIS " + kind +
                          " file: its PEM text is damaged (no END line, or not base64)");
        }
        size_ = static_cast<std::size_t>(len);
        // Tested before the header is freed on the next line. A block without headers gives an
        // empty string, not null. Headers occur in the traditional encrypted key format, whose
        // body is ciphertext and not a readable structure.
        const bool has_header = header != nullptr && header[0] != '\0';
        OPENSSL_secure_free(header);
        if (has_header) {
            release();  // the destructor does not run for a constructor that throws
            throw failure(shown + ": not a KELVARIS " + kind +
                          " file: its PEM block has headers (an old-style encrypted key?)");
        }
    }
    ~pem_block() { release(); }
    pem_block(const pem_block &) = delete;
    pem_block &operator=(const pem_block &) = delete;

    std::string_view label() const { return name_ != nullptr ? name_ : ""; }
    // The decoded body, valid as long as this object. For a signature block it is the raw
    // signature, with no DER around it.
    std::span<const std::uint8_t> der() const { return {data_, size_}; }

private:
    // The size is needed to wipe the data, so it is reset only afterwards. Clearing the fields
    // makes a second call harmless.
    void release() {
        OPENSSL_secure_free(name_);
        OPENSSL_secure_clear_free(data_, size_);
        name_ = nullptr;
        data_ = nullptr;
        size_ = 0;
    }

    char *name_ = nullptr;
    unsigned char *data_ = nullptr;
    std::size_t size_ = 0;
};

// What a file of `size` bytes that is not PEM text looks like.
std::string size_hint(std::size_t size) {
    // Helps when a raw file of the wrong kind is given: a raw secret key passed as a public key is
    // reported with the name of what its size suggests. The caller's own raw size does not get
    // this far, because the parsers accept it earlier.
    switch (size) {
    case 0:
        return " (the file is empty)";
    case kelvaris::public_key_size:
        return " (the size of a raw public key)";
    case kelvaris::secret_key_size:
        return " (the size of a raw secret key)";
    case kelvaris::signature_size:
        return " (the size of a raw signature)";
    default:
        return "";
    }
}

std::string plural_bytes(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// A file that is neither PEM text nor of the raw size of a `kind`.
failure not_pem_nor_raw(const std::string &shown, const std::string &kind, std::size_t raw_size,
                        std::size_t size) {
    return failure(shown + ": not a KELVARIS " + kind + " file: a " + kind +
                   " file is PEM text or " + std::to_string(raw_size) +
                   " raw bytes, this one has " + plural_bytes(size) + size_hint(size));
}

const char *const PUBLIC_LABEL = "PUBLIC KEY";
const char *const PRIVATE_LABEL = "PRIVATE KEY";
const char *const ENCRYPTED_LABEL = "ENCRYPTED PRIVATE KEY";

// A PEM label that is not the one wanted, explained.
failure wrong_label(const std::string &shown, const std::string &kind, std::string_view label) {
    // `kind` is what the caller wanted: "public key", "secret key", "signature" or plain "key".
    // The advice to run pubkey is added only when a public key was wanted, as it would not help
    // someone who needs a signature.
    if (label == PRIVATE_LABEL || label == ENCRYPTED_LABEL) {
        return failure(shown + ": a secret key, not a " + kind +
                       (kind == "public key"
                            ? "; 'kelvaris pubkey -k " + shown + "' writes its public key"
                            : std::string()));
    }
    if (label == PUBLIC_LABEL) {
        return failure(shown + ": a public key, not a " + kind);
    }
    if (label == SIGNATURE_LABEL) {
        return failure(shown + ": a signature, not a " + kind);
    }
    return failure(shown + ": not a KELVARIS " + kind + " file: its PEM block is \"" +
                   std::string(label) + "\"");
}

// A KELVARIS key that is not one: of another algorithm, or damaged.
failure undecodable(const std::string &shown, std::span<const std::uint8_t> der, bool private_key,
                    const std::string &damage) {
    // Called after decoding failed, to tell two causes apart by reading just the outer layers
    // again. An RSA key is reported as "rsaEncryption"; a key with our OID, or with an identifier
    // that cannot be read, gets the caller's `damage` text.
    const std::optional<std::string> algorithm = algorithm_of(der, private_key);
    if (algorithm && !is_kelvaris(*algorithm)) {
        return failure(shown + ": not a KELVARIS key: it is a key of another algorithm (" +
                       *algorithm + ")");
    }
    return failure(shown + ": " + damage);
}

// The secret key's own check: its last 32 bytes are the public key that its
// first 48 make.
bool consistent(const kelvaris::secret_key &sk) {
    // Rebuilds the whole secret key from its leading seed and compares the two, so this costs a
    // key generation on each load of a secret key.
    const auto seed = sk.bytes().first<kelvaris::seed_size>();
    return kelvaris::keypair_from_seed(seed).secret_key == sk;
}

kelvaris::secret_key secret_from_pki(std::span<const std::uint8_t> der, const std::string &shown,
                                     const std::string &damage) {
    // Shared by plain and decrypted keys. The caller supplies `damage`, because the same failure
    // means a damaged file in one case and possibly a wrong passphrase in the other.
    const pkey_ptr pkey = decode_der(der, "PrivateKeyInfo", EVP_PKEY_KEYPAIR);
    if (pkey == nullptr) {
        throw undecodable(shown, der, true, damage);
    }
    const secret_bytes raw =
        raw_bytes(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, kelvaris::secret_key_size);
    kelvaris::secret_key sk(raw.bytes());
    // A well-formed structure can still carry halves that do not belong together, so PEM keys go
    // through the same check as raw ones.
    if (!consistent(sk)) {
        throw failure(shown + ": " + damage);
    }
    return sk;
}

// An EncryptedPrivateKeyInfo decrypted with OpenSSL's PKCS#8 code, whatever
// its PBES2 settings (scrypt or PBKDF2, any cipher OpenSSL has), then read as
// a PrivateKeyInfo.
kelvaris::secret_key secret_from_epki(std::span<const std::uint8_t> der, const std::string &shown,
                                      const passphrase_source &passphrase) {
    const std::string wrong = "wrong passphrase or damaged key";
    const unsigned char *p = der.data();
    const x509_sig_ptr epki(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509_SIG moves `p` past what it read, so the comparison refuses bytes left over after
    // the structure.
    if (epki == nullptr || p != der.data() + der.size()) {
        throw failure(shown + ": damaged key: its encrypted PKCS#8 structure cannot be read");
    }
    // The passphrase is asked for only once the structure has been read, so a broken file does not
    // cause a pointless prompt.
    const secret_bytes pass = passphrase(shown);
    p8_ptr pki(PKCS8_decrypt_ex(epki.get(), pass.chars(), static_cast<int>(pass.size()),
                                openssl_context::get(), nullptr));
    // Decryption fails in the same way for a wrong passphrase and for altered ciphertext, so the
    // message names both. The same words go on to secret_from_pki, because a wrong passphrase can
    // by chance get past the padding check.
    if (pki == nullptr) {
        throw failure(shown + ": " + wrong);
    }
    unsigned char *plain = nullptr;
    // The decrypted structure is turned back into DER so that it takes the same path as an
    // unencrypted key. With a null pointer passed in, OpenSSL allocates the output, which this
    // function then has to free.
    const int plain_len = i2d_PKCS8_PRIV_KEY_INFO(pki.get(), &plain);
    pki.reset();
    if (plain_len <= 0) {
        throw internal_failure("re-encode the decrypted key");
    }
    // The copy is made first, then OpenSSL's buffer is wiped and freed; its ordinary heap memory
    // would otherwise keep the plain key.
    secret_bytes plain_copy({plain, static_cast<std::size_t>(plain_len)});
    OPENSSL_clear_free(plain, static_cast<std::size_t>(plain_len));
    return secret_from_pki(plain_copy.bytes(), shown, wrong);
}

kelvaris::public_key public_from_pem(const pem_block &pem, const std::string &shown) {
    const pkey_ptr pkey = decode_der(pem.der(), "SubjectPublicKeyInfo", EVP_PKEY_PUBLIC_KEY);
    if (pkey == nullptr) {
        throw undecodable(shown, pem.der(), false,
                          "damaged public key: its SubjectPublicKeyInfo does not hold a "
                          "KELVARIS public key of 32 bytes");
    }
    const secret_bytes raw =
        raw_bytes(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, kelvaris::public_key_size);
    return kelvaris::public_key(raw.bytes());
}

kelvaris::secret_key secret_from_pem(const pem_block &pem, const std::string &shown,
                                     const passphrase_source &passphrase) {
    // Callers have already limited the label to the two private ones, so anything not encrypted is
    // a plain PrivateKeyInfo, and `passphrase` is not called for it.
    if (pem.label() == ENCRYPTED_LABEL) {
        return secret_from_epki(pem.der(), shown, passphrase);
    }
    return secret_from_pki(pem.der(), shown,
                           "damaged secret key: its last 32 bytes are not the public key of its "
                           "first 48, or its PKCS#8 layout is wrong");
}

kelvaris::secret_key secret_from_raw(std::span<const std::uint8_t> file, const std::string &shown) {
    // `file` must already have the exact raw size, which both callers test. Raw bytes carry no
    // label or algorithm, so the consistency check is the only sign that they are a secret key at
    // all.
    kelvaris::secret_key sk(file);
    if (!consistent(sk)) {
        throw failure(shown +
                      ": not a KELVARIS secret key file: its last 32 bytes are not the public "
                      "key of its first 48 (the file is damaged or of another kind)");
    }
    return sk;
}

std::string base64(std::span<const std::uint8_t> bytes) {
    // Base64 gives 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
    // terminating NUL, hence the extra 1. For 32 bytes that is 4 * 11 + 1 = 45; the call returns
    // 44 and the resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

// --- encoders ---------------------------------------------------------------

std::vector<std::uint8_t> public_key_pem(const kelvaris::public_key &pk) {
    // Declared first so that it is destroyed last, after the OpenSSL objects below it, and also
    // when an exception leaves the function. The other public functions do the same.
    const error_scope errors;
    const pkey_ptr pkey = make_pkey(pk.bytes(), false);
    const bio_ptr out = memory_bio(false);
    encode_pkey(pkey.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "SubjectPublicKeyInfo", out.get());
    const auto text = contents(out.get());
    return {text.begin(), text.end()};
}

secret_bytes secret_key_pem(const kelvaris::secret_key &sk, const secret_bytes *passphrase) {
    const error_scope errors;
    const pkey_ptr pkey = make_pkey(sk.bytes(), true);
    const bio_ptr out = memory_bio(true);
    // Only a null pointer asks for an unencrypted key. A passphrase that is present but empty
    // still takes the encrypting path.
    if (passphrase == nullptr) {
        encode_pkey(pkey.get(), EVP_PKEY_KEYPAIR, "PEM", "PrivateKeyInfo", out.get());
        return secret_bytes(contents(out.get()));
    }

    // The provider's encoder encrypts with PBKDF2; the key is encoded as a
    // PrivateKeyInfo by it and encrypted here with scrypt instead.
    const bio_ptr der = memory_bio(true);
    encode_pkey(pkey.get(), EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", der.get());
    // This view and `p` point into the `der` BIO, which has to live until the structure has been
    // parsed. A failed parse shows up as a null `pki` in the combined test below.
    const auto der_bytes = contents(der.get());
    const unsigned char *p = der_bytes.data();
    p8_ptr pki(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der_bytes.size())));
    OSSL_LIB_CTX *libctx = openssl_context::get();
    const cipher_ptr cipher(EVP_CIPHER_fetch(libctx, "AES-256-CBC", nullptr));
    std::array<unsigned char, 16> salt{};
    std::array<unsigned char, 16> iv{};
    // The salt and IV are drawn anew on each call, so encrypting the same key twice gives
    // different text. Neither is secret: both are stored in the output, where decryption finds
    // them.
    if (pki == nullptr || cipher == nullptr ||
        RAND_bytes_ex(libctx, salt.data(), salt.size(), 0) != 1 ||
        RAND_bytes_ex(libctx, iv.data(), iv.size(), 0) != 1) {
        throw internal_failure("prepare the key's encryption");
    }
    algor_ptr pbe(PKCS5_pbe2_set_scrypt(cipher.get(), salt.data(), static_cast<int>(salt.size()),
                                        iv.data(), SCRYPT_N, SCRYPT_R, SCRYPT_P));
    if (pbe == nullptr) {
        throw internal_failure("set up scrypt and AES-256-CBC");
    }
    // On success the X509_SIG owns the parameters.
    const x509_sig_ptr epki(PKCS8_set0_pbe_ex(passphrase->chars(),
                                              static_cast<int>(passphrase->size()), pki.get(),
                                              pbe.get(), libctx, nullptr));
    if (epki == nullptr) {
        throw internal_failure("encrypt the key");
    }
    // Ownership is given up only after the null check. If encryption fails, `pbe` still has to
    // free the parameters; once it succeeds, keeping them would free them twice.
    pbe.release();
    if (PEM_write_bio_PKCS8(out.get(), epki.get()) != 1) {
        throw internal_failure("write the encrypted key as PEM");
    }
    return secret_bytes(contents(out.get()));
}

std::vector<std::uint8_t> signature_armor(const kelvaris::signature &sig) {
    const error_scope errors;
    const bio_ptr out = memory_bio(false);
    // The body is the bare signature bytes, with no DER around them, which is what parse_signature
    // expects. The header is empty because pem_block refuses blocks that have one.
    if (PEM_write_bio(out.get(), SIGNATURE_LABEL, "", sig.bytes().data(),
                      static_cast<long>(sig.bytes().size())) <= 0) {
        throw internal_failure("write the signature as text");
    }
    const auto text = contents(out.get());
    return {text.begin(), text.end()};
}

// Hashes the DER of the SubjectPublicKeyInfo and not the raw key, so the algorithm identifier is
// covered too. The result equals a SHA-256 over the decoded body of the file that public_key_pem
// writes.
std::string fingerprint(const kelvaris::public_key &pk) {
    const error_scope errors;
    const pkey_ptr pkey = make_pkey(pk.bytes(), false);
    const bio_ptr der = memory_bio(false);
    encode_pkey(pkey.get(), EVP_PKEY_PUBLIC_KEY, "DER", "SubjectPublicKeyInfo", der.get());
    const auto spki = contents(der.get());
    const md_ptr sha256(EVP_MD_fetch(openssl_context::get(), "SHA256", nullptr));
    std::array<unsigned char, 32> digest{};
    unsigned int digest_len = 0;
    if (sha256 == nullptr ||
        EVP_Digest(spki.data(), spki.size(), digest.data(), &digest_len, sha256.get(), nullptr) != 1 ||
        digest_len != digest.size()) {
        throw internal_failure("compute SHA-256");
    }
    std::string text = base64(digest);
    // A 32-byte digest becomes 44 base64 characters, the last of them '='. Without it 43 remain,
    // and with the prefix the result is 50 characters long.
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    return "SHA256:" + text;
}

// --- parsers ----------------------------------------------------------------

kelvaris::public_key parse_public_key(std::span<const std::uint8_t> file, const std::string &shown) {
    const error_scope errors;
    // The size alone decides: a file of exactly this length is taken as a raw key whatever it
    // contains. PEM cannot be mistaken for one, since its BEGIN and END lines alone are longer
    // than 32 bytes.
    if (file.size() == kelvaris::public_key_size) {
        return kelvaris::public_key(file);
    }
    if (!looks_like_pem(file)) {
        throw not_pem_nor_raw(shown, "public key", kelvaris::public_key_size, file.size());
    }
    const pem_block pem(file, shown, "public key");
    if (pem.label() != PUBLIC_LABEL) {
        throw wrong_label(shown, "public key", pem.label());
    }
    return public_from_pem(pem, shown);
}

kelvaris::secret_key parse_secret_key(std::span<const std::uint8_t> file, const std::string &shown,
                                      const passphrase_source &passphrase) {
    const error_scope errors;
    if (file.size() == kelvaris::secret_key_size) {
        return secret_from_raw(file, shown);
    }
    if (!looks_like_pem(file)) {
        throw not_pem_nor_raw(shown, "secret key", kelvaris::secret_key_size, file.size());
    }
    const pem_block pem(file, shown, "secret key");
    // Both private labels are accepted here; secret_from_pem tells them apart and asks for a
    // passphrase only for the encrypted one.
    if (pem.label() != PRIVATE_LABEL && pem.label() != ENCRYPTED_LABEL) {
        throw wrong_label(shown, "secret key", pem.label());
    }
    return secret_from_pem(pem, shown, passphrase);
}

// Gives the public key of either kind of key file. A secret key goes through the same checks as in
// parse_secret_key, so an encrypted one needs its passphrase even though only the public half is
// wanted.
kelvaris::public_key parse_any_key(std::span<const std::uint8_t> file, const std::string &shown,
                                   const passphrase_source &passphrase) {
    const error_scope errors;
    if (file.size() == kelvaris::public_key_size) {
        return kelvaris::public_key(file);
    }
    if (file.size() == kelvaris::secret_key_size) {
        return secret_from_raw(file, shown).public_key();
    }
    if (!looks_like_pem(file)) {
        throw failure(shown + ": not a KELVARIS key file: a key file is PEM text, or 32 (public) "
                              "or 64 (secret) raw bytes, this one has " +
                      plural_bytes(file.size()) + size_hint(file.size()));
    }
    const pem_block pem(file, shown, "key");
    if (pem.label() == PUBLIC_LABEL) {
        return public_from_pem(pem, shown);
    }
    if (pem.label() == PRIVATE_LABEL || pem.label() == ENCRYPTED_LABEL) {
        return secret_from_pem(pem, shown, passphrase).public_key();
    }
    // Both key kinds have been handled by now, so this reports a signature block or an unknown
    // label.
    throw wrong_label(shown, "key", pem.label());
}

kelvaris::signature parse_signature(std::span<const std::uint8_t> file, const std::string &shown) {
    const error_scope errors;
    // As with raw public keys, only the length is tested. Whether the signature fits a key and a
    // message is not decided here.
    if (file.size() == kelvaris::signature_size) {
        return kelvaris::signature(file);
    }
    if (!looks_like_pem(file)) {
        throw not_pem_nor_raw(shown, "signature", kelvaris::signature_size, file.size());
    }
    const pem_block pem(file, shown, "signature");
    if (pem.label() != SIGNATURE_LABEL) {
        throw wrong_label(shown, "signature", pem.label());
    }
    // The label is just text and there is no inner structure to decode, so the length is the one
    // property of the body that can be checked before the signature object is built.
    if (pem.der().size() != kelvaris::signature_size) {
        throw failure(shown + ": not a KELVARIS signature file: its text holds " +
                      plural_bytes(pem.der().size()) + ", a signature has " +
                      std::to_string(kelvaris::signature_size));
    }
    return kelvaris::signature(pem.der());
}

}  // namespace kelvaris::cli
