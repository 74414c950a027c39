// The compiled half of the Python package `kelvaris`: PrivateKey, PublicKey
// and InvalidSignature over the C signature interface.
//
// - Arguments are read in place through the buffer protocol: any contiguous
//   bytes-like object (bytes, bytearray, memoryview, mmap, array) is accepted
//   and a message is never copied. The view is held, so the object cannot be
//   resized or closed while the core reads it.
// - The GIL is released while the core works (key generation, signing,
//   verification, and waiting for system entropy), so Python threads sign
//   and verify in parallel. Only the functions that take all their
//   randomness from the caller are used: keys come from
//   crypto_sign_seed_keypair with a seed from getrandom(2), signatures from
//   kelvaris_sign_signature_with_randomness with 16 bytes from getrandom(2)
//   or from the caller. The library's process-wide random byte generator is
//   never touched.
// - A private key's 64 bytes live only in the C++ object that the Python
//   object owns, and are overwritten with zeros when it is freed. Seeds and
//   per-signature random bytes drawn here are wiped after use.
// - Key files (PEM and DER, SubjectPublicKeyInfo and PKCS#8) go through the
//   key-file layer (files/files.hpp, over OpenSSL and the kelvaris
//   provider), also without the GIL: decrypting or encrypting a private key
//   runs scrypt, which is slow on purpose. Its refusals become ValueError
//   with its message, OpenSSL's own failures RuntimeError. Passwords are
//   read in place; the layer's copies of them, and of decoded or decrypted
//   keys, are wiped when freed.
#include <pybind11/pybind11.h>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <deque>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "files/files.hpp"
#include "python/src/signature_files.h"
#include "sign/api.h"

namespace py = pybind11;
namespace files = kelvaris::files;

namespace {

constexpr std::size_t public_key_size = CRYPTO_PUBLICKEYBYTES;
constexpr std::size_t private_key_size = CRYPTO_SECRETKEYBYTES;
constexpr std::size_t signature_size = CRYPTO_BYTES;
constexpr std::size_t seed_size = CRYPTO_SEEDBYTES;
constexpr std::size_t randomness_size = 16;

// kelvaris.InvalidSignature; the module holds a reference for the life of the
// process.
PyObject *invalid_signature_type = nullptr;

[[noreturn]] void raise_invalid_signature(const std::string &message) {
    PyErr_SetString(invalid_signature_type, message.c_str());
    throw py::error_already_set();
}

// A read-only view of a bytes-like argument for the duration of one call.
// `what` names the argument in error messages.
class byte_view {
public:
    byte_view(py::handle obj, const char *what) {
        if (!PyObject_CheckBuffer(obj.ptr())) {
            throw py::type_error(std::string(what) +
                                 " must be a bytes-like object (bytes, bytearray, memoryview, "
                                 "mmap, ...), not '" +
                                 Py_TYPE(obj.ptr())->tp_name + "'");
        }
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) {
            if (!PyErr_ExceptionMatches(PyExc_BufferError)) {
                throw py::error_already_set();
            }
            // A strided view, such as memoryview(b)[::2], cannot be read as
            // one run of bytes.
            PyErr_Clear();
            throw py::value_error(std::string(what) +
                                  " must be a contiguous bytes-like object; this " +
                                  Py_TYPE(obj.ptr())->tp_name +
                                  " is not contiguous (bytes(...) makes a contiguous copy)");
        }
    }
    ~byte_view() { PyBuffer_Release(&view_); }
    byte_view(const byte_view &) = delete;
    byte_view &operator=(const byte_view &) = delete;

    // Never null, even for an empty buffer: the core hands the pointer on to
    // memory functions.
    const unsigned char *data() const {
        static const unsigned char none = 0;
        return view_.len == 0 ? &none : static_cast<const unsigned char *>(view_.buf);
    }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

    // Raises ValueError unless the view holds exactly `expected` bytes.
    void require_size(const char *what, std::size_t expected) const {
        if (size() != expected) {
            throw py::value_error(std::string(what) + " must be " + std::to_string(expected) +
                                  " bytes long, not " + std::to_string(size()));
        }
    }

private:
    Py_buffer view_{};
};

// Fills `out` from the operating system's entropy pool, waiting until it is
// initialised. Returns 0, or the errno of the failure. Called without the GIL.
int system_entropy(unsigned char *out, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = getrandom(out, size, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

[[noreturn]] void raise_entropy_error(int err) {
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

// A stack buffer for secret values, wiped when it goes out of scope.
template <std::size_t N>
struct secret_buffer {
    std::array<unsigned char, N> bytes{};
    secret_buffer() = default;
    secret_buffer(const secret_buffer &) = delete;
    secret_buffer &operator=(const secret_buffer &) = delete;
    ~secret_buffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string hex(const unsigned char *p, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

py::bytes bytes_of(const unsigned char *p, std::size_t size) {
    return py::bytes(reinterpret_cast<const char *>(p), size);
}

py::bytes bytes_of(std::span<const std::uint8_t> b) { return bytes_of(b.data(), b.size()); }

enum class key_format { der, pem };

// Runs a call of the key-file layer without the GIL. Its refusals become
// ValueError with its message (and `wrong_kind_hint` added where a private
// key was given for a public one), OpenSSL's own failures RuntimeError.
template <typename F>
auto key_file_call(F &&call, const char *wrong_kind_hint = nullptr) -> decltype(call()) {
    try {
        const py::gil_scoped_release release;
        return call();
    } catch (const files::error &e) {
        if (e.reason() == files::reason::openssl) {
            throw std::runtime_error(e.what());
        }
        std::string message = e.what();
        if (wrong_kind_hint != nullptr && e.reason() == files::reason::wrong_kind &&
            e.found() == files::kind::secret_key) {
            message += wrong_kind_hint;
        }
        throw py::value_error(message);
    }
}

// The view of an optional bytes-like argument (None: no value).
class optional_view {
public:
    optional_view(py::handle obj, const char *what) {
        if (!obj.is_none()) {
            view_.emplace(obj, what);
        }
    }
    [[nodiscard]] bool present() const { return view_.has_value(); }
    [[nodiscard]] std::span<const std::uint8_t> span() const {
        return view_ ? std::span<const std::uint8_t>(view_->data(), view_->size())
                     : std::span<const std::uint8_t>();
    }

private:
    std::optional<byte_view> view_;
};

// A Python hash of public bytes.
py::int_ hash_of(const unsigned char *p, std::size_t size) {
    return py::int_(py::hash(bytes_of(p, size)));
}

class public_key {
public:
    std::array<unsigned char, public_key_size> bytes{};

    static std::unique_ptr<public_key> from_bytes(py::handle data) {
        const byte_view view(data, "a public key");
        view.require_size("a public key", public_key_size);
        auto key = std::make_unique<public_key>();
        std::copy(view.data(), view.data() + public_key_size, key->bytes.begin());
        return key;
    }

    static std::unique_ptr<public_key> decode(py::handle data, key_format format) {
        const byte_view view(data, "data");
        const std::span<const std::uint8_t> in(view.data(), view.size());
        const kelvaris::public_key pk = key_file_call(
            [&] {
                return format == key_format::pem ? files::public_key_from_pem(in)
                                                 : files::public_key_from_der(in);
            },
            format == key_format::pem
                ? " (for a private key, use PrivateKey.from_pem and its public_key())"
                : " (for a private key, use PrivateKey.from_der and its public_key())");
        auto key = std::make_unique<public_key>();
        std::copy(pk.bytes().begin(), pk.bytes().end(), key->bytes.begin());
        return key;
    }

    py::bytes encode(key_format format) const {
        const kelvaris::public_key pk(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
        if (format == key_format::pem) {
            const std::string pem = key_file_call([&] { return files::to_pem(pk); });
            return py::bytes(pem);
        }
        const std::vector<std::uint8_t> der = key_file_call([&] { return files::to_der(pk); });
        return bytes_of(der);
    }

    std::string fingerprint() const {
        const kelvaris::public_key pk(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
        return key_file_call([&] { return files::fingerprint(pk); });
    }

    void verify(py::handle signature, py::handle data) const {
        const byte_view sig(signature, "signature");
        const byte_view msg(data, "data");
        if (sig.size() != signature_size) {
            raise_invalid_signature("invalid signature: a signature is " +
                                    std::to_string(signature_size) + " bytes long, this one " +
                                    std::to_string(sig.size()));
        }
        int status;
        {
            const py::gil_scoped_release release;
            status = crypto_sign_verify(sig.data(), sig.size(), msg.data(), msg.size(),
                                        bytes.data());
        }
        if (status != 0) {
            raise_invalid_signature("invalid signature");
        }
    }
};

// verify_batch: every (public key, signature, data) item checked in one call
// to the core, the GIL released once for the whole batch. The items' buffers
// are held until the core is done.
py::list verify_batch(py::iterable items, unsigned threads) {
    std::vector<py::object> keys;
    std::deque<byte_view> views;
    std::vector<const unsigned char *> sig, msg, pk;
    std::vector<unsigned long long> siglen, msglen;
    for (py::handle item : items) {
        if (!py::isinstance<py::tuple>(item) || py::len(item) != 3) {
            throw py::type_error(std::string("each item must be a tuple (public_key, signature, "
                                             "data), not '") +
                                 Py_TYPE(item.ptr())->tp_name + "'");
        }
        const auto t = py::reinterpret_borrow<py::tuple>(item);
        if (!py::isinstance<public_key>(t[0])) {
            throw py::type_error(std::string("an item's public key must be a kelvaris.PublicKey, "
                                             "not '") +
                                 Py_TYPE(t[0].ptr())->tp_name + "'");
        }
        keys.push_back(py::reinterpret_borrow<py::object>(t[0]));
        const byte_view &s = views.emplace_back(t[1], "signature");
        const byte_view &d = views.emplace_back(t[2], "data");
        sig.push_back(s.data());
        siglen.push_back(s.size());
        msg.push_back(d.data());
        msglen.push_back(d.size());
        pk.push_back(keys.back().cast<const public_key &>().bytes.data());
    }
    std::vector<int> result(sig.size(), -1);
    {
        const py::gil_scoped_release release;
        kelvaris_verify_batch_parallel(sig.size(), sig.data(), siglen.data(), msg.data(),
                                       msglen.data(), pk.data(), result.data(), threads);
    }
    py::list out;
    for (int r : result) {
        out.append(py::bool_(r == 0));
    }
    return out;
}

class private_key {
public:
    // secret seed | message PRF key | public seed | root; bytes 32-63 are
    // the public key.
    unsigned char sk[private_key_size] = {};

    private_key() = default;
    private_key(const private_key &) = delete;
    private_key &operator=(const private_key &) = delete;
    ~private_key() { OPENSSL_cleanse(sk, sizeof sk); }

    const unsigned char *public_bytes() const { return sk + private_key_size - public_key_size; }

    static std::unique_ptr<private_key> generate() {
        auto key = std::make_unique<private_key>();
        int err;
        {
            const py::gil_scoped_release release;
            secret_buffer<seed_size> seed;
            err = system_entropy(seed.bytes.data(), seed.bytes.size());
            if (err == 0) {
                unsigned char pk[public_key_size];
                crypto_sign_seed_keypair(pk, key->sk, seed.bytes.data());
            }
        }
        if (err != 0) {
            raise_entropy_error(err);
        }
        return key;
    }

    static std::unique_ptr<private_key> from_seed(py::handle data) {
        const byte_view seed(data, "seed");
        seed.require_size("seed", seed_size);
        auto key = std::make_unique<private_key>();
        {
            const py::gil_scoped_release release;
            unsigned char pk[public_key_size];
            crypto_sign_seed_keypair(pk, key->sk, seed.data());
        }
        return key;
    }

    // Takes the 64 bytes of a private key and checks that its last 32 bytes
    // are the public key of its first 48, so that a damaged key is refused
    // here rather than making signatures that never verify.
    static std::unique_ptr<private_key> from_bytes(py::handle data) {
        const byte_view view(data, "a private key");
        view.require_size("a private key", private_key_size);
        auto key = std::make_unique<private_key>();
        bool consistent;
        {
            const py::gil_scoped_release release;
            std::copy(view.data(), view.data() + private_key_size, key->sk);
            unsigned char pk[public_key_size];
            secret_buffer<private_key_size> check;
            crypto_sign_seed_keypair(pk, check.bytes.data(), key->sk);
            consistent = CRYPTO_memcmp(pk, key->public_bytes(), public_key_size) == 0;
        }
        if (!consistent) {
            throw py::value_error(
                "not a valid private key: its last 32 bytes are not the public key of its "
                "first 48 (the key is damaged, or these bytes are not a private key)");
        }
        return key;
    }

    py::bytes sign(py::handle data, py::handle randomness) const {
        const byte_view msg(data, "data");
        std::optional<byte_view> given;
        if (!randomness.is_none()) {
            given.emplace(randomness, "randomness");
            given->require_size("randomness", randomness_size);
        }
        // The signature is written straight into a new bytes object, which
        // nothing else can see before it is returned.
        auto result = py::reinterpret_steal<py::bytes>(
            PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(signature_size)));
        if (!result) {
            throw py::error_already_set();
        }
        auto *sig = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(result.ptr()));
        int err = 0;
        int status = 0;
        {
            const py::gil_scoped_release release;
            secret_buffer<randomness_size> fresh;
            const unsigned char *optrand = fresh.bytes.data();
            if (given) {
                optrand = given->data();
            } else {
                err = system_entropy(fresh.bytes.data(), fresh.bytes.size());
            }
            if (err == 0) {
                unsigned long long siglen = 0;
                status = kelvaris_sign_signature_with_randomness(sig, &siglen, msg.data(),
                                                                 msg.size(), sk, optrand);
            }
        }
        if (err != 0) {
            raise_entropy_error(err);
        }
        if (status != 0) {
            // The bytes object holds zeros only and is dropped here.
            throw std::runtime_error(
                "the signature failed its check before release (a fault while signing, or a "
                "damaged secret key); nothing was signed");
        }
        return result;
    }

    // The key is read into the new object's wiped buffer. As in pyca, a
    // password is needed for an encrypted key and refused for one that is
    // not.
    static std::unique_ptr<private_key> decode(py::handle data, py::handle password,
                                               key_format format) {
        const byte_view view(data, "data");
        const optional_view pass(password, "password");
        const std::span<const std::uint8_t> in(view.data(), view.size());
        bool encrypted = false;
        files::passphrase secret;
        if (pass.present()) {
            secret = files::passphrase([&] {
                encrypted = true;
                return files::secret_bytes(pass.span());
            });
        }
        auto key = std::make_unique<private_key>();
        key_file_call([&] {
            const kelvaris::secret_key sk = format == key_format::pem
                                                ? files::secret_key_from_pem(in, secret)
                                                : files::secret_key_from_der(in, secret);
            std::copy(sk.bytes().begin(), sk.bytes().end(), key->sk);
        });
        if (pass.present() && !encrypted) {
            throw py::value_error("a password was given, but the private key is not encrypted");
        }
        return key;
    }

    py::bytes encode(key_format format, py::handle password) const {
        const optional_view pass(password, "password");
        if (pass.present() && pass.span().empty()) {
            throw py::value_error(
                "the password is empty: give a password, or password=None for a key that is "
                "not encrypted");
        }
        const kelvaris::secret_key key(std::span<const std::uint8_t>(sk, private_key_size));
        const files::secret_bytes out = key_file_call([&] {
            if (format == key_format::pem) {
                return pass.present() ? files::to_pem(key, pass.span()) : files::to_pem(key);
            }
            return pass.present() ? files::to_der(key, pass.span()) : files::to_der(key);
        });
        return bytes_of(out.bytes());
    }

    std::unique_ptr<public_key> public_key_of() const {
        auto pk = std::make_unique<public_key>();
        std::copy(public_bytes(), public_bytes() + public_key_size, pk->bytes.begin());
        return pk;
    }
};

}  // namespace

PYBIND11_MODULE(_kelvaris, m) {
    m.doc() = "KELVARIS signatures: the compiled core of the kelvaris package.";
    m.attr("__version__") = KELVARIS_PYTHON_VERSION;
    m.attr("ALGORITHM") = CRYPTO_ALGNAME;
    m.attr("PUBLIC_KEY_SIZE") = public_key_size;
    m.attr("PRIVATE_KEY_SIZE") = private_key_size;
    m.attr("SIGNATURE_SIZE") = signature_size;
    m.attr("SEED_SIZE") = seed_size;
    m.attr("RANDOMNESS_SIZE") = randomness_size;

    invalid_signature_type = PyErr_NewExceptionWithDoc(
        "kelvaris.InvalidSignature",
        "Raised by PublicKey.verify when the signature is not a valid signature of the data "
        "under the key.",
        PyExc_Exception, nullptr);
    if (invalid_signature_type == nullptr) {
        throw py::error_already_set();
    }
    m.add_object("InvalidSignature", py::handle(invalid_signature_type));

    py::class_<public_key> pub(m, "PublicKey", R"doc(
A KELVARIS public key (32 bytes). Make one with PublicKey.from_bytes or
PrivateKey.public_key(). Public keys compare equal when their bytes are equal,
and are hashable.)doc");
    pub.def(py::init([]() -> std::unique_ptr<public_key> {
               throw py::type_error(
                   "PublicKey cannot be created directly: use PublicKey.from_bytes(data) "
                   "or PrivateKey.public_key()");
           }))
        .def_static("from_bytes", &public_key::from_bytes, py::arg("data"),
                    "The public key of these 32 bytes (ValueError for any other length).")
        .def("to_bytes",
             [](const public_key &k) { return bytes_of(k.bytes.data(), k.bytes.size()); },
             "The key's 32 bytes.")
        .def_static(
            "from_pem",
            [](py::handle data) { return public_key::decode(data, key_format::pem); },
            py::arg("data"),
            "The public key of a PEM \"PUBLIC KEY\" block (SubjectPublicKeyInfo), as to_pem() "
            "or `openssl pkey -pubout` writes it. ValueError for anything else.")
        .def_static(
            "from_der",
            [](py::handle data) { return public_key::decode(data, key_format::der); },
            py::arg("data"),
            "The public key of a DER SubjectPublicKeyInfo, as to_der() writes it. ValueError "
            "for anything else, including bytes after the structure.")
        .def(
            "to_pem", [](const public_key &k) { return k.encode(key_format::pem); },
            "The key as a PEM \"PUBLIC KEY\" block (SubjectPublicKeyInfo).")
        .def(
            "to_der", [](const public_key &k) { return k.encode(key_format::der); },
            "The key as a DER SubjectPublicKeyInfo.")
        .def("fingerprint", &public_key::fingerprint,
             "\"SHA256:\" and the unpadded base64 of the SHA-256 of to_der().")
        .def("verify", &public_key::verify, py::arg("signature"), py::arg("data"),
             "Checks that `signature` is a valid signature of `data` under this key; raises "
             "InvalidSignature if it is not. Returns None.")
        .def("__eq__",
             [](const public_key &a, py::handle b) -> py::object {
                 if (!py::isinstance<public_key>(b)) {
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 }
                 return py::bool_(a.bytes == b.cast<const public_key &>().bytes);
             })
        .def("__hash__",
             [](const public_key &k) { return hash_of(k.bytes.data(), k.bytes.size()); })
        .def("__repr__", [](const public_key &k) {
            return "<kelvaris.PublicKey " + hex(k.bytes.data(), k.bytes.size()) + ">";
        });

    py::class_<private_key> priv(m, "PrivateKey", R"doc(
A KELVARIS private key (64 bytes), held in memory that is overwritten with
zeros when the object is freed. Make one with PrivateKey.generate(),
PrivateKey.from_seed or PrivateKey.from_bytes. Its repr shows only the public
key; equality compares in constant time.)doc");
    priv.def(py::init([]() -> std::unique_ptr<private_key> {
                throw py::type_error(
                    "PrivateKey cannot be created directly: use PrivateKey.generate(), "
                    "PrivateKey.from_seed(seed) or PrivateKey.from_bytes(data)");
            }))
        .def_static("generate", &private_key::generate,
                    "A new private key from the operating system's entropy.")
        .def_static("from_seed", &private_key::from_seed, py::arg("seed"),
                    "The private key made from this 48-byte seed; the same seed always gives "
                    "the same key.")
        .def_static("from_bytes", &private_key::from_bytes, py::arg("data"),
                    "The private key of these 64 bytes, as to_bytes() gives them. ValueError "
                    "for any other length, or when the bytes are not a consistent key.")
        .def("sign", &private_key::sign, py::arg("data"), py::kw_only(),
             py::arg("randomness") = py::none(),
             "The 17088-byte signature of `data`. Each signature uses 16 fresh random bytes "
             "from the operating system; `randomness` (16 bytes) supplies them instead, for "
             "reproducible signatures.")
        .def_static(
            "from_pem",
            [](py::handle data, py::handle password) {
                return private_key::decode(data, password, key_format::pem);
            },
            py::arg("data"), py::arg("password") = py::none(),
            "The private key of a PEM \"PRIVATE KEY\" block (PKCS#8), or of an \"ENCRYPTED "
            "PRIVATE KEY\" block with its password. ValueError for anything else: a wrong or "
            "missing password, a password for a key that is not encrypted, another algorithm's "
            "key, a damaged key.")
        .def_static(
            "from_der",
            [](py::handle data, py::handle password) {
                return private_key::decode(data, password, key_format::der);
            },
            py::arg("data"), py::arg("password") = py::none(),
            "The private key of a DER PKCS#8 PrivateKeyInfo, or of an EncryptedPrivateKeyInfo "
            "with its password. ValueError as for from_pem.")
        .def(
            "to_pem",
            [](const private_key &k, py::handle password) {
                return k.encode(key_format::pem, password);
            },
            py::arg("password") = py::none(),
            "The key as a PEM PKCS#8 block: \"PRIVATE KEY\", or with a password (not empty) "
            "\"ENCRYPTED PRIVATE KEY\", encrypted with AES-256-CBC under a key that scrypt "
            "(N=16384, r=8, p=1, random salt) derives from the password. The result is an "
            "ordinary bytes object, which is not wiped.")
        .def(
            "to_der",
            [](const private_key &k, py::handle password) {
                return k.encode(key_format::der, password);
            },
            py::arg("password") = py::none(),
            "The key as a DER PKCS#8 PrivateKeyInfo, or with a password an "
            "EncryptedPrivateKeyInfo, as for to_pem.")
        .def("public_key", &private_key::public_key_of, "The public key of this key.")
        .def("to_bytes",
             [](const private_key &k) { return bytes_of(k.sk, private_key_size); },
             "A copy of the key's 64 secret bytes, in a bytes object that is not wiped: keep "
             "it only as long as needed.")
        .def("__eq__",
             [](const private_key &a, py::handle b) -> py::object {
                 if (!py::isinstance<private_key>(b)) {
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 }
                 const auto &other = b.cast<const private_key &>();
                 return py::bool_(CRYPTO_memcmp(a.sk, other.sk, private_key_size) == 0);
             })
        // Equal keys have equal public halves, so hashing those is consistent
        // with equality and reveals nothing secret.
        .def("__hash__",
             [](const private_key &k) { return hash_of(k.public_bytes(), public_key_size); })
        .def("__repr__", [](const private_key &k) {
            return "<kelvaris.PrivateKey for public key " +
                   hex(k.public_bytes(), public_key_size) + ">";
        });

    m.def("verify_batch", &verify_batch, py::arg("items"), py::kw_only(),
          py::arg("threads") = 1,
          "[ok, ...] for items [(public_key, signature, data), ...]: ok is True when the "
          "signature is a valid signature of the data under the key, False otherwise (also for "
          "a signature of the wrong length). Several signatures are verified at once, faster "
          "per signature than PublicKey.verify one by one, on up to `threads` cores (0: all); "
          "the GIL is released for the whole batch. TypeError for an item that is not such a "
          "tuple.");

    // PrivateKey.sign_file and PublicKey.verify_file (signature_files.cpp).
    kelvaris_python::add_signature_files(
        pub, priv, invalid_signature_type,
        {[](py::handle k) {
             const auto &key = k.cast<const public_key &>();
             return kelvaris::public_key(std::span<const std::uint8_t>(key.bytes));
         },
         [](py::handle k) {
             const auto &key = k.cast<const private_key &>();
             return kelvaris::secret_key(std::span<const std::uint8_t>(key.sk, private_key_size));
         }});

    // The classes present themselves as members of the package.
    pub.attr("__module__") = "kelvaris";
    priv.attr("__module__") = "kelvaris";
}
