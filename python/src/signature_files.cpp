// PrivateKey.sign_file and PublicKey.verify_file: signature files
// (docs/signature-files.md) made and checked by the key-file layer.
//
// The content is a bytes-like object, hashed in place, or a binary file
// object, read in chunks of 1 MiB into one buffer, so that a file or a pipe
// of any size is signed in constant memory. Hashing, signing and checking
// run without the GIL; only the file object's reads take it.
#include "python/src/signature_files.hpp"

#include <pybind11/stl.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python/src/keys.hpp"
#include "files/keyring.hpp"

namespace kelvaris::python {

namespace {

// The content argument: a bytes-like object or a binary file object, told
// apart where it is read.
struct content_type {
    // The annotation pybind11 prints for this parameter in generated signatures. It checks
    // nothing: feed_content decides from the object itself what it was given.
    static constexpr auto name = py::detail::const_name("Union[Buffer, BinaryIO]");
};
using content_arg = passed_arg<content_type>;

// A str argument, checked with text_argument so that the message names the
// argument, or None where it is optional.
struct text_type {
    static constexpr auto name = py::detail::const_name("str");
};
using text_arg = passed_arg<text_type>;
// None is accepted by this annotation only. text_argument refuses it like any other non-str, so
// sign_file tests is_none() before converting.
struct optional_text_type {
    static constexpr auto name = py::detail::const_name("Optional[str]");
};
using optional_text_arg = passed_arg<optional_text_type>;

// 1 << 20 is 1048576 bytes. It is both the size of the reused readinto() buffer and the count
// passed to read().
constexpr Py_ssize_t chunk_size = Py_ssize_t{1} << 20;

// Runs `call` without the GIL and turns the layer's refusals into Python's
// exceptions: a signature that does not hold (bad, by another key, for
// another namespace) raises InvalidSignature, other refusals ValueError
// (also the caller's own mistakes, which kelvaris::error reports), OpenSSL's
// own failures RuntimeError.
template <typename F>
auto file_call(F &&call) -> decltype(call()) {
    // Must be entered with the GIL held, and `call` must not touch Python objects unless it takes
    // the GIL back itself. `release` lives inside the try block, so unwinding destroys it before a
    // handler runs: the handlers hold the GIL again, which raising a Python exception needs.
    try {
        const py::gil_scoped_release release;
        return call();
    } catch (const files::error &e) {
        // The three signature reasons share one exit and rely on raise_invalid_signature throwing:
        // if it returned, control would run on into the default. A reason not listed here ends as
        // ValueError, so a new one that means "does not hold" has to be added to these cases.
        switch (e.reason()) {
        case files::reason::openssl:
            throw std::runtime_error(e.what());
        case files::reason::bad_signature:
        case files::reason::wrong_key:
        case files::reason::wrong_namespace:
            raise_invalid_signature(e.what());
        default:
            throw py::value_error(e.what());
        }
    } catch (const kelvaris::error &e) {
        throw py::value_error(e.what());
    }
}

// Feeds the content to `feed(span)`, which is called without the GIL.
template <typename Feed>
void feed_content(content_arg content, Feed &&feed) {
    const py::handle data = content.obj;
    // Tested before the file methods, so an object that is both a buffer and a file, such as an
    // mmap, is hashed whole and in place and its file position plays no part. This branch calls
    // `feed` exactly once, also for empty content.
    if (PyObject_CheckBuffer(data.ptr())) {
        const byte_view whole(data, "data");
        file_call([&] { feed(whole.span()); });
        return;
    }
    // readinto() is preferred because it fills the same buffer each round, where read() makes a
    // new object per chunk. A file object is read from its current position, and nothing here
    // rewinds it afterwards.
    const bool has_readinto = py::hasattr(data, "readinto");
    if (!has_readinto && !py::hasattr(data, "read")) {
        throw py::type_error(std::string("data must be a bytes-like object or a binary file "
                                         "object (with readinto or read), not '") +
                             Py_TYPE(data.ptr())->tp_name + "'");
    }
    if (has_readinto) {
        // With a null source the bytearray's contents are uninitialised, so only the first n bytes
        // that a readinto() call reports may be passed on.
        const auto chunk = py::reinterpret_steal<py::bytearray>(
            PyByteArray_FromStringAndSize(nullptr, chunk_size));
        if (!chunk) {
            throw py::error_already_set();
        }
        const py::object readinto = data.attr("readinto");
        const py::memoryview into(chunk);
        // A short read is not the end, only a count of 0 is. A file of 2.5 MiB read in full chunks
        // gives n = 1048576, 1048576, 524288 and then 0, so `feed` runs three times; an empty file
        // never reaches it.
        for (;;) {
            const py::object got = readinto(into);
            // None has to be caught before the cast to a count. It means "nothing yet", and taking
            // it for the end would sign or check only part of the content.
            if (got.is_none()) {
                throw py::value_error("the file is in non-blocking mode and has no data ready: "
                                      "sign or verify from a blocking file");
            }
            const Py_ssize_t n = got.cast<Py_ssize_t>();
            // The count comes from arbitrary Python code. first(n) has no defined result beyond
            // the span, and -1 cast to size_t would become the largest size, so both ends of the
            // range are checked before n is used.
            if (n < 0 || n > chunk_size) {
                throw py::value_error("readinto() returned " + std::to_string(n) +
                                      ", not a count of bytes read into the buffer");
            }
            if (n == 0) {
                return;
            }
            // Held while the GIL is released: the buffer cannot be resized.
            const byte_view held(chunk, "data");
            file_call([&] { feed(held.span().first(static_cast<std::size_t>(n))); });
        }
    }
    const py::object read = data.attr("read");
    for (;;) {
        // The result may be shorter or longer than asked for: whatever came back is fed whole, and
        // only an empty one ends the loop.
        const py::object got = read(chunk_size);
        if (got.is_none()) {
            throw py::value_error("the file is in non-blocking mode and has no data ready: "
                                  "sign or verify from a blocking file");
        }
        // A file opened in text mode has no readinto(), so it arrives here and returns str, which
        // is no buffer. Even an empty text file is refused this way, because this test comes
        // before the one for size 0.
        if (!PyObject_CheckBuffer(got.ptr())) {
            throw py::type_error(std::string("read() returned '") + Py_TYPE(got.ptr())->tp_name +
                                 "', not bytes: open the file in binary mode ('rb')");
        }
        const byte_view held(got, "data");
        if (held.size() == 0) {
            return;
        }
        file_call([&] { feed(held.span()); });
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
    // `size` counts UTF-8 bytes, not characters: "é" gives 2. The pointer belongs to the str
    // object, so the return copies the bytes into a std::string that can be used without the GIL;
    // passing the size keeps embedded NULs.
    const char *utf8 = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (utf8 == nullptr) {
        throw py::error_already_set();
    }
    return {utf8, static_cast<std::size_t>(size)};
}

// Text arguments and the size of `randomness` are checked before the first read of `data`, so a
// mistake in them does not consume a pipe. The signer then goes through a fixed order: construct,
// update for each chunk, finish once.
py::bytes sign_file(const private_key &key, content_arg data, text_arg namespace_name,
                    text_arg comment, optional_text_arg untrusted_comment, bool binary,
                    optional_buffer_arg randomness) {
    const std::string ns = text_argument(namespace_name.obj, "namespace");
    const std::string trusted = text_argument(comment.obj, "comment");
    // None and "" end up the same here: an empty untrusted comment.
    const std::string untrusted = untrusted_comment.obj.is_none()
                                      ? std::string()
                                      : text_argument(untrusted_comment.obj, "untrusted_comment");
    // Stays in scope to the end of the function, because finish() reads the bytes only after all
    // the content has been fed.
    const optional_view given(randomness, "randomness");
    if (given.present()) {
        (*given).require_size("randomness", randomness_size);
    }
    const kelvaris::secret_key sk(std::span<const std::uint8_t>(key.sk, private_key_size));
    // An optional, so that construction can happen inside file_call, where a refused namespace or
    // comment becomes a Python exception, while the object outlives that call.
    std::optional<files::file_signer> signer;
    file_call([&] { signer.emplace(sk, ns, trusted); });
    // `part` is valid only during this call: the next readinto() overwrites the same buffer, so
    // update() has to be done with the bytes when it returns.
    feed_content(data, [&](std::span<const std::uint8_t> part) { signer->update(part); });
    const std::string out = file_call([&] {
        files::file_signature sig = given.present() ? signer->finish(given.span()) : signer->finish();
        // Set after finish(), so this text is no input to the signature. It is only carried into
        // the encoding.
        sig.untrusted_comment = untrusted;
        // Both branches return std::string, as the lambda needs a single return type, and the
        // Python bytes object is made outside it, once the GIL is held again.
        if (binary) {
            const std::vector<std::uint8_t> b = files::to_binary(sig);
            return std::string(b.begin(), b.end());
        }
        return files::to_armor(sig);
    });
    return py::bytes(out);
}

py::str verify_file(const public_key &key, buffer_arg signature_file, content_arg data,
                    text_arg namespace_name) {
    const std::string ns = text_argument(namespace_name.obj, "namespace");
    const kelvaris::public_key pk(std::span<const std::uint8_t>(key.bytes));
    std::optional<files::file_verifier> verifier;
    {
        // The signature file is parsed before any content is read, so a malformed one fails
        // without consuming `data`. The inner scope ends this view before the reading, which may
        // take long, begins.
        const byte_view file(signature_file, "signature_file");
        file_call([&] { verifier.emplace(files::read_file_signature(file.span()), pk, ns); });
    }
    feed_content(data, [&](std::span<const std::uint8_t> part) { verifier->update(part); });
    // The trusted comment comes only from a finish() that did not throw, so a caller never gets
    // the comment of a signature that failed.
    const std::string comment = file_call([&] { return verifier->finish(); });
    return py::str(comment);
}

// kelvaris.Keyring: the keyring of trusted signers (files/keyring.hpp).
struct keyring_object {
    // No bound method changes the ring after construction. keyring_verify_file depends on that: it
    // reads the ring without the GIL and keeps a pointer to one of its entries while Python code
    // of the file object runs.
    files::keyring ring;
};

keyring_object make_keyring(buffer_arg text, text_arg name) {
    const std::string shown = text_argument(name.obj, "name");
    std::optional<files::keyring> ring;
    {
        const byte_view bytes(text, "text");
        // Has its own handler because parse() reports malformed text as keyring_error, which
        // file_call does not name. As there, the GIL is back before the handler runs.
        try {
            const py::gil_scoped_release release;
            ring = files::keyring::parse(bytes.span(), shown);
        } catch (const files::keyring_error &e) {
            throw py::value_error(e.what());
        }
    }
    return keyring_object{std::move(*ring)};
}

// (principal, trusted comment) of a signature file by a signer of the
// keyring, for `namespace`.
py::tuple keyring_verify_file(const keyring_object &self, buffer_arg signature_file,
                              content_arg data, text_arg namespace_name) {
    const std::string ns = text_argument(namespace_name.obj, "namespace");
    std::optional<files::file_verifier> verifier;
    // Points into self.ring and is not owned; the keyring object is an argument of the running
    // call and so outlives it. Set before any content is read, it names only a candidate until
    // finish() has succeeded.
    const files::keyring_entry *signer = nullptr;
    {
        const byte_view file(signature_file, "signature_file");
        file_call([&] {
            const files::file_signature sig = files::read_file_signature(file.span());
            try {
                signer = &self.ring.signer_of(sig, ns);
            } catch (const files::keyring_error &e) {
                // A key the keyring does not know, or not for this namespace:
                // not a signature to rely on.
                py::gil_scoped_acquire held;
                // The lambda runs without the GIL, so it is taken for raising the Python
                // exception. Unwinding drops `held` before file_call's own release object restores
                // the GIL, which keeps the two properly nested.
                raise_invalid_signature(e.what());
            }
            verifier.emplace(sig, signer->key, ns);
        });
    }
    feed_content(data, [&](std::span<const std::uint8_t> part) { verifier->update(part); });
    const std::string comment = file_call([&] { return verifier->finish(); });
    // The principal is taken from the keyring entry, not from anything the signature file says
    // about its signer.
    return py::make_tuple(py::str(signer->principal), py::str(comment));
}

// Builds a new list on each access, so changing the result in Python does not alter the keyring.
py::list keyring_entries(const keyring_object &self) {
    py::list out;
    for (const files::keyring_entry &e : self.ring.entries()) {
        // A tuple made by size starts with empty slots, so the loop has to fill each one before
        // the tuple is handed out.
        py::tuple namespaces(e.namespaces.size());
        for (std::size_t i = 0; i < e.namespaces.size(); ++i) {
            namespaces[i] = py::str(e.namespaces[i]);
        }
        const auto key = e.key.bytes();
        out.append(py::make_tuple(py::str(e.principal), namespaces,
                                  py::bytes(reinterpret_cast<const char *>(key.data()), key.size()),
                                  e.line));
    }
    return out;
}

}  // namespace

// PrivateKey and PublicKey must already be in `m`: the attribute lookups below throw otherwise.
void bind_signature_files(py::module_ &m) {
    // pybind11 copies docstrings, so the temporary strings behind c_str() need to last only for
    // this statement.
    py::class_<keyring_object>(m, "Keyring",
                               signature_doc("Keyring(text: Buffer, name: str = 'keyring')",
                                             "The keyring of trusted signers read from a "
                                             "keyring file's bytes (docs/cli.md): "
                                             "one line a signer, the principal, the namespaces "
                                             "it may sign for and its public key. ValueError "
                                             "names the first malformed line as NAME:LINE.")
                                   .c_str())
        .def(py::init(&make_keyring), py::arg("text"), py::arg("name") = "keyring")
        .def("verify_file", &keyring_verify_file, py::pos_only(), py::arg("signature_file"),
             py::arg("data"), py::kw_only(), py::arg("namespace") = "file",
             signature_doc("verify_file(self, signature_file: Buffer, data: Union[Buffer, "
                           "BinaryIO], *, namespace: str = 'file') -> Tuple[str, str]",
                           "Checks a signature file of `data` against the keyring and returns "
                           "(principal, trusted comment). Raises InvalidSignature when it does "
                           "not hold, when its key is not in the keyring, or when the keyring "
                           "does not allow the key for `namespace` (the message names its "
                           "line); ValueError for a file that is not a signature file.")
                 .c_str())
        .def_property_readonly("entries", &keyring_entries,
                               "[(principal, namespaces, public key bytes, line), ...]")
        .def("__len__", [](const keyring_object &self) { return self.ring.entries().size(); });

    // Borrows the class objects already registered, so the methods below are added to the existing
    // types instead of defining new ones.
    auto priv = py::reinterpret_borrow<py::class_<private_key>>(m.attr("PrivateKey"));
    auto pub = py::reinterpret_borrow<py::class_<public_key>>(m.attr("PublicKey"));
    const std::string sign_file_doc = signature_doc(
        "sign_file(self, data: Union[Buffer, BinaryIO], *, namespace: str = 'file', "
        "comment: str = '', untrusted_comment: Optional[str] = None, binary: bool = False, "
        "randomness: Optional[Buffer] = None) -> bytes",
        "A signature file of `data` (docs/signature-files.md): the text armor, or with "
        "binary=True the compact binary form. `data` is a bytes-like object or a binary file "
        "object, which is read to its end in chunks (constant memory, also for pipes). "
        "`namespace` (a-z, 0-9 and -._@/+, 1 to 64 characters) says what the signature is "
        "for; verification must ask for the same one. `comment` is the trusted comment, "
        "covered by the signature and returned by verify_file; `untrusted_comment` is a line "
        "of the armor for people, not covered (both: up to 4096 bytes of UTF-8 without "
        "control characters). `randomness` (16 bytes) makes the signature reproducible. "
        "ValueError for a namespace or comment outside these rules.");
    // The bound function is a free one whose first parameter, the key, becomes `self`. The default
    // namespace is the same "file" as in both verify_file methods, so a signature made without
    // naming one is checked without naming one.
    priv.def("sign_file", &sign_file, py::pos_only(), py::arg("data"), py::kw_only(),
             py::arg("namespace") = "file", py::arg("comment") = "",
             py::arg("untrusted_comment") = py::none(), py::arg("binary") = false,
             py::arg("randomness") = py::none(), sign_file_doc.c_str());
    const std::string verify_file_doc = signature_doc(
        "verify_file(self, signature_file: Buffer, data: Union[Buffer, BinaryIO], *, "
        "namespace: str = 'file') -> str",
        "Checks a signature file (armor or binary, as sign_file writes them) of `data` (a "
        "bytes-like object, or a binary file object read in chunks) under this key and "
        "`namespace`, and returns its trusted comment. Raises InvalidSignature when it does "
        "not hold: a changed content or trusted comment, a signature by another key (both "
        "key ids named), or for another namespace (both named); ValueError for a file that "
        "is not a signature file (a damaged one, one of an unknown version, or a raw "
        "signature of the earlier format).");
    pub.def("verify_file", &verify_file, py::pos_only(), py::arg("signature_file"),
            py::arg("data"), py::kw_only(), py::arg("namespace") = "file", verify_file_doc.c_str());
}

}  // namespace kelvaris::python
