// PrivateKey.sign_file and PublicKey.verify_file: signature files
// (docs/signature-files.md) made and checked by the key-file layer.
//
// The content is a bytes-like object, hashed in place, or a binary file
// object, read in chunks of 1 MiB into one buffer, so that a file or a pipe
// of any size is signed in constant memory. Hashing, signing and checking
// run without the GIL; only the file object's reads take it.
#include "python/src/signature_files.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace py = pybind11;
namespace files = kelvaris::files;

namespace kelvaris_python {

namespace {

constexpr Py_ssize_t chunk_size = Py_ssize_t{1} << 20;

// A contiguous buffer held for one call.
class buffer {
public:
    buffer(py::handle obj, const char *what) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) {
            if (!PyErr_ExceptionMatches(PyExc_BufferError)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
            throw py::value_error(std::string(what) +
                                  " must be a contiguous bytes-like object; this " +
                                  Py_TYPE(obj.ptr())->tp_name +
                                  " is not contiguous (bytes(...) makes a contiguous copy)");
        }
    }
    ~buffer() { PyBuffer_Release(&view_); }
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;

    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t *>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

// Runs `call` without the GIL and turns the layer's refusals into Python's
// exceptions: a signature that does not hold (bad, by another key, for
// another namespace) raises InvalidSignature, other refusals ValueError
// (also the caller's own mistakes, which kelvaris::error reports), OpenSSL's
// own failures RuntimeError.
template <typename F>
auto without_gil(PyObject *invalid_signature, F &&call) -> decltype(call()) {
    try {
        const py::gil_scoped_release release;
        return call();
    } catch (const files::error &e) {
        switch (e.reason()) {
        case files::reason::openssl:
            throw std::runtime_error(e.what());
        case files::reason::bad_signature:
        case files::reason::wrong_key:
        case files::reason::wrong_namespace:
            PyErr_SetString(invalid_signature, e.what());
            throw py::error_already_set();
        default:
            throw py::value_error(e.what());
        }
    } catch (const kelvaris::error &e) {
        throw py::value_error(e.what());
    }
}

// Feeds the content to `feed(span)`, which is called without the GIL.
template <typename Feed>
void feed_content(py::handle data, PyObject *invalid_signature, Feed &&feed) {
    if (PyObject_CheckBuffer(data.ptr())) {
        const buffer whole(data, "data");
        without_gil(invalid_signature, [&] { feed(whole.bytes()); });
        return;
    }
    const bool has_readinto = py::hasattr(data, "readinto");
    if (!has_readinto && !py::hasattr(data, "read")) {
        throw py::type_error(std::string("data must be a bytes-like object or a binary file "
                                         "object (with readinto or read), not '") +
                             Py_TYPE(data.ptr())->tp_name + "'");
    }
    if (has_readinto) {
        const auto chunk = py::reinterpret_steal<py::bytearray>(
            PyByteArray_FromStringAndSize(nullptr, chunk_size));
        if (!chunk) {
            throw py::error_already_set();
        }
        const py::object readinto = data.attr("readinto");
        const py::memoryview into(chunk);
        for (;;) {
            const py::object got = readinto(into);
            if (got.is_none()) {
                throw py::value_error("the file is in non-blocking mode and has no data ready: "
                                      "sign or verify from a blocking file");
            }
            const Py_ssize_t n = got.cast<Py_ssize_t>();
            if (n < 0 || n > chunk_size) {
                throw py::value_error("readinto() returned " + std::to_string(n) +
                                      ", not a count of bytes read into the buffer");
            }
            if (n == 0) {
                return;
            }
            // Held while the GIL is released: the buffer cannot be resized.
            const buffer held(chunk, "data");
            without_gil(invalid_signature,
                        [&] { feed(held.bytes().first(static_cast<std::size_t>(n))); });
        }
    }
    const py::object read = data.attr("read");
    for (;;) {
        const py::object got = read(chunk_size);
        if (got.is_none()) {
            throw py::value_error("the file is in non-blocking mode and has no data ready: "
                                  "sign or verify from a blocking file");
        }
        if (!PyObject_CheckBuffer(got.ptr())) {
            throw py::type_error(std::string("read() returned '") + Py_TYPE(got.ptr())->tp_name +
                                 "', not bytes: open the file in binary mode ('rb')");
        }
        const buffer held(got, "data");
        if (held.bytes().empty()) {
            return;
        }
        without_gil(invalid_signature, [&] { feed(held.bytes()); });
    }
}

// The UTF-8 of a str argument (TypeError for anything else; a str that
// cannot be encoded raises UnicodeEncodeError).
std::string text_argument(py::handle obj, const char *what) {
    if (!PyUnicode_Check(obj.ptr())) {
        throw py::type_error(std::string(what) + " must be a str, not '" +
                             Py_TYPE(obj.ptr())->tp_name + "'");
    }
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (utf8 == nullptr) {
        throw py::error_already_set();
    }
    return {utf8, static_cast<std::size_t>(size)};
}

// TypeError unless `self` is an instance of `cls` (an unbound method called
// on another object).
void require_instance(py::handle self, const py::object &cls, const char *what) {
    if (!py::isinstance(self, cls)) {
        throw py::type_error(std::string(what) + " is a method of " +
                             py::str(cls.attr("__name__")).cast<std::string>() + ", not of '" +
                             Py_TYPE(self.ptr())->tp_name + "'");
    }
}

}  // namespace

void add_signature_files(py::object public_key_class, py::object private_key_class,
                         PyObject *invalid_signature, key_access keys) {
    const auto sign_file = [invalid_signature, keys, private_key_class](py::handle self, py::handle data,
                                                     py::handle namespace_name, py::handle comment,
                                                     py::handle untrusted_comment, bool binary,
                                                     py::handle randomness) {
        require_instance(self, private_key_class, "sign_file");
        const std::string ns = text_argument(namespace_name, "namespace");
        const std::string trusted = text_argument(comment, "comment");
        const std::string untrusted = untrusted_comment.is_none()
                                          ? std::string()
                                          : text_argument(untrusted_comment, "untrusted_comment");
        std::optional<buffer> given;
        if (!randomness.is_none()) {
            if (!PyObject_CheckBuffer(randomness.ptr())) {
                throw py::type_error(std::string("randomness must be a bytes-like object, not '") +
                                     Py_TYPE(randomness.ptr())->tp_name + "'");
            }
            given.emplace(randomness, "randomness");
            if (given->bytes().size() != kelvaris::randomness_size) {
                throw py::value_error("randomness must be 16 bytes long, not " +
                                      std::to_string(given->bytes().size()));
            }
        }
        const kelvaris::secret_key sk = keys.private_key(self);
        std::optional<files::file_signer> signer;
        without_gil(invalid_signature, [&] { signer.emplace(sk, ns, trusted); });
        feed_content(data, invalid_signature, [&](std::span<const std::uint8_t> part) {
            signer->update(part);
        });
        const std::string out = without_gil(invalid_signature, [&] {
            files::file_signature sig = given ? signer->finish(given->bytes()) : signer->finish();
            sig.untrusted_comment = untrusted;
            if (binary) {
                const std::vector<std::uint8_t> b = files::to_binary(sig);
                return std::string(b.begin(), b.end());
            }
            return files::to_armor(sig);
        });
        return py::bytes(out);
    };
    py::cpp_function sign(
        sign_file, py::name("sign_file"), py::is_method(private_key_class),
        py::sibling(py::getattr(private_key_class, "sign_file", py::none())), py::arg("data"),
        py::kw_only(), py::arg("namespace") = "file", py::arg("comment") = "",
        py::arg("untrusted_comment") = py::none(), py::arg("binary") = false,
        py::arg("randomness") = py::none(),
        "A signature file of `data` (docs/signature-files.md): the text armor, or with "
        "binary=True the compact binary form. `data` is a bytes-like object or a binary file "
        "object, which is read to its end in chunks (constant memory, also for pipes). "
        "`namespace` (a-z, 0-9 and -._@/+, 1 to 64 characters) says what the signature is "
        "for; verification must ask for the same one. `comment` is the trusted comment, "
        "covered by the signature and returned by verify_file; `untrusted_comment` is a line "
        "of the armor for people, not covered (both: up to 4096 bytes of UTF-8 without "
        "control characters). `randomness` (16 bytes) makes the signature reproducible. "
        "ValueError for a namespace or comment outside these rules.");
    private_key_class.attr("sign_file") = sign;

    const auto verify_file = [invalid_signature, keys, public_key_class](
                                 py::handle self, py::handle signature_file, py::handle data,
                                 py::handle namespace_name) {
        require_instance(self, public_key_class, "verify_file");
        const std::string ns = text_argument(namespace_name, "namespace");
        if (!PyObject_CheckBuffer(signature_file.ptr())) {
            throw py::type_error(
                std::string("signature_file must be a bytes-like object, not '") +
                Py_TYPE(signature_file.ptr())->tp_name + "'");
        }
        const kelvaris::public_key pk = keys.public_key(self);
        std::optional<files::file_verifier> verifier;
        {
            const buffer file(signature_file, "signature_file");
            without_gil(invalid_signature, [&] {
                verifier.emplace(files::read_file_signature(file.bytes()), pk, ns);
            });
        }
        feed_content(data, invalid_signature, [&](std::span<const std::uint8_t> part) {
            verifier->update(part);
        });
        const std::string comment = without_gil(invalid_signature, [&] { return verifier->finish(); });
        return py::str(comment);
    };
    py::cpp_function verify(
        verify_file, py::name("verify_file"), py::is_method(public_key_class),
        py::sibling(py::getattr(public_key_class, "verify_file", py::none())),
        py::arg("signature_file"), py::arg("data"), py::kw_only(), py::arg("namespace") = "file",
        "Checks a signature file (armor or binary, as sign_file writes them) of `data` (a "
        "bytes-like object, or a binary file object read in chunks) under this key and "
        "`namespace`, and returns its trusted comment. Raises InvalidSignature when it does "
        "not hold: a changed content or trusted comment, a signature by another key (both "
        "key ids named), or for another namespace (both named); ValueError for a file that "
        "is not a signature file (a damaged one, one of an unknown version, or a raw "
        "signature of the earlier format).");
    public_key_class.attr("verify_file") = verify;
}

}  // namespace kelvaris_python
