// The compiled half of the Python package `kelvaris`: the module's
// constants, InvalidSignature, and the parts that define its classes and
// functions (keys.cpp: PrivateKey and PublicKey; verify.cpp: verify_batch;
// signature_files.cpp: PrivateKey.sign_file and PublicKey.verify_file).
//
// - Arguments are read in place through the buffer protocol: any contiguous
//   bytes-like object (bytes, bytearray, memoryview, mmap, array) is accepted
//   and a message is never copied (common.hpp).
// - The GIL is released while the core works, so Python threads sign and
//   verify in parallel. The module holds no parallel signer of its own: it
//   is built without the library's worker pool, and needs no oneTBB.
// - A private key's 64 bytes live only in the C++ object that the Python
//   object owns, and are overwritten with zeros when it is freed. Seeds and
//   per-signature random bytes drawn here are wiped after use.
// - Key files (PEM and DER, SubjectPublicKeyInfo and PKCS#8) go through the
//   key-file layer (files/files.hpp, over OpenSSL and the kelvaris
//   provider), also without the GIL: decrypting or encrypting a private key
//   runs scrypt, which is slow on purpose.
// - Every function's docstring carries its signature (common.hpp,
//   signature_doc), so help() and inspect.signature() show its parameters;
//   pybind11's own generated signatures are turned off.
// - Classes are named as members of the package ("kelvaris.PrivateKey") in
//   every message.
#include "python/src/common.hpp"
#include "python/src/keys.hpp"
#include "python/src/signature_files.hpp"
#include "python/src/verify.hpp"

namespace py = pybind11;
using namespace kelvaris::python;

namespace {

// kelvaris.InvalidSignature derives from cryptography's InvalidSignature
// when pyca's package can be imported, so that code written for pyca's keys
// catches it; otherwise from Exception.
py::object invalid_signature_base() {
    try {
        return py::module_::import("cryptography.exceptions").attr("InvalidSignature");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        return py::reinterpret_borrow<py::object>(PyExc_Exception);
    }
}

}  // namespace

PYBIND11_MODULE(_kelvaris, m) {
    py::options options;
    options.disable_function_signatures();

    m.doc() = "KELVARIS signatures: the compiled core of the kelvaris package.";
    m.attr("__version__") = KELVARIS_PYTHON_VERSION;
    m.attr("ALGORITHM") = CRYPTO_ALGNAME;
    m.attr("PUBLIC_KEY_SIZE") = public_key_size;
    m.attr("PRIVATE_KEY_SIZE") = private_key_size;
    m.attr("SIGNATURE_SIZE") = signature_size;
    m.attr("SEED_SIZE") = seed_size;
    m.attr("RANDOMNESS_SIZE") = randomness_size;
    m.def(
        "backend", [] { return std::string(kelvaris_backend_name()); },
        kelvaris::python::signature_doc(
            "backend() -> str",
            "The Haraka backend the library runs: 'vaes512', 'vaes', 'aesni', 'armv8aes' or "
            "'portable', chosen when it was loaded (the environment variable KELVARIS_HARAKA "
            "may name another).")
            .c_str());
    m.def(
        "cpu_features", [] { return std::string(kelvaris_cpu_features()); },
        kelvaris::python::signature_doc(
            "cpu_features() -> str",
            "The CPU features the library found and its backends use, separated by spaces, or "
            "'none'.")
            .c_str());

    const py::object base = invalid_signature_base();
    invalid_signature_type = PyErr_NewExceptionWithDoc(
        "kelvaris.InvalidSignature",
        "Raised by PublicKey.verify when the signature is not a valid signature of the data "
        "under the key. It derives from cryptography.exceptions.InvalidSignature where pyca's "
        "cryptography package is installed.",
        base.ptr(), nullptr);
    if (invalid_signature_type == nullptr) {
        throw py::error_already_set();
    }
    m.add_object("InvalidSignature", py::handle(invalid_signature_type));

    const package_scope scope(m, "kelvaris");
    bind_keys(m);
    bind_verify(m);
    bind_signature_files(m);
}
