// PrivateKey and PublicKey.
//
// - Keys are made only by the factory methods (generate, from_seed,
//   from_bytes, from_pem, ...): the classes are final and refuse __new__, so
//   no key object exists without a key in it.
// - Public keys pickle and copy by value (their 32 bytes). Private keys do
//   not pickle, under any protocol (TypeError, as pyca's keys): writing a
//   secret out is done on purpose, with to_pem(password) or to_bytes().
//   copy.copy and copy.deepcopy of a private key return the key itself,
//   which never changes, rather than a second copy of the secret.
// - Only the functions that take all their randomness from the caller are
//   used: keys come from crypto_sign_seed_keypair with a seed from
//   getrandom(2), signatures from kelvaris_sign_signature_with_randomness
//   with 16 bytes from getrandom(2) or from the caller. The library's
//   process-wide random byte generator is never touched.
// - The GIL is released while the core works (key generation, signing,
//   verification, scrypt, waiting for system entropy).
#include "python/src/keys.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kelvaris::python {

// ------------------------------------------------------------ PublicKey

std::unique_ptr<public_key> public_key::from_bytes(buffer_arg data) {
    // The caller's data is copied into the new key, so a bytearray changed afterwards does not
    // change the key.
    const byte_view view(data, "a public key");
    // The length is the one thing checked here, and it must be checked before the copy below,
    // which reads exactly 32 bytes whatever the view holds. Whatever 32 bytes are given become a
    // key.
    view.require_size("a public key", public_key_size);
    auto key = std::make_unique<public_key>();
    std::copy(view.data(), view.data() + public_key_size, key->bytes.begin());
    return key;
}

// Reads a key file and keeps just its 32 key bytes; the format decides both the parser and the
// hint handed to key_file_call for its error message. The hint names the private key factory of
// the same format, since giving the wrong half of a key pair is an easy mistake.
std::unique_ptr<public_key> public_key::decode(buffer_arg data, key_format format) {
    const byte_view view(data, "data");
    // The qualified name matters: inside this namespace a plain public_key means the Python-facing
    // class, while the file functions work with the core library's type of the same name.
    const kelvaris::public_key pk = key_file_call(
        [&] {
            return format == key_format::pem ? files::public_key_from_pem(view.span())
                                             : files::public_key_from_der(view.span());
        },
        format == key_format::pem
            ? " (for a private key, use PrivateKey.from_pem and its public_key())"
            : " (for a private key, use PrivateKey.from_der and its public_key())");
    auto key = std::make_unique<public_key>();
    std::copy(pk.bytes().begin(), pk.bytes().end(), key->bytes.begin());
    return key;
}

// Builds the core library's key from the stored bytes for the call and lets the file functions
// write it. PEM comes back as a string and DER as a byte vector, so each has its own conversion to
// Python bytes.
py::bytes public_key::encode(key_format format) const {
    const kelvaris::public_key pk(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    if (format == key_format::pem) {
        const std::string pem = key_file_call([&] { return files::to_pem(pk); });
        return py::bytes(pem);
    }
    const std::vector<std::uint8_t> der = key_file_call([&] { return files::to_der(pk); });
    return bytes_of(der);
}

std::string public_key::fingerprint() const {
    const kelvaris::public_key pk(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    return key_file_call([&] { return files::fingerprint(pk); });
}

// Success is a plain return and failure is an exception, so a caller cannot overlook a bad
// signature by ignoring a return value.
void public_key::verify(buffer_arg signature, buffer_arg data) const {
    const byte_view sig(signature, "signature");
    const byte_view msg(data, "data");
    // A wrong length raises the same exception as a wrong signature, so callers have one case to
    // handle. A signature of 100 bytes, for example, is refused here with both lengths, 17088 and
    // 100, in the message, and the core is not called.
    if (sig.size() != signature_size) {
        raise_invalid_signature("invalid signature: a signature is " +
                                std::to_string(signature_size) + " bytes long, this one " +
                                std::to_string(sig.size()));
    }
    // The status is declared outside the block because raising a Python exception needs the GIL:
    // the block records the result, and the test after it runs once the GIL is held again.
    int status;
    {
        const py::gil_scoped_release release;
        status = crypto_sign_verify(sig.data(), sig.size(), msg.data(), msg.size(), bytes.data());
    }
    if (status != 0) {
        raise_invalid_signature("invalid signature");
    }
}

// ------------------------------------------------------------ PrivateKey

std::unique_ptr<private_key> private_key::generate() {
    // The object is made first so that the secret key is written directly into its final place. If
    // an error is raised below, the unique_ptr frees it and no half-made key reaches Python.
    auto key = std::make_unique<private_key>();
    int err;
    {
        const py::gil_scoped_release release;
        // Declared after the GIL release, so it is destroyed before the GIL is taken back; the
        // seed does not outlive this block.
        secret_buffer<seed_size> seed;
        err = system_entropy(seed.bytes.data(), seed.bytes.size());
        // A key is derived only from a seed that was completely filled. On failure key->sk is not
        // written, and err carries the reason out to where the GIL is held and the exception can
        // be raised.
        if (err == 0) {
            // The core insists on writing the public key separately as well. This copy is dropped,
            // because the secret key already ends with the same 32 bytes.
            unsigned char pk[public_key_size];
            crypto_sign_seed_keypair(pk, key->sk, seed.bytes.data());
        }
    }
    if (err != 0) {
        raise_entropy_error(err);
    }
    return key;
}

// The same derivation as in generate, with the caller's seed in place of system entropy, so there
// is no entropy error to report and the result depends on the seed alone.
std::unique_ptr<private_key> private_key::from_seed(buffer_arg data) {
    const byte_view seed(data, "seed");
    // crypto_sign_seed_keypair takes a bare pointer with no length and reads 48 bytes from it, so
    // the size has to be settled before the call.
    seed.require_size("seed", seed_size);
    auto key = std::make_unique<private_key>();
    {
        const py::gil_scoped_release release;
        unsigned char pk[public_key_size];
        crypto_sign_seed_keypair(pk, key->sk, seed.data());
    }
    return key;
}

// Takes the 64 bytes of a private key and checks that its last 32 bytes are
// the public key of its first 48, so that a damaged key is refused here
// rather than making signatures that never verify.
std::unique_ptr<private_key> private_key::from_bytes(buffer_arg data) {
    const byte_view view(data, "a private key");
    // The extra hint is chosen by the length given: 48 bytes adds the advice about from_seed,
    // while 47 or 65 bytes pass nullptr and get the size message without it.
    view.require_size("a private key", private_key_size,
                      view.size() == seed_size
                          ? " (48 bytes is the size of a seed: PrivateKey.from_seed(seed) makes "
                            "the key of a seed)"
                          : nullptr);
    auto key = std::make_unique<private_key>();
    bool consistent;
    {
        const py::gil_scoped_release release;
        // The copy comes before the check so that the check runs on the very bytes that are kept.
        // The caller's buffer may be writable, and another thread can run while the GIL is
        // released.
        std::copy(view.data(), view.data() + private_key_size, key->sk);
        unsigned char pk[public_key_size];
        secret_buffer<private_key_size> check;
        // Derives the whole key again from its first 48 bytes, used as a seed. The two ranges
        // overlap: the public key is bytes 32 to 63, so bytes 32 to 47 belong to both the seed and
        // the public key, and bytes 48 to 63 are what the derivation really has to reproduce.
        crypto_sign_seed_keypair(pk, check.bytes.data(), key->sk);
        consistent = CRYPTO_memcmp(pk, key->public_bytes(), public_key_size) == 0;
    }
    // Thrown after the block, with the GIL held again; the rejected key is freed with its
    // unique_ptr as the exception leaves.
    if (!consistent) {
        throw py::value_error(
            "not a valid private key: its last 32 bytes are not the public key of its first 48 "
            "(the key is damaged, or these bytes are not a private key)");
    }
    return key;
}

py::bytes private_key::sign(buffer_arg data, optional_buffer_arg randomness) const {
    // The views and the size check of the randomness come before the GIL is released, since they
    // deal with Python objects and may raise. The block below then works with plain pointers and
    // lengths.
    const byte_view msg(data, "data");
    const optional_view given(randomness, "randomness");
    if (given.present()) {
        (*given).require_size("randomness", randomness_size);
    }
    // The signature is written straight into a new bytes object, which
    // nothing else can see before it is returned.
    auto result = py::reinterpret_steal<py::bytes>(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(signature_size)));
    // A null result means that Python could not allocate the object and has already set its own
    // exception, which error_already_set passes on unchanged.
    if (!result) {
        throw py::error_already_set();
    }
    // Writing into a bytes object is allowed only while it is new and has no other owner. The
    // pointer stays valid during signing because result holds the reference.
    auto *sig = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(result.ptr()));
    // Two separate results: err is for failing to get entropy, status for failing to sign. Both
    // start at zero because one of the steps may be skipped: err is not set when the caller gives
    // randomness, and status is not set when entropy fails.
    int err = 0;
    int status = 0;
    {
        const py::gil_scoped_release release;
        secret_buffer<randomness_size> fresh;
        // Points at the local buffer by default and is redirected when the caller supplies the 16
        // bytes. With the same key, data and randomness the signature comes out the same.
        const unsigned char *optrand = fresh.bytes.data();
        if (given.present()) {
            optrand = (*given).data();
        } else {
            err = system_entropy(fresh.bytes.data(), fresh.bytes.size());
        }
        if (err == 0) {
            // The core reports the length through this variable, but the result object was already
            // made with the fixed signature size, so the value is not needed afterwards.
            unsigned long long siglen = 0;
            status = kelvaris_sign_signature_with_randomness(sig, &siglen, msg.data(), msg.size(),
                                                             sk, optrand);
        }
    }
    // This test must stay: when entropy fails, status is still 0, and without it the bytes object
    // would be returned with no signature written into it.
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
// password is needed for an encrypted key (None and an empty password are
// none: TypeError) and refused for one that is not (TypeError); a wrong one
// is a ValueError.
std::unique_ptr<private_key> private_key::decode(buffer_arg data, optional_buffer_arg password,
                                                 key_format format) {
    const byte_view view(data, "data");
    const optional_view pass(password, "password");
    // Set by the callback below, which the file reader calls when it needs a passphrase. It is how
    // this function learns, after the parse, whether the password was used.
    bool encrypted = false;
    files::passphrase secret;
    // Without a password the passphrase stays default-constructed, and an encrypted key then fails
    // in the reader. With one, the password is handed over on demand, not up front, so that the
    // reader's request itself shows that the key is encrypted.
    if (pass.present()) {
        secret = files::passphrase([&] {
            encrypted = true;
            // The flag is set before this test, so an empty password for an encrypted key is
            // reported as a missing passphrase. An empty password for a plain key never gets here
            // and is refused after the parse, like other passwords that were not needed.
            if (pass.span().empty()) {
                throw files::error(files::reason::passphrase_needed,
                                   "an encrypted key: a passphrase is needed, and the password "
                                   "given is empty");
            }
            return files::secret_bytes(pass.span());
        });
    }
    auto key = std::make_unique<private_key>();
    // The core's secret key lives only inside the lambda: its bytes are copied into the new object
    // and it is destroyed before the lambda returns.
    key_file_call([&] {
        const kelvaris::secret_key sk = format == key_format::pem
                                            ? files::secret_key_from_pem(view.span(), secret)
                                            : files::secret_key_from_der(view.span(), secret);
        std::copy(sk.bytes().begin(), sk.bytes().end(), key->sk);
    });
    // Tested after parsing, so unreadable data is reported as such first. For example, password
    // b"abc" with a plain key parses well, the callback is not called, encrypted stays false and
    // the finished key is discarded with a TypeError.
    if (pass.present() && !encrypted) {
        throw py::type_error("a password was given, but the private key is not encrypted");
    }
    return key;
}

// The private counterpart of public_key::encode, with the choice of encryption added: a password
// that is present selects the encrypting overload of to_pem or to_der, and None the plain one.
py::bytes private_key::encode(key_format format, optional_buffer_arg password) const {
    const optional_view pass(password, "password");
    // Refused before anything is written, because an empty password could be taken for a wish
    // either to encrypt or not to. Reading differs here: decode treats an empty password as none
    // given and raises a TypeError.
    if (pass.present() && pass.span().empty()) {
        throw py::value_error(
            "the password is empty: give a password, or password=None for a key that is not "
            "encrypted");
    }
    const kelvaris::secret_key key(std::span<const std::uint8_t>(sk, private_key_size));
    // The encoded key stays in secret_bytes until the last step, where it is copied into the
    // Python bytes object that the caller receives.
    const files::secret_bytes out = key_file_call([&] {
        if (format == key_format::pem) {
            return pass.present() ? files::to_pem(key, pass.span()) : files::to_pem(key);
        }
        return pass.present() ? files::to_der(key, pass.span()) : files::to_der(key);
    });
    return bytes_of(out.bytes());
}

// Needs no computation: the public key is copied out of the secret key. The result is an
// independent object that stays valid after the private key is freed.
std::unique_ptr<public_key> private_key::public_key_of() const {
    auto pk = std::make_unique<public_key>();
    std::copy(public_bytes(), public_bytes() + public_key_size, pk->bytes.begin());
    return pk;
}

// ------------------------------------------------------------ bindings

namespace {

// A Python hash of public bytes.
py::int_ hash_of(const unsigned char *p, std::size_t size) {
    // Goes through a temporary bytes object, so a key's hash equals Python's hash of the same
    // bytes. Python normally salts that hash per process, so it must not be stored or compared
    // between runs.
    return py::int_(py::hash(bytes_of(p, size)));
}

// These messages are arrays at namespace scope because they are passed as template arguments to
// refuse_direct_creation, which needs objects with static storage; a string literal cannot be used
// there.
constexpr char public_key_new_refused[] =
    "kelvaris.PublicKey cannot be created directly: use PublicKey.from_bytes(data), "
    "PublicKey.from_pem(data) or PrivateKey.public_key()";
constexpr char private_key_new_refused[] =
    "kelvaris.PrivateKey cannot be created directly: use PrivateKey.generate(), "
    "PrivateKey.from_seed(seed), PrivateKey.from_bytes(data) or PrivateKey.from_pem(data)";

// Methods take self by position only (py::pos_only() after it where they
// have named parameters), as Python's own methods do and as their
// signatures say.
void bind_public_key(py::module_ &m) {
    // With is_final, Python code cannot subclass the class, which would otherwise be another way
    // to an object that did not come from a factory.
    py::class_<public_key> cls(m, "PublicKey", py::is_final(), R"doc(
A KELVARIS public key (32 bytes). Make one with PublicKey.from_bytes,
PublicKey.from_pem or PublicKey.from_der, or PrivateKey.public_key(). Public
keys compare equal when their bytes are equal, are hashable, and pickle and
copy by value. Buffer, in the signatures, is any bytes-like object (bytes,
bytearray, memoryview, mmap, ...).)doc");
    refuse_direct_creation<public_key_new_refused>(cls);

    // The texts are kept in named strings because pybind11 is given plain char pointers. It copies
    // them when a method is bound, so they need to last only until the chain of definitions below
    // ends; the texts built inline in that chain last as long.
    const auto from_bytes_doc = signature_doc(
        "from_bytes(data: Buffer) -> PublicKey",
        "The public key of these 32 bytes (ValueError for any other length).");
    const auto from_public_bytes_doc = signature_doc(
        "from_public_bytes(data: Buffer) -> PublicKey",
        "The same as from_bytes, under pyca's name for it.");
    const auto from_pem_doc = signature_doc(
        "from_pem(data: Buffer) -> PublicKey",
        "The public key of a PEM \"PUBLIC KEY\" block (SubjectPublicKeyInfo), as to_pem() or "
        "`openssl pkey -pubout` writes it. ValueError for anything else.");
    const auto from_der_doc = signature_doc(
        "from_der(data: Buffer) -> PublicKey",
        "The public key of a DER SubjectPublicKeyInfo, as to_der() writes it. ValueError for "
        "anything else, including bytes after the structure.");
    const auto to_bytes_doc = signature_doc("to_bytes(self) -> bytes", "The key's 32 bytes.");
    const auto public_bytes_raw_doc = signature_doc(
        "public_bytes_raw(self) -> bytes", "The same as to_bytes, under pyca's name for it.");
    const auto to_pem_doc = signature_doc(
        "to_pem(self) -> bytes", "The key as a PEM \"PUBLIC KEY\" block (SubjectPublicKeyInfo).");
    const auto to_der_doc =
        signature_doc("to_der(self) -> bytes", "The key as a DER SubjectPublicKeyInfo.");
    const auto fingerprint_doc = signature_doc(
        "fingerprint(self) -> str",
        "\"SHA256:\" and the unpadded base64 of the SHA-256 of to_der().");
    const auto verify_doc = signature_doc(
        "verify(self, signature: Buffer, data: Buffer) -> None",
        "Checks that `signature` is a valid signature of `data` under this key; raises "
        "InvalidSignature if it is not. Returns None.");

    // The two names for raw bytes are bound to one C++ function, so they cannot drift apart. The
    // PEM and DER entries are small lambdas that fix the format, which keeps key_format out of the
    // Python interface.
    cls.def_static("from_bytes", &public_key::from_bytes, py::arg("data"), from_bytes_doc.c_str())
        .def_static("from_public_bytes", &public_key::from_bytes, py::arg("data"),
                    from_public_bytes_doc.c_str())
        .def_static(
            "from_pem", [](buffer_arg data) { return public_key::decode(data, key_format::pem); },
            py::arg("data"), from_pem_doc.c_str())
        .def_static(
            "from_der", [](buffer_arg data) { return public_key::decode(data, key_format::der); },
            py::arg("data"), from_der_doc.c_str())
        .def("to_bytes", &public_key::to_bytes, to_bytes_doc.c_str())
        .def("public_bytes_raw", &public_key::to_bytes, public_bytes_raw_doc.c_str())
        .def(
            "to_pem", [](const public_key &k) { return k.encode(key_format::pem); },
            to_pem_doc.c_str())
        .def(
            "to_der", [](const public_key &k) { return k.encode(key_format::der); },
            to_der_doc.c_str())
        .def("fingerprint", &public_key::fingerprint, fingerprint_doc.c_str())
        .def("verify", &public_key::verify, py::pos_only(), py::arg("signature"), py::arg("data"),
             verify_doc.c_str())
        .def(
            "__eq__",
            [](const public_key &a, py::object b) -> py::object {
                // The other operand is taken as a plain object so that a foreign type gives
                // NotImplemented, not a conversion error. Python then tries the other side and
                // finally falls back to identity, so key == 5 is False and key != 5 is True.
                if (!py::isinstance<public_key>(b)) {
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                }
                // An ordinary comparison is enough, as public keys are not secret. pybind11 marks
                // a class with __eq__ but no __hash__ as unhashable, so the __hash__ below has to
                // stay with it.
                return py::bool_(a.bytes == b.cast<const public_key &>().bytes);
            },
            py::arg("other"), py::pos_only(),
            signature_doc("__eq__(self, other, /)", "Equal when the keys' bytes are.").c_str())
        .def(
            "__hash__", [](const public_key &k) { return hash_of(k.bytes.data(), k.bytes.size()); },
            signature_doc("__hash__(self, /)", "A hash of the key's bytes.").c_str())
        .def(
            "__repr__",
            [](const public_key &k) {
                // Shows the whole key: 32 bytes give 64 hex digits.
                return "<kelvaris.PublicKey " + hex(k.bytes.data(), k.bytes.size()) + ">";
            },
            signature_doc("__repr__(self, /)", "The key's bytes in hex.").c_str())
        // Compiled functions cannot be pickled by name, so the key is
        // rebuilt with operator.methodcaller("from_bytes", bytes)(PublicKey):
        // the pickle names only operator.methodcaller and kelvaris.PublicKey,
        // and loading it checks the bytes as from_bytes does.
        .def(
            "__reduce__",
            [](const public_key &k) {
                const py::object methodcaller =
                    py::module_::import("operator").attr("methodcaller");
                // Pickle calls the first item with the second as its arguments, which comes to
                // PublicKey.from_bytes(data). Existing pickles therefore depend on the names
                // PublicKey and from_bytes; renaming either would make them unloadable.
                return py::make_tuple(methodcaller("from_bytes", k.to_bytes()),
                                      py::make_tuple(py::type::of<public_key>()));
            },
            signature_doc("__reduce__(self, /)",
                          "For pickle and copy: the key is rebuilt from its 32 bytes.")
                .c_str());
}

void bind_private_key(py::module_ &m) {
    // Follows the public class in its layout: final, no direct creation, named doc strings first
    // and then one chain of definitions. The differences are in the secrets: comparison, repr,
    // hash, pickling and copying are each written so as not to expose or duplicate them.
    py::class_<private_key> cls(m, "PrivateKey", py::is_final(), R"doc(
A KELVARIS private key (64 bytes), held in memory that is overwritten with
zeros when the object is freed. Make one with PrivateKey.generate(),
PrivateKey.from_seed, PrivateKey.from_bytes, PrivateKey.from_pem or
PrivateKey.from_der. Its repr shows only the public key; equality compares in
constant time. It cannot be pickled (TypeError): write it out with
to_pem(password) or to_bytes(). copy.copy and copy.deepcopy return the key
itself, which never changes. Buffer, in the signatures, is any bytes-like
object (bytes, bytearray, memoryview, mmap, ...).)doc");
    refuse_direct_creation<private_key_new_refused>(cls);

    const auto generate_doc = signature_doc(
        "generate() -> PrivateKey", "A new private key from the operating system's entropy.");
    const auto from_seed_doc = signature_doc(
        "from_seed(seed: Buffer) -> PrivateKey",
        "The private key made from this 48-byte seed; the same seed always gives the same key.");
    const auto from_bytes_doc = signature_doc(
        "from_bytes(data: Buffer) -> PrivateKey",
        "The private key of these 64 bytes, as to_bytes() gives them. ValueError for any other "
        "length, or when the bytes are not a consistent key.");
    const auto from_private_bytes_doc = signature_doc(
        "from_private_bytes(data: Buffer) -> PrivateKey",
        "The same as from_bytes, under pyca's name for it: the 64 bytes of a private key (a "
        "48-byte seed goes to from_seed).");
    const auto from_pem_doc = signature_doc(
        "from_pem(data: Buffer, password: Optional[Buffer] = None) -> PrivateKey",
        "The private key of a PEM \"PRIVATE KEY\" block (PKCS#8), or of an \"ENCRYPTED PRIVATE "
        "KEY\" block with its password. As in pyca: TypeError for an encrypted key without a "
        "password (an empty password is none) and for a password given for a key that is not "
        "encrypted; ValueError for a wrong password and anything else that is not such a key "
        "(another algorithm's key, a damaged key).");
    const auto from_der_doc = signature_doc(
        "from_der(data: Buffer, password: Optional[Buffer] = None) -> PrivateKey",
        "The private key of a DER PKCS#8 PrivateKeyInfo, or of an EncryptedPrivateKeyInfo with "
        "its password. Exceptions as for from_pem.");
    // The signature text is written by hand, so it has to be kept in step with the argument list
    // bound below, where kw_only makes randomness a keyword argument and None its default.
    const auto sign_doc = signature_doc(
        "sign(self, data: Buffer, *, randomness: Optional[Buffer] = None) -> bytes",
        "The 17088-byte signature of `data`. Each signature uses 16 fresh random bytes from the "
        "operating system; `randomness` (16 bytes) supplies them instead, for reproducible "
        "signatures.");
    const auto to_pem_doc = signature_doc(
        "to_pem(self, password: Optional[Buffer] = None) -> bytes",
        "The key as a PEM PKCS#8 block: \"PRIVATE KEY\", or with a password (not empty) "
        "\"ENCRYPTED PRIVATE KEY\", encrypted with AES-256-CBC under a key that scrypt "
        "(N=16384, r=8, p=1, random salt) derives from the password. The result is an "
        "ordinary bytes object, which is not wiped.");
    const auto to_der_doc = signature_doc(
        "to_der(self, password: Optional[Buffer] = None) -> bytes",
        "The key as a DER PKCS#8 PrivateKeyInfo, or with a password an EncryptedPrivateKeyInfo, "
        "as for to_pem.");
    const auto public_key_doc =
        signature_doc("public_key(self) -> PublicKey", "The public key of this key.");
    const auto to_bytes_doc = signature_doc(
        "to_bytes(self) -> bytes",
        "A copy of the key's 64 secret bytes, in a bytes object that is not wiped: keep it only "
        "as long as needed.");
    const auto private_bytes_raw_doc = signature_doc(
        "private_bytes_raw(self) -> bytes", "The same as to_bytes, under pyca's name for it.");

    cls.def_static("generate", &private_key::generate, generate_doc.c_str())
        .def_static("from_seed", &private_key::from_seed, py::arg("seed"), from_seed_doc.c_str())
        .def_static("from_bytes", &private_key::from_bytes, py::arg("data"),
                    from_bytes_doc.c_str())
        .def_static("from_private_bytes", &private_key::from_bytes, py::arg("data"),
                    from_private_bytes_doc.c_str())
        .def_static(
            "from_pem",
            [](buffer_arg data, optional_buffer_arg password) {
                // A password left out arrives as None and becomes an absent optional, which decode
                // tells apart from an empty one.
                return private_key::decode(data, password, key_format::pem);
            },
            py::arg("data"), py::arg("password") = py::none(), from_pem_doc.c_str())
        .def_static(
            "from_der",
            [](buffer_arg data, optional_buffer_arg password) {
                return private_key::decode(data, password, key_format::der);
            },
            py::arg("data"), py::arg("password") = py::none(), from_der_doc.c_str())
        .def("sign", &private_key::sign, py::pos_only(), py::arg("data"), py::kw_only(),
             py::arg("randomness") = py::none(), sign_doc.c_str())
        .def(
            "to_pem",
            [](const private_key &k, optional_buffer_arg password) {
                return k.encode(key_format::pem, password);
            },
            py::pos_only(), py::arg("password") = py::none(), to_pem_doc.c_str())
        .def(
            "to_der",
            [](const private_key &k, optional_buffer_arg password) {
                return k.encode(key_format::der, password);
            },
            py::pos_only(), py::arg("password") = py::none(), to_der_doc.c_str())
        .def("public_key", &private_key::public_key_of, public_key_doc.c_str())
        .def("to_bytes", &private_key::to_bytes, to_bytes_doc.c_str())
        .def("private_bytes_raw", &private_key::to_bytes, private_bytes_raw_doc.c_str())
        .def(
            "__eq__",
            [](const private_key &a, py::object b) -> py::object {
                // A PublicKey also lands here, so a private key never equals its own public key,
                // although the two have the same hash. Equal hashes of unequal objects are
                // harmless in a dict or set, which go on to compare with __eq__.
                if (!py::isinstance<private_key>(b)) {
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                }
                const auto &other = b.cast<const private_key &>();
                // The time taken depends on the length, not on where the first difference lies, so
                // timing does not tell how many leading bytes of a guess are right. An ordinary
                // comparison, which may stop early, would.
                return py::bool_(CRYPTO_memcmp(a.sk, other.sk, private_key_size) == 0);
            },
            py::arg("other"), py::pos_only(),
            signature_doc("__eq__(self, other, /)",
                          "Equal when the keys' bytes are, compared in constant time.")
                .c_str())
        // Equal keys have equal public halves, so hashing those is consistent
        // with equality and reveals nothing secret.
        .def(
            "__hash__",
            [](const private_key &k) { return hash_of(k.public_bytes(), public_key_size); },
            signature_doc("__hash__(self, /)", "A hash of the public key's bytes.").c_str())
        .def(
            "__repr__",
            [](const private_key &k) {
                return "<kelvaris.PrivateKey for public key " +
                       hex(k.public_bytes(), public_key_size) + ">";
            },
            signature_doc("__repr__(self, /)", "The public key's bytes in hex, nothing secret.")
                .c_str())
        .def(
            "__reduce__",
            [](const private_key &) -> py::tuple {
                // Python's default __reduce_ex__ calls an overridden __reduce__ whatever the
                // protocol, so this one refusal covers them all. The return type is spelled out
                // because a body that only throws would be deduced as void. Copying does not end
                // up here: the copy module looks for __copy__ and __deepcopy__ first, and those
                // return by reference, so pybind11 hands back the existing Python object.
                throw py::type_error(
                    "cannot pickle 'kelvaris.PrivateKey' object: a private key is written out "
                    "only on purpose, with to_pem(password) or to_bytes()");
            },
            signature_doc("__reduce__(self, /)",
                          "Refused (TypeError): private keys are not pickled.")
                .c_str())
        .def(
            "__copy__", [](const private_key &k) -> const private_key & { return k; },
            py::return_value_policy::reference,
            signature_doc("__copy__(self, /)", "The key itself: it never changes.").c_str())
        .def(
            "__deepcopy__",
            [](const private_key &k, const py::object &) -> const private_key & { return k; },
            py::arg("memo"), py::pos_only(), py::return_value_policy::reference,
            signature_doc("__deepcopy__(self, memo, /)", "The key itself: it never changes.")
                .c_str());
}

}  // namespace

// Adds both classes to the module. Both must be registered before Python calls
// PrivateKey.public_key(), because pybind11 cannot convert a returned public_key whose type it
// does not know.
void bind_keys(py::module_ &m) {
    bind_public_key(m);
    bind_private_key(m);
}

}  // namespace kelvaris::python
