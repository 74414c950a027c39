// The key-file layer (files/files.hpp), through its shared library as a C++
// program uses it: every form written and read back, the layouts other
// programs rely on, OpenSSL reading what it writes and the other way round,
// one table of refused inputs with the reason and message each gets,
// passphrases, fingerprints, OpenSSL's error queue, threads, and file
// signatures (their layout and signed message, namespaces, keys, comments,
// streaming, refused files).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <kelvaris/files.hpp>

namespace {

namespace files = kelvaris::files;
using bytes = std::vector<std::uint8_t>;
using files::reason;

bytes of(std::string_view text) { return {text.begin(), text.end()}; }
bytes of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }
std::string text_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

const kelvaris::key_pair &pair() {
    static const kelvaris::key_pair kp = [] {
        std::array<std::uint8_t, kelvaris::seed_size> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) {
            seed[i] = static_cast<std::uint8_t>(3 * i + 1);
        }
        return kelvaris::keypair_from_seed(seed);
    }();
    return kp;
}
const kelvaris::public_key &pk() { return pair().public_key; }
const kelvaris::secret_key &sk() { return pair().secret_key; }

const std::string PASS = "correct horse battery staple";

// The DER inside the first PEM block, decoded by OpenSSL.
bytes pem_body(std::span<const std::uint8_t> pem) {
    BIO *in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    const int ok = PEM_read_bio(in, &name, &header, &data, &len);
    BIO_free(in);
    bytes out;
    if (ok == 1) {
        out.assign(data, data + len);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return out;
}

std::string pem_of(const char *label, std::span<const std::uint8_t> der) {
    BIO *out = BIO_new(BIO_s_mem());
    PEM_write_bio(out, label, "", der.data(), static_cast<long>(der.size()));
    char *text = nullptr;
    const long len = BIO_get_mem_data(out, &text);
    std::string s(text, static_cast<std::size_t>(len));
    BIO_free(out);
    return s;
}

bytes flipped(bytes b, std::size_t at, std::uint8_t bit = 1) {
    b.at(at) ^= bit;
    return b;
}

bytes cat(bytes a, std::span<const std::uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A DER tag-length-value (lengths under 256).
bytes tlv(std::uint8_t tag, std::span<const std::uint8_t> content) {
    bytes out{tag};
    if (content.size() >= 0x80) {
        out.push_back(0x81);
    }
    out.push_back(static_cast<std::uint8_t>(content.size()));
    return cat(out, content);
}

// Keys of another algorithm, made by OpenSSL's default provider.
struct ed25519_files {
    bytes public_der;
    bytes private_der;
};

const ed25519_files &ed25519() {
    static const ed25519_files f = [] {
        ed25519_files out;
        EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        unsigned char *der = nullptr;
        int len = i2d_PUBKEY(key, &der);
        out.public_der.assign(der, der + len);
        OPENSSL_free(der);
        der = nullptr;
        PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(key);
        len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
        out.private_der.assign(der, der + len);
        OPENSSL_free(der);
        PKCS8_PRIV_KEY_INFO_free(p8);
        EVP_PKEY_free(key);
        return out;
    }();
    return f;
}

// --- forms written and read back ------------------------------------------------

TEST(FilesRoundTrip, EveryFormOfEveryKind) {
    const std::string pub_pem = files::to_pem(pk());
    const bytes pub_der = files::to_der(pk());
    EXPECT_EQ(files::public_key_from_pem(pub_pem), pk());
    EXPECT_EQ(files::public_key_from_der(pub_der), pk());
    EXPECT_EQ(files::public_key_from_raw(pk().bytes()), pk());
    EXPECT_EQ(files::read_public_key(of(pub_pem)), pk());
    EXPECT_EQ(files::read_public_key(pk().bytes()), pk());

    const files::secret_bytes plain_pem = files::to_pem(sk());
    const files::secret_bytes plain_der = files::to_der(sk());
    const files::secret_bytes enc_pem = files::to_pem(sk(), PASS);
    const files::secret_bytes enc_der = files::to_der(sk(), of(PASS));
    EXPECT_EQ(files::secret_key_from_pem(plain_pem.bytes()), sk());
    EXPECT_EQ(files::secret_key_from_der(plain_der.bytes()), sk());
    EXPECT_EQ(files::secret_key_from_pem(enc_pem.bytes(), PASS), sk());
    EXPECT_EQ(files::secret_key_from_der(enc_der.bytes(), of(PASS)), sk());
    EXPECT_EQ(files::secret_key_from_raw(sk().bytes()), sk());
    for (const auto *file : {&plain_pem, &enc_pem}) {
        EXPECT_EQ(files::read_secret_key(file->bytes(), PASS), sk());
        EXPECT_EQ(files::read_key(file->bytes(), PASS), pk());
    }
    EXPECT_EQ(files::read_secret_key(sk().bytes()), sk());
    EXPECT_EQ(files::read_key(sk().bytes()), pk());
    EXPECT_EQ(files::read_key(pk().bytes()), pk());
    EXPECT_EQ(files::read_key(of(pub_pem)), pk());

    const kelvaris::signature sig = kelvaris::sign(of("message"), sk());
    const std::string armor = files::to_armor(sig);
    EXPECT_EQ(files::signature_from_armor(armor), sig);
    EXPECT_EQ(files::read_signature(of(armor)), sig);
    EXPECT_EQ(files::read_signature(sig.bytes()), sig);
    EXPECT_EQ(files::signature_from_raw(sig.bytes()), sig);
}

TEST(FilesRoundTrip, LayoutsThatOtherProgramsRead) {
    const bytes pub_der = files::to_der(pk());
    ASSERT_EQ(pub_der.size(), 51u);
    EXPECT_TRUE(std::equal(pk().bytes().begin(), pk().bytes().end(), pub_der.end() - 32));
    EXPECT_EQ(bytes(pub_der.end() - 35, pub_der.end() - 32), (bytes{0x03, 0x21, 0x00}));

    const files::secret_bytes der = files::to_der(sk());
    ASSERT_EQ(der.size(), 87u);
    EXPECT_TRUE(std::equal(sk().bytes().begin(), sk().bytes().end(), der.bytes().end() - 64));
    // The same AlgorithmIdentifier in both: the object identifier alone.
    const bytes alg(pub_der.begin() + 2, pub_der.begin() + 4 + pub_der[3]);
    EXPECT_TRUE(std::equal(alg.begin(), alg.end(), der.bytes().begin() + 5));

    const std::string pub_pem = files::to_pem(pk());
    EXPECT_EQ(pub_pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    EXPECT_EQ(pem_body(of(pub_pem)), pub_der);
    const files::secret_bytes pem = files::to_pem(sk());
    EXPECT_EQ(pem.view().rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(pem_body(pem.bytes()), of(der.bytes()));
    const std::string armor = files::to_armor(kelvaris::sign(of("m"), sk()));
    EXPECT_EQ(armor.rfind("-----BEGIN KELVARIS SIGNATURE-----\n", 0), 0u);
    EXPECT_NE(armor.find("\n-----END KELVARIS SIGNATURE-----\n"), std::string::npos);
}

// OpenSSL's own PKCS#8 code decrypts the encrypted forms (and so any program
// that reads PKCS#8); the salt and IV are fresh each time, so the same key
// never encrypts to the same bytes; the key is nowhere in the clear.
TEST(FilesRoundTrip, EncryptedKeysAreOpenSslsPkcs8) {
    const files::secret_bytes a = files::to_der(sk(), PASS);
    const files::secret_bytes b = files::to_der(sk(), PASS);
    EXPECT_NE(of(a.bytes()), of(b.bytes()));
    const files::secret_bytes plain = files::to_der(sk());
    for (const auto *enc : {&a, &b}) {
        const unsigned char *p = enc->bytes().data();
        X509_SIG *epki = d2i_X509_SIG(nullptr, &p, static_cast<long>(enc->size()));
        ASSERT_NE(epki, nullptr);
        PKCS8_PRIV_KEY_INFO *p8 = PKCS8_decrypt(epki, PASS.data(), static_cast<int>(PASS.size()));
        ASSERT_NE(p8, nullptr);
        unsigned char *der = nullptr;
        const int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
        EXPECT_EQ(bytes(der, der + len), of(plain.bytes()));
        OPENSSL_clear_free(der, static_cast<std::size_t>(len));
        PKCS8_PRIV_KEY_INFO_free(p8);
        X509_SIG_free(epki);
        const auto in = enc->bytes();
        EXPECT_EQ(std::search(in.begin(), in.end(), sk().bytes().begin(), sk().bytes().begin() + 16),
                  in.end());
    }
    // PEM text is the DER of the same structure.
    const files::secret_bytes pem = files::to_pem(sk(), PASS);
    EXPECT_EQ(pem.view().rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(files::secret_key_from_der(pem_body(pem.bytes()), PASS), sk());
}

// The DER EncryptedPrivateKeyInfo that OpenSSL's own PKCS#8 code makes of
// sk(): `encrypt` gets its PrivateKeyInfo. Empty if OpenSSL fails.
template <class F>
bytes encrypted_by_openssl(F encrypt) {
    const files::secret_bytes plain = files::to_der(sk());
    const unsigned char *p = plain.bytes().data();
    PKCS8_PRIV_KEY_INFO *p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(plain.size()));
    X509_SIG *epki = p8 != nullptr ? encrypt(p8) : nullptr;
    unsigned char *der = nullptr;
    const int len = epki != nullptr ? i2d_X509_SIG(epki, &der) : 0;
    bytes out;
    if (len > 0) {
        out.assign(der, der + len);
        OPENSSL_free(der);
    }
    X509_SIG_free(epki);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return out;
}

// What OpenSSL writes with its own PKCS#8 code, also with PBKDF2 (its
// default for `openssl pkey -aes256`), is read.
TEST(FilesRoundTrip, ReadsKeysOpenSslEncryptedWithPbkdf2) {
    const bytes encrypted = encrypted_by_openssl([](PKCS8_PRIV_KEY_INFO *p8) {
        return PKCS8_encrypt(-1, EVP_aes_128_cbc(), PASS.data(), static_cast<int>(PASS.size()),
                             nullptr, 0, 1000, p8);
    });
    ASSERT_FALSE(encrypted.empty());
    EXPECT_EQ(files::secret_key_from_der(encrypted, PASS), sk());
    EXPECT_EQ(files::read_secret_key(of(pem_of("ENCRYPTED PRIVATE KEY", encrypted)), PASS), sk());
}

// The encrypted forms carry the scrypt settings files.hpp states, as OpenSSL
// reads them back; keys with p = 1 (as earlier versions wrote them, and as
// `openssl pkcs8 -scrypt` does) are read as well.
TEST(FilesRoundTrip, ScryptSettingsWrittenAndEarlierOnesRead) {
    const files::secret_bytes enc = files::to_der(sk(), PASS);
    const unsigned char *p = enc.bytes().data();
    X509_SIG *epki = d2i_X509_SIG(nullptr, &p, static_cast<long>(enc.size()));
    ASSERT_NE(epki, nullptr);
    const X509_ALGOR *alg = nullptr;
    X509_SIG_get0(epki, &alg, nullptr);
    ASSERT_EQ(OBJ_obj2nid(alg->algorithm), NID_pbes2);
    auto *pbe2 = static_cast<PBE2PARAM *>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
    ASSERT_NE(pbe2, nullptr);
    ASSERT_EQ(OBJ_obj2nid(pbe2->keyfunc->algorithm), NID_id_scrypt);
    auto *scrypt = static_cast<SCRYPT_PARAMS *>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter));
    ASSERT_NE(scrypt, nullptr);
    std::uint64_t n = 0, r = 0, par = 0;
    ASSERT_EQ(ASN1_INTEGER_get_uint64(&n, scrypt->costParameter), 1);
    ASSERT_EQ(ASN1_INTEGER_get_uint64(&r, scrypt->blockSize), 1);
    ASSERT_EQ(ASN1_INTEGER_get_uint64(&par, scrypt->parallelizationParameter), 1);
    EXPECT_EQ(n, files::scrypt_n);
    EXPECT_EQ(r, files::scrypt_r);
    EXPECT_EQ(par, files::scrypt_p);
    // OpenSSL 3 refuses to read scrypt keys that need more than 32 MiB: these
    // stay below it (128 * r * N for the table, 128 * r * p for the blocks).
    EXPECT_LE(128 * r * n + 128 * r * par, std::uint64_t{32} << 20);
    EXPECT_GT(par, 1u);
    SCRYPT_PARAMS_free(scrypt);
    PBE2PARAM_free(pbe2);
    X509_SIG_free(epki);

    // The same key under p = 1, through OpenSSL's own PKCS#8 code.
    const bytes encrypted = encrypted_by_openssl([](PKCS8_PRIV_KEY_INFO *p8) -> X509_SIG * {
        X509_ALGOR *pbe = PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                                files::scrypt_n, files::scrypt_r, 1);
        X509_SIG *epki = pbe != nullptr ? PKCS8_set0_pbe(PASS.data(), static_cast<int>(PASS.size()),
                                                         p8, pbe)
                                        : nullptr;
        if (epki == nullptr) {
            X509_ALGOR_free(pbe);
        }
        return epki;
    });
    ASSERT_FALSE(encrypted.empty());
    EXPECT_EQ(files::secret_key_from_der(encrypted, PASS), sk());
    EXPECT_EQ(files::read_secret_key(of(pem_of("ENCRYPTED PRIVATE KEY", encrypted)), PASS), sk());
}

TEST(FilesRoundTrip, TextAroundAPemBlockAndCrlfLines) {
    std::string pem = "Subject: release key\n\n" + files::to_pem(pk()) + "\nnotes\n";
    EXPECT_EQ(files::public_key_from_pem(pem), pk());
    EXPECT_EQ(files::read_public_key(of(pem)), pk());
    std::string crlf;
    for (const char c : files::to_pem(pk())) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    EXPECT_EQ(files::read_public_key(of(crlf)), pk());
}

TEST(FilesFingerprint, IsSha256OfTheDer) {
    for (const kelvaris::public_key &key :
         {pk(), kelvaris::keypair_from_seed(bytes(kelvaris::seed_size)).public_key}) {
        const bytes der = files::to_der(key);
        std::array<unsigned char, 32> digest{};
        unsigned int n = 0;
        ASSERT_EQ(EVP_Digest(der.data(), der.size(), digest.data(), &n, EVP_sha256(), nullptr), 1);
        std::array<unsigned char, 45> b64{};
        EVP_EncodeBlock(b64.data(), digest.data(), 32);
        std::string expected = "SHA256:" + std::string(reinterpret_cast<char *>(b64.data()));
        expected.erase(expected.find('='));
        EXPECT_EQ(files::fingerprint(key), expected);
        EXPECT_TRUE(std::regex_match(expected, std::regex("SHA256:[A-Za-z0-9+/]{43}")));
    }
    EXPECT_NE(files::fingerprint(pk()),
              files::fingerprint(kelvaris::keypair_from_seed(bytes(kelvaris::seed_size)).public_key));
}

// --- refused inputs -------------------------------------------------------------------

// A parser of one kind, and a passphrase for it where it takes one.
using parser = std::function<void(std::span<const std::uint8_t>)>;
const parser READ_PUBLIC = [](auto in) { files::read_public_key(in); };
const parser READ_SECRET = [](auto in) { files::read_secret_key(in, PASS); };
const parser READ_SECRET_NO_PASS = [](auto in) { files::read_secret_key(in); };
const parser READ_KEY = [](auto in) { files::read_key(in, PASS); };
const parser READ_SIGNATURE = [](auto in) { files::read_signature(in); };
const parser PUBLIC_PEM = [](auto in) { files::public_key_from_pem(in); };
const parser PUBLIC_DER = [](auto in) { files::public_key_from_der(in); };
const parser PUBLIC_RAW = [](auto in) { files::public_key_from_raw(in); };
const parser SECRET_PEM = [](auto in) { files::secret_key_from_pem(in, PASS); };
const parser SECRET_DER = [](auto in) { files::secret_key_from_der(in, PASS); };
const parser SECRET_DER_NO_PASS = [](auto in) { files::secret_key_from_der(in); };
const parser SECRET_RAW = [](auto in) { files::secret_key_from_raw(in); };
const parser ARMOR = [](auto in) { files::signature_from_armor(in); };
const parser SIGNATURE_RAW = [](auto in) { files::signature_from_raw(in); };

struct refused {
    const char *what;
    parser parse;
    bytes input;
    reason why;
    std::string message;  // a regular expression for the whole message
};

std::vector<refused> refused_inputs() {
    const bytes pub_pem = of(files::to_pem(pk()));
    const bytes pub_der = files::to_der(pk());
    const bytes sec_pem = of(files::to_pem(sk()).bytes());
    const bytes sec_der = of(files::to_der(sk()).bytes());
    const bytes enc_der = of(files::to_der(sk(), PASS).bytes());
    const bytes enc_pem = of(pem_of("ENCRYPTED PRIVATE KEY", enc_der));
    const bytes sig = of(kelvaris::sign(of("m"), sk()).bytes());
    const bytes armor = of(files::to_armor(kelvaris::signature(sig)));
    const files::file_signature file_sig = files::sign_file(of("m"), sk(), "file", "m");
    const bytes file_armor = of(files::to_armor(file_sig));
    const bytes file_binary = files::to_binary(file_sig);
    const bytes alg(pub_der.begin() + 2, pub_der.begin() + 4 + pub_der[3]);
    const auto spki_with = [&](std::span<const std::uint8_t> a, std::span<const std::uint8_t> bits) {
        return tlv(0x30, cat(of(a), tlv(0x03, bits)));
    };
    const auto pki_with = [&](std::span<const std::uint8_t> a, std::span<const std::uint8_t> octets) {
        return tlv(0x30, cat(cat(bytes{0x02, 0x01, 0x00}, a), tlv(0x04, octets)));
    };
    const bytes alg_null = tlv(0x30, cat(bytes(alg.begin() + 2, alg.end()), bytes{0x05, 0x00}));
    const bytes unknown_alg = tlv(0x30, tlv(0x06, bytes{0x2a, 0x03, 0x04}));
    const bytes key_bits = cat(bytes{0x00}, pk().bytes());
    const bytes key_octets = tlv(0x04, sk().bytes());
    const bytes headers = of("-----BEGIN PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                             "DEK-Info: AES-128-CBC,00000000000000000000000000000000\n\n" +
                             text_of(sec_pem).substr(28));
    const std::string no_pem_public = "no PEM data: expected a line -----BEGIN PUBLIC KEY-----";
    const std::string damaged_text = " file: its PEM text is damaged \\(no END line, or not base64\\)";
    const std::string inconsistent_raw =
        "not a KELVARIS secret key file: its last 32 bytes are not the public key of its first "
        "48 \\(the file is damaged or of another kind\\)";
    const std::string inconsistent_pki = "damaged secret key: inconsistent key .*";

    std::vector<refused> t = {
        // Files that are neither PEM text nor of a raw size, named by size.
        {"empty public key file", READ_PUBLIC, {}, reason::not_this_form,
         "not a KELVARIS public key file: a public key file is PEM text or 32 raw bytes, this "
         "one has 0 bytes \\(the file is empty\\)"},
        {"secret key given as public", READ_PUBLIC, of(sk().bytes()), reason::not_this_form,
         ".*this one has 64 bytes \\(the size of a raw secret key\\)"},
        {"31 bytes", READ_PUBLIC, bytes(31), reason::not_this_form, ".*this one has 31 bytes"},
        {"1 byte", READ_SECRET, bytes(1), reason::not_this_form,
         "not a KELVARIS secret key file: a secret key file is PEM text or 64 raw bytes, this "
         "one has 1 byte"},
        {"public key given as secret", READ_SECRET, of(pk().bytes()), reason::not_this_form,
         ".*this one has 32 bytes \\(the size of a raw public key\\)"},
        {"signature given as a key", READ_KEY, sig, reason::not_this_form,
         "not a KELVARIS key file: a key file is PEM text, or 32 \\(public\\) or 64 \\(secret\\) "
         "raw bytes, this one has 17088 bytes \\(the size of a raw signature\\)"},
        {"short signature", READ_SIGNATURE, bytes(sig.begin(), sig.end() - 1),
         reason::not_this_form,
         "not a KELVARIS signature file: a signature file is PEM text or 17088 raw bytes, this "
         "one has 17087 bytes"},
        {"DER public key file", READ_PUBLIC, pub_der, reason::not_this_form, ".*has 51 bytes"},
        // Raw forms.
        {"raw public key of 33", PUBLIC_RAW, bytes(33), reason::not_this_form,
         "a raw public key has 32 bytes, this one has 33 bytes"},
        {"raw secret key of 0", SECRET_RAW, {}, reason::not_this_form,
         "a raw secret key has 64 bytes, this one has 0 bytes"},
        {"raw signature", SIGNATURE_RAW, bytes(10), reason::not_this_form,
         "a raw signature has 17088 bytes, this one has 10 bytes"},
        // PEM text: none, damaged, headers, another kind, another label.
        {"no PEM block", PUBLIC_PEM, pub_der, reason::not_this_form, no_pem_public},
        {"BEGIN not at a line start", PUBLIC_PEM, cat(of("x"), pub_pem), reason::not_this_form,
         no_pem_public},
        {"no END line", READ_PUBLIC, bytes(pub_pem.begin(), pub_pem.end() - 10), reason::damaged,
         "not a KELVARIS public key" + damaged_text},
        {"bad base64", SECRET_PEM, [&] { bytes b = sec_pem; b.at(40) = '*'; return b; }(),
         reason::damaged,
         "not a KELVARIS secret key" + damaged_text},
        {"old-style encrypted PEM", READ_SECRET, headers, reason::damaged,
         "not a KELVARIS secret key file: its PEM block has headers \\(an old-style encrypted "
         "key\\?\\)"},
        {"secret key PEM for a public key", READ_PUBLIC, sec_pem, reason::wrong_kind,
         "a secret key, not a public key"},
        {"encrypted PEM for a public key", PUBLIC_PEM, enc_pem, reason::wrong_kind,
         "a secret key, not a public key"},
        {"public key PEM for a secret key", READ_SECRET, pub_pem, reason::wrong_kind,
         "a public key, not a secret key"},
        {"signature for a key", READ_KEY, armor, reason::wrong_kind, "a signature, not a key"},
        {"public key for a signature", READ_SIGNATURE, pub_pem, reason::wrong_kind,
         "a public key, not a signature"},
        {"secret key for a signature", ARMOR, sec_pem, reason::wrong_kind,
         "a secret key, not a signature"},
        {"certificate label", READ_KEY, of(pem_of("CERTIFICATE", pub_der)), reason::not_this_form,
         "not a KELVARIS key file: its PEM block is \"CERTIFICATE\""},
        {"armor of the wrong size", ARMOR, of(pem_of("KELVARIS SIGNATURE", bytes(100))),
         reason::damaged,
         "not a KELVARIS signature file: its text holds 100 bytes, a signature has 17088"},
        {"armor label on a key", ARMOR, of(pem_of("SIGNATURE", sig)), reason::not_this_form,
         "not a KELVARIS signature file: its PEM block is \"SIGNATURE\""},
        // File signatures are never taken for raw ones, nor for keys.
        {"file signature armor for a raw signature", READ_SIGNATURE, file_armor,
         reason::wrong_kind,
         "a file signature \\(PEM \"KELVARIS FILE SIGNATURE\"\\), not a raw signature: read it "
         "as a file signature"},
        {"file signature binary for a raw signature", READ_SIGNATURE, file_binary,
         reason::wrong_kind,
         "a file signature \\(binary form\\), not a raw signature: read it as a file signature"},
        {"file signature for a key", READ_KEY, file_armor, reason::wrong_kind,
         "a file signature, not a key"},
        // DER: not the structure, bytes after it, PEM given, the other kind.
        {"empty DER", PUBLIC_DER, {}, reason::not_this_form,
         "not a DER SubjectPublicKeyInfo \\(public key\\)"},
        {"truncated DER", SECRET_DER, bytes(sec_der.begin(), sec_der.end() - 1),
         reason::not_this_form, "not a DER PKCS#8 private key"},
        {"trailing byte", PUBLIC_DER, cat(pub_der, bytes{0}), reason::not_this_form,
         "not a DER SubjectPublicKeyInfo \\(public key\\): bytes follow the structure"},
        {"two keys", SECRET_DER, cat(sec_der, sec_der), reason::not_this_form,
         "not a DER PKCS#8 private key: bytes follow the structure"},
        {"encrypted key and a byte", SECRET_DER, cat(enc_der, bytes{0}), reason::not_this_form,
         "not a DER PKCS#8 EncryptedPrivateKeyInfo: bytes follow the structure"},
        {"PEM given as DER", SECRET_DER, sec_pem, reason::not_this_form,
         "not a DER PKCS#8 private key \\(the data is PEM text: read it as PEM\\)"},
        {"secret DER for a public key", PUBLIC_DER, sec_der, reason::wrong_kind,
         "a secret key, not a public key"},
        {"encrypted DER for a public key", PUBLIC_DER, enc_der, reason::wrong_kind,
         "a secret key, not a public key"},
        {"public DER for a secret key", SECRET_DER, pub_der, reason::wrong_kind,
         "a public key, not a secret key"},
        // Inside a PEM block, a structure that cannot be read is damage.
        {"cut PEM body", SECRET_PEM, of(pem_of("PRIVATE KEY", bytes(sec_der.begin(), sec_der.end() - 1))),
         reason::damaged,
         "damaged secret key: its PEM block does not hold a PKCS#8 PrivateKeyInfo"},
        {"plain key, encrypted label", READ_SECRET, of(pem_of("ENCRYPTED PRIVATE KEY", sec_der)),
         reason::damaged,
         "damaged secret key: its PEM block does not hold a PKCS#8 EncryptedPrivateKeyInfo"},
        {"public PEM cut", READ_KEY, of(pem_of("PUBLIC KEY", bytes(pub_der.begin(), pub_der.end() - 2))),
         reason::damaged,
         "damaged public key: its PEM block does not hold a SubjectPublicKeyInfo"},
        // Another algorithm's keys, named.
        {"Ed25519 public key", PUBLIC_DER, ed25519().public_der, reason::other_algorithm,
         "not a KELVARIS key: it is a key of another algorithm \\(ED25519\\)"},
        {"Ed25519 private key", READ_SECRET, of(pem_of("PRIVATE KEY", ed25519().private_der)),
         reason::other_algorithm,
         "not a KELVARIS key: it is a key of another algorithm \\(ED25519\\)"},
        {"Ed25519 public PEM as any key", READ_KEY, of(pem_of("PUBLIC KEY", ed25519().public_der)),
         reason::other_algorithm, ".*another algorithm \\(ED25519\\)"},
        {"unknown algorithm", PUBLIC_DER, spki_with(unknown_alg, key_bits), reason::other_algorithm,
         "not a KELVARIS key: it is a key of another algorithm \\(1\\.2\\.3\\.4\\)"},
        // This algorithm's structures, holding what is not a key.
        {"31-byte public key", PUBLIC_DER, spki_with(alg, cat(bytes{0}, bytes(31))),
         reason::damaged,
         "damaged public key: wrong key length \\(a public key has 32 bytes, not 31\\)"},
        {"unused bits", PUBLIC_DER, spki_with(alg, cat(bytes{0x04}, bytes(32))), reason::damaged,
         "damaged public key: .*not a whole number of bytes.*"},
        {"public key parameters", PUBLIC_DER, spki_with(alg_null, key_bits), reason::damaged,
         "damaged public key: .*algorithm parameters present.*"},
        {"63-byte secret key", SECRET_DER,
         pki_with(alg, tlv(0x04, bytes(sk().bytes().begin(), sk().bytes().end() - 1))),
         reason::damaged,
         "damaged secret key: wrong key length \\(a private key has 64 bytes, not 63\\)"},
        {"key not in an inner OCTET STRING", SECRET_DER, pki_with(alg, sk().bytes()),
         reason::damaged, "damaged secret key: .*OCTET STRING.*"},
        {"secret key parameters", SECRET_DER, pki_with(alg_null, key_octets), reason::damaged,
         "damaged secret key: .*algorithm parameters present.*"},
        // Encrypted keys.
        {"no passphrase (PEM)", READ_SECRET_NO_PASS, enc_pem, reason::passphrase_needed,
         "an encrypted key: a passphrase is needed"},
        {"no passphrase (DER)", SECRET_DER_NO_PASS, enc_der, reason::passphrase_needed,
         "an encrypted key: a passphrase is needed"},
        {"wrong passphrase", [](auto in) { files::secret_key_from_der(in, "not it"); }, enc_der,
         reason::wrong_passphrase, "wrong passphrase or damaged key"},
        {"empty passphrase", [](auto in) { files::read_secret_key(in, ""); }, enc_pem,
         reason::wrong_passphrase, "wrong passphrase or damaged key"},
        {"last ciphertext byte", SECRET_DER, flipped(enc_der, enc_der.size() - 1),
         reason::wrong_passphrase, "wrong passphrase or damaged key"},
        // In the clear the key's last bytes change, but not the padding.
        {"ciphertext inside the key", SECRET_DER, flipped(enc_der, enc_der.size() - 40),
         reason::damaged, inconsistent_pki},
        // scrypt's N 16384 becomes 16640, not a power of two.
        {"scrypt N", SECRET_DER, flipped(enc_der, 53), reason::cannot_decrypt,
         "cannot decrypt the key: illegal scrypt parameters"},
        {"PBES2 parameters' tag", SECRET_DER, flipped(enc_der, 16), reason::damaged,
         "damaged secret key: its encryption parameters cannot be read"},
        {"cipher identifier", SECRET_DER, flipped(enc_der, 72), reason::cannot_decrypt,
         "cannot decrypt the key: it is encrypted in a way OpenSSL does not support, or "
         "damaged \\(.*unsupported cipher\\)"},
    };
    // The secret seed (bytes 0-15), the public seed (32-47) and the root
    // (48-63) must agree, in the raw form and in PKCS#8; the message PRF key
    // (16-31) only randomizes signatures and cannot be checked.
    for (const std::size_t at : {0, 15, 32, 47, 48, 63}) {
        t.push_back({"damaged raw key", READ_SECRET, flipped(of(sk().bytes()), at),
                     reason::damaged, inconsistent_raw});
        t.push_back({"damaged raw key", SECRET_RAW, flipped(of(sk().bytes()), at),
                     reason::damaged, inconsistent_raw});
        t.push_back({"damaged raw key as any key", READ_KEY, flipped(of(sk().bytes()), at),
                     reason::damaged, inconsistent_raw});
        t.push_back({"damaged PKCS#8 key", SECRET_DER, flipped(sec_der, 87 - 64 + at),
                     reason::damaged, inconsistent_pki});
        t.push_back({"damaged PKCS#8 key in PEM", READ_KEY,
                     of(pem_of("PRIVATE KEY", flipped(sec_der, 87 - 64 + at))), reason::damaged,
                     inconsistent_pki});
    }
    return t;
}

TEST(FilesRefused, EachInputWithItsReasonAndMessage) {
    for (const refused &c : refused_inputs()) {
        SCOPED_TRACE(c.what);
        try {
            c.parse(c.input);
            ADD_FAILURE() << "accepted";
        } catch (const files::error &e) {
            EXPECT_EQ(static_cast<int>(e.reason()), static_cast<int>(c.why)) << e.what();
            EXPECT_TRUE(std::regex_match(e.what(), std::regex(c.message)))
                << "message: " << e.what() << "\nexpected: " << c.message;
            EXPECT_EQ(e.found().has_value(), c.why == reason::wrong_kind);
        }
    }
}

TEST(FilesRefused, WrongKindSaysWhatWasFound) {
    const auto found = [](const parser &parse, std::span<const std::uint8_t> in) {
        try {
            parse(in);
        } catch (const files::error &e) {
            return e.found();
        }
        return std::optional<files::kind>();
    };
    EXPECT_EQ(found(READ_PUBLIC, of(files::to_pem(sk()).bytes())), files::kind::secret_key);
    EXPECT_EQ(found(PUBLIC_DER, files::to_der(sk()).bytes()), files::kind::secret_key);
    EXPECT_EQ(found(READ_SECRET, of(files::to_pem(pk()))), files::kind::public_key);
    EXPECT_EQ(found(READ_KEY, of(files::to_armor(kelvaris::sign(of("m"), sk())))),
              files::kind::signature);
}

// The PRF key's bytes are not covered by any check: a key damaged there is
// taken as it is (its signatures still verify).
TEST(FilesRefused, DamageTheChecksCannotSee) {
    const bytes damaged = flipped(of(sk().bytes()), 20);
    const kelvaris::secret_key other = files::read_secret_key(damaged);
    EXPECT_EQ(of(other.bytes()), damaged);
    const bytes msg = of("still verifies");
    EXPECT_TRUE(kelvaris::verify(msg, kelvaris::sign(msg, other), pk()));
}

TEST(FilesRefused, EmptyPassphraseCannotEncrypt) {
    EXPECT_THROW(files::to_pem(sk(), ""), kelvaris::error);
    EXPECT_THROW(files::to_der(sk(), std::span<const std::uint8_t>()), kelvaris::error);
}

// --- passphrases ----------------------------------------------------------------------

TEST(FilesPassphrase, AskedOnlyForAnEncryptedKeyAndOnce) {
    int asked = 0;
    const files::passphrase counting([&] {
        ++asked;
        return files::secret_bytes(of(PASS));
    });
    for (const bytes &plain : {of(files::to_pem(sk()).bytes()), of(sk().bytes())}) {
        EXPECT_EQ(files::read_secret_key(plain, counting), sk());
        EXPECT_EQ(files::read_key(plain, counting), pk());
    }
    EXPECT_EQ(files::secret_key_from_der(files::to_der(sk()).bytes(), counting), sk());
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(files::read_secret_key(files::to_pem(sk(), PASS).bytes(), counting), sk());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(files::secret_key_from_der(files::to_der(sk(), PASS).bytes(), counting), sk());
    EXPECT_EQ(asked, 2);
    // A key that is refused before it is decrypted asks nothing.
    EXPECT_THROW(files::read_secret_key(of(files::to_pem(pk())), counting), files::error);
    EXPECT_EQ(asked, 2);
}

TEST(FilesPassphrase, WhatTheCallbackThrowsComesOutAsItIs) {
    struct no_terminal {};
    const files::passphrase refusing([]() -> files::secret_bytes { throw no_terminal{}; });
    EXPECT_THROW(files::read_secret_key(files::to_pem(sk(), PASS).bytes(), refusing), no_terminal);
}

TEST(FilesPassphrase, BytesTextAndBinary) {
    const bytes binary = {0x00, 0xff, 0x10, 0x00, 0x7f};
    const files::secret_bytes enc = files::to_der(sk(), binary);
    EXPECT_EQ(files::secret_key_from_der(enc.bytes(), binary), sk());
    EXPECT_THROW(files::secret_key_from_der(enc.bytes(), bytes(binary.begin(), binary.end() - 1)),
                 files::error);
    const files::secret_bytes text = files::to_pem(sk(), std::string_view("pass phrase"));
    EXPECT_EQ(files::secret_key_from_pem(text.bytes(), of("pass phrase")), sk());
    EXPECT_EQ(files::secret_key_from_pem(text.view(), "pass phrase"), sk());
}

// --- OpenSSL's error queue --------------------------------------------------------------

// The errors a caller had queued stay, and the layer's own are gone when a
// call returns or throws.
TEST(FilesOpenSsl, TheCallersErrorQueueIsKept) {
    ERR_clear_error();
    ERR_raise_data(ERR_LIB_USER, 42, "the caller's own error");
    EXPECT_THROW(files::read_secret_key(files::to_pem(sk(), PASS).bytes(), "wrong"), files::error);
    EXPECT_THROW(files::public_key_from_der(bytes{0x30, 0x03, 0x02, 0x01}), files::error);
    EXPECT_EQ(files::read_key(of(files::to_pem(pk()))), pk());
    const files::file_signature sig = files::sign_file(of("content"), sk(), "file", "c");
    EXPECT_THROW(files::verify_file(sig, of("changed"), pk(), "file"), files::error);
    EXPECT_THROW(files::read_file_signature(of("-----BEGIN KELVARIS FILE SIGNATURE-----\n*")),
                 files::error);
    EXPECT_EQ(files::verify_file(sig, of("content"), pk(), "file"), "c");
    const char *data = nullptr;
    int flags = 0;
    const unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    EXPECT_EQ(ERR_GET_LIB(e), ERR_LIB_USER);
    EXPECT_EQ(ERR_GET_REASON(e), 42);
    EXPECT_STREQ((flags & ERR_TXT_STRING) != 0 ? data : "", "the caller's own error");
    EXPECT_EQ(ERR_get_error(), 0u);
}

// --- threads --------------------------------------------------------------------------------

TEST(FilesThreads, ManyThreadsReadAndWriteAtOnce) {
    constexpr int threads = 4;
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, &wrong] {
            std::array<std::uint8_t, kelvaris::seed_size> seed{};
            seed[0] = static_cast<std::uint8_t>(t);
            const kelvaris::key_pair kp = kelvaris::keypair_from_seed(seed);
            const std::string pass = "pass " + std::to_string(t);
            for (int i = 0; i < 2; ++i) {
                const files::secret_bytes pem = files::to_pem(kp.secret_key, pass);
                wrong += files::read_secret_key(pem.bytes(), pass) == kp.secret_key ? 0 : 1;
                try {
                    files::read_secret_key(pem.bytes(), pass + "?");
                    ++wrong;
                } catch (const files::error &e) {
                    wrong += e.reason() == reason::wrong_passphrase ? 0 : 1;
                }
                wrong += files::public_key_from_der(files::to_der(kp.public_key)) == kp.public_key
                             ? 0
                             : 1;
                wrong += files::fingerprint(kp.public_key).size() == 50 ? 0 : 1;
            }
        });
    }
    for (std::thread &th : pool) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// --- file signatures ----------------------------------------------------------------
// Checked against the layout of docs/signature-files.md, written out here
// again from that page rather than taken from the library.

const bytes DOC_MAGIC = {0x89, 0xff, 'K', 'E', 'L', 'V', 'A', 'R', 'I', 'S', '-', 'S', 'I', 'G'};
const bytes ZERO_RANDOMNESS(16);

bytes sha512_of(std::span<const std::uint8_t> data) {
    bytes out(64);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha512(), nullptr);
    return out;
}

bytes sha256_of(std::span<const std::uint8_t> data) {
    bytes out(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// The header of the page's layout.
bytes doc_header(std::string_view ns, std::span<const std::uint8_t> id, std::string_view comment) {
    bytes h = DOC_MAGIC;
    h.push_back(1);
    h.push_back(static_cast<std::uint8_t>(ns.size()));
    h = cat(h, of(ns));
    h = cat(h, id);
    h.push_back(static_cast<std::uint8_t>(comment.size() >> 8));
    h.push_back(static_cast<std::uint8_t>(comment.size()));
    return cat(h, of(comment));
}

files::file_signature signed_with_zero_randomness(std::span<const std::uint8_t> content,
                                                  std::string_view ns = "file",
                                                  std::string_view comment = "comment") {
    files::file_signer signer(sk(), ns, comment);
    signer.update(content);
    return signer.finish(ZERO_RANDOMNESS);
}

// The reason a call refused with, and its message; fails the test when the
// call throws something else or nothing.
struct refusal {
    reason why;
    std::string message;
};
template <typename F>
refusal refused_by(F &&call) {
    try {
        call();
    } catch (const files::error &e) {
        return {e.reason(), e.what()};
    }
    ADD_FAILURE() << "accepted";
    return {reason::openssl, "accepted"};
}

const bytes CONTENT = of("release 1.2.3\n");

TEST(FileSignature, FormsRoundTripAndVerify) {
    files::file_signature sig = files::sign_file(CONTENT, sk(), "file", "notes.txt \u2013 1.2.3");
    EXPECT_EQ(sig.namespace_name, "file");
    EXPECT_EQ(sig.trusted_comment, "notes.txt \u2013 1.2.3");
    EXPECT_EQ(sig.key_id, files::key_id(pk()));
    EXPECT_EQ(files::fingerprint(sig.key_id), files::fingerprint(pk()));
    EXPECT_EQ(files::verify_file(sig, CONTENT, pk(), "file"), "notes.txt \u2013 1.2.3");

    sig.untrusted_comment = "signature of notes.txt";
    const std::string armor = files::to_armor(sig);
    EXPECT_EQ(armor.rfind("untrusted comment: signature of notes.txt\n"
                          "-----BEGIN KELVARIS FILE SIGNATURE-----\n", 0), 0u);
    EXPECT_EQ(files::file_signature_from_armor(armor), sig);
    EXPECT_EQ(files::read_file_signature(of(armor)), sig);
    // The binary form has no untrusted comment.
    const bytes binary = files::to_binary(sig);
    files::file_signature without = sig;
    without.untrusted_comment.clear();
    EXPECT_EQ(files::file_signature_from_binary(binary), without);
    EXPECT_EQ(files::read_file_signature(binary), without);
    // The armor is the base64 of the binary form; text around it is skipped,
    // CRLF lines are read.
    EXPECT_EQ(pem_body(of(armor)), binary);
    std::string crlf;
    for (const char c : "notes\n\n" + armor + "\nmore text\n") {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    EXPECT_EQ(files::read_file_signature(of(crlf)), sig);
    // An armor without the comment line, and a line before the block that is
    // not one.
    without.untrusted_comment.clear();
    EXPECT_EQ(files::to_armor(without).rfind("-----BEGIN KELVARIS FILE SIGNATURE-----\n", 0), 0u);
    EXPECT_EQ(files::read_file_signature(of("untrusted: x\n" + files::to_armor(without))), without);
}

// The binary form is the page's header and the signature; the signature is
// the C interface's own over header || SHA-512(content).
TEST(FileSignature, TheLayoutAndTheSignedMessageOfTheFormatPage) {
    for (const auto &[ns, comment] :
         std::vector<std::pair<std::string, std::string>>{{"file", ""},
                                                          {"release@example.org", "v1 \U0001F680"},
                                                          {std::string(64, 'n'), std::string(4096, 'c')}}) {
        SCOPED_TRACE(ns.substr(0, 10));
        const files::file_signature sig = files::sign_file(CONTENT, sk(), ns, comment);
        const bytes id = sha256_of(files::to_der(pk()));
        const bytes header = doc_header(ns, id, comment);
        EXPECT_EQ(files::to_binary(sig), cat(header, sig.signature.bytes()));
        const bytes message = cat(header, sha512_of(CONTENT));
        EXPECT_EQ(crypto_sign_verify(sig.signature.bytes().data(), kelvaris::signature_size,
                                     message.data(), message.size(), pk().bytes().data()),
                  0);
        // Not a signature of the content itself, nor of the header alone.
        EXPECT_EQ(crypto_sign_verify(sig.signature.bytes().data(), kelvaris::signature_size,
                                     CONTENT.data(), CONTENT.size(), pk().bytes().data()),
                  -1);
        EXPECT_EQ(crypto_sign_verify(sig.signature.bytes().data(), kelvaris::signature_size,
                                     header.data(), header.size(), pk().bytes().data()),
                  -1);
    }
    // With the randomness given, the signature is the C interface's with it.
    const files::file_signature sig = signed_with_zero_randomness(CONTENT, "file", "x");
    const bytes message = cat(doc_header("file", sha256_of(files::to_der(pk())), "x"),
                              sha512_of(CONTENT));
    bytes expected(kelvaris::signature_size);
    unsigned long long len = 0;
    kelvaris_sign_signature_with_randomness(expected.data(), &len, message.data(), message.size(),
                                            sk().bytes().data(), ZERO_RANDOMNESS.data());
    EXPECT_EQ(of(sig.signature.bytes()), expected);
}

// No ASN.1 decoder takes the signed bytes: the provider, which signs DER
// (certificates, requests, CRLs: all start with 0x30), can never have made
// a signature that passes as a file signature's, nor the other way round.
TEST(FileSignature, TheSignedBytesAreNotDer) {
    for (const std::string &comment : {std::string(), std::string("0"), std::string(300, '0')}) {
        const bytes binary = files::to_binary(files::sign_file(CONTENT, sk(), "file", comment));
        const bytes message =
            cat(bytes(binary.begin(), binary.end() - kelvaris::signature_size), sha512_of(CONTENT));
        ASSERT_EQ(message.size(), 50 + 4 + comment.size() + 64);
        EXPECT_NE(message[0], 0x30);
        EXPECT_NE(message[0], 0x31);
        const unsigned char *p = message.data();
        long len = 0;
        int tag = 0;
        int cls = 0;
        EXPECT_EQ(ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(message.size())) & 0x80,
                  0x80);
        p = message.data();
        ASN1_TYPE *any = d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(message.size()));
        EXPECT_EQ(any, nullptr);
        ASN1_TYPE_free(any);
        p = message.data();
        X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(message.size()));
        EXPECT_EQ(cert, nullptr);
        X509_free(cert);
        ERR_clear_error();
    }
}

TEST(FileSignature, ChunksGiveWhatTheWholeGives) {
    bytes content(300000);
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    }
    const files::file_signature whole = signed_with_zero_randomness(content);
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{127}, std::size_t{4096},
                                    std::size_t{65536}, content.size()}) {
        SCOPED_TRACE(chunk);
        files::file_signer signer(sk(), "file", "comment");
        files::file_verifier verifier(whole, pk(), "file");
        for (std::size_t at = 0; at < content.size(); at += chunk) {
            const auto part = std::span(content).subspan(at, std::min(chunk, content.size() - at));
            signer.update(part);
            verifier.update(part);
            signer.update(std::span<const std::uint8_t>());  // empty pieces change nothing
            verifier.update(std::span<const std::uint8_t>());
        }
        EXPECT_EQ(signer.finish(ZERO_RANDOMNESS), whole);
        EXPECT_EQ(verifier.finish(), "comment");
    }
    // The one-shot helpers agree with the pieces.
    EXPECT_EQ(files::verify_file(whole, content, pk(), "file"), "comment");
    const files::file_signature fresh = files::sign_file(content, sk(), "file", "comment");
    EXPECT_NE(fresh, whole);  // fresh random bytes
    files::file_verifier verifier(fresh, pk(), "file");
    verifier.update(std::span(content).first(1000));
    verifier.update(std::span(content).subspan(1000));
    EXPECT_EQ(verifier.finish(), "comment");
    // Empty content.
    EXPECT_EQ(files::verify_file(files::sign_file({}, sk(), "file", ""), {}, pk(), "file"), "");
}

TEST(FileSignature, AnotherKeyIsNamedWithTheSigners) {
    const kelvaris::public_key other = kelvaris::keypair_from_seed(bytes(kelvaris::seed_size)).public_key;
    const files::file_signature sig = files::sign_file(CONTENT, sk(), "file", "c");
    const refusal r = refused_by([&] { files::file_verifier(sig, other, "file"); });
    EXPECT_EQ(r.why, reason::wrong_key);
    EXPECT_EQ(r.message, "signed by another key: the signature names " + files::fingerprint(pk()) +
                             ", the key given is " + files::fingerprint(other));
    // A key id rewritten to the other key's: the signature no longer holds.
    files::file_signature relabelled = sig;
    relabelled.key_id = files::key_id(other);
    EXPECT_EQ(refused_by([&] { files::verify_file(relabelled, CONTENT, other, "file"); }).why,
              reason::bad_signature);
}

TEST(FileSignature, AnotherNamespaceIsRefused) {
    const files::file_signature git = files::sign_file(CONTENT, sk(), "git", "c");
    const refusal r = refused_by([&] { files::verify_file(git, CONTENT, pk(), "file"); });
    EXPECT_EQ(r.why, reason::wrong_namespace);
    EXPECT_EQ(r.message, "signed for another namespace: the signature is for \"git\", the "
                         "namespace asked for is \"file\"");
    EXPECT_EQ(files::verify_file(git, CONTENT, pk(), "git"), "c");
    // The namespace rewritten in the file, also to one of the same length or
    // to the expected one: the signature no longer holds.
    for (const char *ns : {"gif", "file", "g"}) {
        files::file_signature moved = git;
        moved.namespace_name = ns;
        EXPECT_EQ(refused_by([&] { files::verify_file(moved, CONTENT, pk(), ns); }).why,
                  reason::bad_signature)
            << ns;
    }
    // Namespaces that differ only in case or by a prefix are different.
    EXPECT_EQ(refused_by([&] { files::verify_file(git, CONTENT, pk(), "gi"); }).why,
              reason::wrong_namespace);
}

// Every byte of the trusted comment, and its length, is covered: any change
// that still reads as a valid file is a bad signature.
TEST(FileSignature, AnyChangeToTheTrustedCommentIsRefused) {
    const std::string comment = "notes.txt 2026-01-01T00:00:00Z";
    const files::file_signature sig = signed_with_zero_randomness(CONTENT, "file", comment);
    const bytes binary = files::to_binary(sig);
    const std::size_t at = 14 + 1 + 1 + 4 + 32 + 2;
    ASSERT_EQ(std::string(binary.begin() + at, binary.begin() + at + comment.size()), comment);
    for (std::size_t i = 0; i < comment.size(); ++i) {
        const bytes changed = flipped(binary, at + i, 0x01);  // printable stays printable
        const files::file_signature read = files::file_signature_from_binary(changed);
        ASSERT_NE(read.trusted_comment, comment);
        const refusal r = refused_by([&] { files::verify_file(read, CONTENT, pk(), "file"); });
        EXPECT_EQ(r.why, reason::bad_signature) << i;
    }
    for (const std::string &other : {std::string(), comment + " ", comment.substr(1),
                                     std::string("notes.txt 2027-01-01T00:00:00Z")}) {
        files::file_signature changed = sig;
        changed.trusted_comment = other;
        const files::file_signature read = files::read_file_signature(of(files::to_armor(changed)));
        EXPECT_EQ(refused_by([&] { files::verify_file(read, CONTENT, pk(), "file"); }).why,
                  reason::bad_signature)
            << other;
    }
    // The untrusted comment is not covered.
    files::file_signature relabelled = sig;
    relabelled.untrusted_comment = "anything";
    EXPECT_EQ(files::verify_file(files::read_file_signature(of(files::to_armor(relabelled))),
                                 CONTENT, pk(), "file"),
              comment);
}

TEST(FileSignature, AChangedContentOrSignatureIsRefused) {
    const files::file_signature sig = files::sign_file(CONTENT, sk(), "file", "c");
    for (const bytes &content : {flipped(CONTENT, 0), cat(CONTENT, bytes{0}),
                                 bytes(CONTENT.begin(), CONTENT.end() - 1), bytes()}) {
        const refusal r = refused_by([&] { files::verify_file(sig, content, pk(), "file"); });
        EXPECT_EQ(r.why, reason::bad_signature);
        EXPECT_EQ(r.message, "bad signature: not a signature by " + files::fingerprint(pk()) +
                                 " of this content with this trusted comment (the content or "
                                 "the signature file was changed)");
    }
    const bytes binary = files::to_binary(sig);
    for (const std::size_t at : {binary.size() - kelvaris::signature_size, binary.size() - 1}) {
        const files::file_signature read = files::file_signature_from_binary(flipped(binary, at));
        EXPECT_EQ(refused_by([&] { files::verify_file(read, CONTENT, pk(), "file"); }).why,
                  reason::bad_signature);
    }
}

// A parser of file signatures.
const parser FILE_ANY = [](auto in) { files::read_file_signature(in); };
const parser FILE_ARMOR = [](auto in) { files::file_signature_from_armor(in); };
const parser FILE_BINARY = [](auto in) { files::file_signature_from_binary(in); };

std::vector<refused> refused_file_signatures() {
    const files::file_signature sig = files::sign_file(CONTENT, sk(), "file", "comment");
    const bytes binary = files::to_binary(sig);
    const bytes raw = of(sig.signature.bytes());
    // A binary form with other fields, the signature appended.
    const auto with = [&](std::string_view ns, std::string_view comment) {
        return cat(doc_header(ns, files::key_id(pk()), comment), raw);
    };
    const auto with_version = [&](std::uint8_t v) {
        bytes b = binary;
        b[14] = v;
        return b;
    };
    const auto armored = [&](std::string_view before, const bytes &body) {
        return of(std::string(before) + pem_of("KELVARIS FILE SIGNATURE", body));
    };
    const std::string damaged = "damaged file signature: ";
    const std::string not_utf8 = damaged + "its trusted comment is not UTF-8 text \\(at byte .*\\)";
    std::vector<refused> t = {
        // The earlier format, and other files.
        {"raw signature", FILE_ANY, raw, reason::wrong_kind,
         "a signature of the earlier format \\(the raw 17088 bytes, or their armor \"KELVARIS "
         "SIGNATURE\"\\), not a file signature: it has no namespace, key id or trusted comment, "
         "so it is not read as one"},
        {"raw signature as binary", FILE_BINARY, raw, reason::wrong_kind,
         "a signature of the earlier format .*"},
        {"raw signature armor", FILE_ANY, of(files::to_armor(sig.signature)), reason::wrong_kind,
         "a signature of the earlier format .*"},
        {"public key", FILE_ANY, of(files::to_pem(pk())), reason::wrong_kind,
         "a public key, not a file signature"},
        {"certificate", FILE_ARMOR, of(pem_of("CERTIFICATE", binary)), reason::not_this_form,
         "not a KELVARIS file signature: its PEM block is \"CERTIFICATE\""},
        {"empty", FILE_ANY, {}, reason::not_this_form,
         "not a KELVARIS file signature: it is neither armor text \\(-----BEGIN KELVARIS FILE "
         "SIGNATURE-----\\) nor the binary form \\(which starts with the bytes 89 FF "
         "\"KELVARIS-SIG\"\\); this one has 0 bytes \\(the file is empty\\)"},
        {"no magic", FILE_BINARY, flipped(binary, 2), reason::not_this_form,
         "not a KELVARIS file signature: .* this one has 17149 bytes"},
        {"no PEM", FILE_ARMOR, binary, reason::not_this_form,
         "no PEM data: expected a line -----BEGIN KELVARIS FILE SIGNATURE-----"},
        // Versions.
        {"version 2", FILE_ANY, with_version(2), reason::unknown_version,
         "a file signature of format version 2: this version of KELVARIS reads version 1"},
        {"version 0", FILE_BINARY, with_version(0), reason::unknown_version,
         "a file signature of format version 0: .*"},
        {"version 255 in armor", FILE_ANY, armored("", with_version(255)),
         reason::unknown_version, "a file signature of format version 255: .*"},
        // Fields outside their rules.
        {"empty namespace", FILE_BINARY, with("", "c"), reason::damaged,
         damaged + "its namespace \"\" is empty"},
        {"65-character namespace", FILE_BINARY, with(std::string(65, 'a'), "c"), reason::damaged,
         damaged + "its namespace \"a+\" has 65 characters, at most 64 are allowed"},
        {"capital in the namespace", FILE_BINARY, with("File", "c"), reason::damaged,
         damaged + "its namespace \"File\" does not start with a lowercase letter or a digit"},
        {"space in the namespace", FILE_BINARY, with("my file", "c"), reason::damaged,
         damaged + "its namespace \"my file\" holds \" \" \\(allowed are a-z, 0-9 and - \\. _ @ "
                   "/ \\+\\)"},
        {"control byte in the namespace", FILE_ANY, with("f\x1b[31m", "c"), reason::damaged,
         damaged + "its namespace \"f\\\\x1b\\[31m\" holds \"\\\\x1b\" .*"},
        {"namespace starting with a dot", FILE_BINARY, with(".file", "c"), reason::damaged,
         damaged + "its namespace \"\\.file\" does not start .*"},
        {"comment longer than 4096", FILE_BINARY, with("file", std::string(4097, 'c')),
         reason::damaged,
         damaged + "its trusted comment would have 4097 bytes, at most 4096 are allowed"},
        {"newline in the comment", FILE_BINARY, with("file", "a\nb"), reason::damaged,
         damaged + "its trusted comment holds a control character \\(U\\+000A\\)"},
        {"tab in the comment", FILE_BINARY, with("file", "a\tb"), reason::damaged,
         damaged + "its trusted comment holds a control character \\(U\\+0009\\)"},
        {"NUL in the comment", FILE_BINARY, with("file", std::string("a\0b", 3)), reason::damaged,
         damaged + "its trusted comment holds a control character \\(U\\+0000\\)"},
        {"DEL in the comment", FILE_BINARY, with("file", "a\x7f"), reason::damaged,
         damaged + "its trusted comment holds a control character \\(U\\+007F\\)"},
        {"C1 control U+009B in the comment", FILE_BINARY, with("file", "a\xc2\x9b[2J"),
         reason::damaged, damaged + "its trusted comment holds a control character \\(U\\+009B\\)"},
        {"Latin-1 byte", FILE_BINARY, with("file", "caf\xe9"), reason::damaged, not_utf8},
        {"overlong NUL", FILE_BINARY, with("file", "\xc0\x80"), reason::damaged, not_utf8},
        {"overlong slash", FILE_BINARY, with("file", "\xe0\x80\xaf"), reason::damaged, not_utf8},
        {"surrogate", FILE_BINARY, with("file", "\xed\xa0\x80"), reason::damaged, not_utf8},
        {"past U+10FFFF", FILE_BINARY, with("file", "\xf4\x90\x80\x80"), reason::damaged, not_utf8},
        {"lone continuation byte", FILE_BINARY, with("file", "a\x80"), reason::damaged, not_utf8},
        {"cut sequence", FILE_BINARY, with("file", "a\xe2\x80"), reason::damaged, not_utf8},
        {"byte FF", FILE_BINARY, with("file", "\xff"), reason::damaged, not_utf8},
        // Lengths.
        {"cut in the magic", FILE_BINARY, bytes(binary.begin(), binary.begin() + 10),
         reason::not_this_form, "not a KELVARIS file signature: .*"},
        {"cut after the magic", FILE_BINARY, bytes(binary.begin(), binary.begin() + 14),
         reason::damaged, damaged + "it ends inside its version \\(the file was cut short\\)"},
        {"cut in the namespace", FILE_BINARY, bytes(binary.begin(), binary.begin() + 18),
         reason::damaged, damaged + "it ends inside its namespace \\(the file was cut short\\)"},
        {"cut in the key id", FILE_BINARY, bytes(binary.begin(), binary.begin() + 40),
         reason::damaged, damaged + "it ends inside its key id .*"},
        {"cut in the comment length", FILE_BINARY, bytes(binary.begin(), binary.begin() + 53),
         reason::damaged, damaged + "it ends inside its comment length .*"},
        {"cut in the comment", FILE_BINARY, bytes(binary.begin(), binary.begin() + 58),
         reason::damaged, damaged + "it ends inside its trusted comment .*"},
        {"signature short by one", FILE_ANY, bytes(binary.begin(), binary.end() - 1),
         reason::damaged,
         damaged + "its signature has 17087 bytes, not 17088 \\(the file was cut short\\)"},
        {"a byte after the signature", FILE_BINARY, cat(binary, bytes{0}), reason::damaged,
         damaged + "its signature has 17089 bytes, not 17088 \\(bytes follow it\\)"},
        {"a byte after the signature in armor", FILE_ARMOR, armored("", cat(binary, bytes{0})),
         reason::damaged, damaged + "its signature has 17089 bytes, .*"},
        {"raw signature in file armor", FILE_ARMOR, armored("", raw), reason::damaged,
         damaged + "its PEM block does not start with the format's magic bytes"},
        // Armor.
        {"no END line", FILE_ANY, [&] { bytes a = armored("", binary); a.resize(a.size() - 20); return a; }(),
         reason::damaged,
         "not a KELVARIS signature file: its PEM text is damaged \\(no END line, or not base64\\)"},
        {"bad base64", FILE_ARMOR, [&] { bytes a = armored("", binary); a.at(100) = '*'; return a; }(),
         reason::damaged, "not a KELVARIS signature file: its PEM text is damaged .*"},
        {"PEM headers", FILE_ARMOR,
         of("-----BEGIN KELVARIS FILE SIGNATURE-----\nComment: x\n\n" +
            pem_of("KELVARIS FILE SIGNATURE", binary).substr(40)),
         reason::damaged, "not a KELVARIS signature file: its PEM block has headers .*"},
        {"escape in the untrusted comment", FILE_ANY,
         armored("untrusted comment: \x1b]0;owned\x07\n", binary), reason::damaged,
         damaged + "its untrusted comment holds a control character \\(U\\+001B\\)"},
        {"Latin-1 untrusted comment", FILE_ARMOR, armored("untrusted comment: caf\xe9\n", binary),
         reason::damaged, damaged + "its untrusted comment is not UTF-8 text .*"},
    };
    return t;
}

TEST(FileSignature, RefusedFilesWithTheirReasonAndMessage) {
    for (const refused &c : refused_file_signatures()) {
        SCOPED_TRACE(c.what);
        const refusal r = refused_by([&] { c.parse(c.input); });
        EXPECT_EQ(static_cast<int>(r.why), static_cast<int>(c.why)) << r.message;
        EXPECT_TRUE(std::regex_match(r.message, std::regex(c.message)))
            << "message: " << r.message << "\nexpected: " << c.message;
    }
    // Found: the earlier format says it is a raw signature.
    try {
        files::read_file_signature(kelvaris::sign(CONTENT, sk()).bytes());
        ADD_FAILURE() << "accepted";
    } catch (const files::error &e) {
        EXPECT_EQ(e.found(), files::kind::signature);
    }
}

// The edges of the rules are taken, and come back as they were.
TEST(FileSignature, FieldsAtTheEdgesOfTheRules) {
    const std::string four_byte = "\U0001F600";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(64, 'z'), std::string(4096, '~')},
        {"0", ""},
        {"a-b.c_d@e/f+g9", "\u00a0\u00ff\u0100\u2028\ufeff\U0010FFFF"},  // no control among them
        {"file", std::string(1024, 'x') + [&] { std::string s; for (int i = 0; i < 768; ++i) s += four_byte; return s; }()},
        // 266 bytes: the length bytes 01 0a end a line, and the binary form
        // holds a line that starts with "-----BEGIN ".
        {"file", "-----BEGIN KELVARIS FILE SIGNATURE-----" + std::string(266 - 39, 'x')},
    };
    for (const auto &[ns, comment] : cases) {
        SCOPED_TRACE(ns);
        ASSERT_LE(comment.size(), files::max_comment_size);
        files::file_signature sig = files::sign_file(CONTENT, sk(), ns, comment);
        sig.untrusted_comment = comment;
        const files::file_signature back = files::read_file_signature(of(files::to_armor(sig)));
        EXPECT_EQ(back, sig);
        EXPECT_EQ(files::verify_file(back, CONTENT, pk(), ns), comment);
        const files::file_signature binary = files::read_file_signature(files::to_binary(sig));
        EXPECT_EQ(binary.trusted_comment, comment);
        EXPECT_EQ(files::verify_file(binary, CONTENT, pk(), ns), comment);
    }
}

// Names and comments outside the rules given by the caller, and signers and
// verifiers used after they finished, are the caller's mistakes
// (kelvaris::error, not a refused file).
TEST(FileSignature, CallersMistakes) {
    const auto mistake = [](auto &&call) {
        try {
            call();
        } catch (const files::error &e) {
            return std::string("files::error: ") + e.what();
        } catch (const kelvaris::error &e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(mistake([] { files::file_signer(sk(), "", "c"); }), "the namespace \"\" is empty");
    EXPECT_EQ(mistake([] { files::file_signer(sk(), "Git", "c"); }),
              "the namespace \"Git\" does not start with a lowercase letter or a digit");
    EXPECT_EQ(mistake([] { files::file_signer(sk(), "file", "two\nlines"); }),
              "the trusted comment holds a control character (U+000A)");
    EXPECT_EQ(mistake([] { files::file_signer(sk(), "file", std::string(4097, 'c')); }),
              "the trusted comment has 4097 bytes, at most 4096 are allowed");
    const files::file_signature sig = files::sign_file(CONTENT, sk(), "file", "c");
    EXPECT_EQ(mistake([&] { files::file_verifier(sig, pk(), "no such"); }),
              "the namespace asked for \"no such\" holds \" \" (allowed are a-z, 0-9 and - . _ @ "
              "/ +)");
    files::file_signature bad = sig;
    bad.untrusted_comment = "a\nb";
    EXPECT_EQ(mistake([&] { files::to_armor(bad); }),
              "the untrusted comment holds a control character (U+000A)");
    bad = sig;
    bad.namespace_name = "";
    EXPECT_EQ(mistake([&] { files::to_binary(bad); }), "the namespace \"\" is empty");
    EXPECT_EQ(mistake([&] { files::file_verifier(bad, pk(), "file"); }),
              "the namespace \"\" is empty");

    files::file_signer signer(sk(), "file", "c");
    EXPECT_EQ(mistake([&] { signer.finish(bytes(15)); }),
              "kelvaris: a randomness is 16 bytes, got 15");
    signer.update(CONTENT);
    EXPECT_EQ(files::verify_file(signer.finish(ZERO_RANDOMNESS), CONTENT, pk(), "file"), "c");
    EXPECT_EQ(mistake([&] { signer.update(CONTENT); }),
              "this file signer has finished (or was moved from): make a new one");
    EXPECT_EQ(mistake([&] { signer.finish(); }),
              "this file signer has finished (or was moved from): make a new one");
    files::file_verifier verifier(sig, pk(), "file");
    files::file_verifier moved = std::move(verifier);
    moved.update(CONTENT);
    EXPECT_EQ(moved.finish(), "c");
    EXPECT_EQ(mistake([&] { verifier.finish(); }),
              "this file verifier has finished (or was moved from): make a new one");
    EXPECT_EQ(mistake([&] { moved.update(CONTENT); }),
              "this file verifier has finished (or was moved from): make a new one");
}

// The memory a signature takes does not grow with the content: 256 MiB
// streamed through a signer and a verifier leaves the peak resident size
// where it was (a copy of the content would add 256 MiB).
TEST(FileSignature, StreamsInConstantMemory) {
    const auto peak_kib = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_maxrss;
    };
    bytes chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    }
    // Once before measuring, so that what one signature needs is counted in
    // the peak already.
    const files::file_signature sig = files::sign_file(chunk, sk(), "file", "c");
    files::verify_file(sig, chunk, pk(), "file");
    const long before = peak_kib();
    files::file_signer signer(sk(), "file", "c");
    for (int i = 0; i < 256; ++i) {
        chunk[0] = static_cast<std::uint8_t>(i);
        signer.update(chunk);
    }
    const files::file_signature big = signer.finish();
    files::file_verifier verifier(big, pk(), "file");
    for (int i = 0; i < 256; ++i) {
        chunk[0] = static_cast<std::uint8_t>(i);
        verifier.update(chunk);
    }
    EXPECT_EQ(verifier.finish(), "c");
    EXPECT_LT(peak_kib() - before, 16 * 1024) << "KiB of peak resident memory added";
}

TEST(FileSignature, ManyThreadsAtOnce) {
    constexpr int threads = 4;
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, &wrong] {
            std::array<std::uint8_t, kelvaris::seed_size> seed{};
            seed[0] = static_cast<std::uint8_t>(t + 1);
            const kelvaris::key_pair kp = kelvaris::keypair_from_seed(seed);
            const std::string ns = "thread" + std::to_string(t);
            const bytes content = of("content " + std::to_string(t));
            for (int i = 0; i < 3; ++i) {
                const files::file_signature sig =
                    files::read_file_signature(of(files::to_armor(
                        files::sign_file(content, kp.secret_key, ns, std::to_string(i)))));
                wrong += files::verify_file(sig, content, kp.public_key, ns) == std::to_string(i) ? 0 : 1;
                try {
                    files::verify_file(sig, content, pk(), ns);
                    ++wrong;
                } catch (const files::error &e) {
                    wrong += e.reason() == reason::wrong_key ? 0 : 1;
                }
            }
        });
    }
    for (std::thread &th : pool) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
