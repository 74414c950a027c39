// The key-file layer (files/files.hpp), through its shared library as a C++
// program uses it: every form written and read back, the layouts other
// programs rely on, OpenSSL reading what it writes and the other way round,
// one table of refused inputs with the reason and message each gets,
// passphrases, fingerprints, OpenSSL's error queue, and threads.
#include <gtest/gtest.h>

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

}  // namespace
