// What every part of the compiled module shares: reading bytes-like
// arguments, the exceptions it raises, secrets on the stack, system entropy,
// docstrings with signatures, and classes that only factories can make.
//
// A part of the module (keys.cpp, and any later one) includes this header,
// defines its functions and classes in a bind_...(py::module_ &) function,
// and _kelvaris.cpp calls that when the module is imported.
#pragma once

#include <pybind11/pybind11.h>

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/crypto.h>

#include "files/files.hpp"

namespace kelvaris::python {

namespace py = pybind11;
namespace files = kelvaris::files;

// ------------------------------------------------------------ arguments

// An argument that pybind11 takes as it is, any object, so that the call
// checks it itself and its messages name the argument; `Type` gives the
// name its type has in signatures and messages (static constexpr auto name
// = pybind11::detail::const_name("...")).
template <typename Type>
struct passed_arg {
    py::handle obj;
};

struct buffer_type {
    static constexpr auto name = py::detail::const_name("Buffer");
};
struct optional_buffer_type {
    static constexpr auto name = py::detail::const_name("Optional[Buffer]");
};

// An argument that takes any bytes-like object. It is read with byte_view
// where it is used; its type is "Buffer" (collections.abc.Buffer).
using buffer_arg = passed_arg<buffer_type>;

// The same, or None.
using optional_buffer_arg = passed_arg<optional_buffer_type>;

}  // namespace kelvaris::python

namespace pybind11::detail {

template <typename Type>
struct type_caster<kelvaris::python::passed_arg<Type>> {
    PYBIND11_TYPE_CASTER(kelvaris::python::passed_arg<Type>, Type::name);
    bool load(handle src, bool) {
        value.obj = src;
        return true;
    }
    static handle cast(const kelvaris::python::passed_arg<Type> &v, return_value_policy, handle) {
        return v.obj.inc_ref();
    }
};

}  // namespace pybind11::detail

namespace kelvaris::python {

// A read-only view of a bytes-like argument for the duration of one call.
// `what` names the argument in error messages. The view is held, so the
// object cannot be resized or closed while the core reads it.
//  - not a bytes-like object: TypeError;
//  - a bytes-like object that is not one run of bytes (memoryview(b)[::2]):
//    BufferError, as Python's own buffer readers raise;
//  - anything else the object's buffer export raises (a closed mmap's
//    ValueError, say) is raised as it is.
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
            if (!PyErr_ExceptionMatches(PyExc_BufferError) && !exports_strided(obj)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
            throw py::buffer_error(std::string(what) +
                                   " must be a contiguous bytes-like object; this " +
                                   Py_TYPE(obj.ptr())->tp_name +
                                   " is not contiguous (bytes(...) makes a contiguous copy)");
        }
    }
    byte_view(buffer_arg arg, const char *what) : byte_view(arg.obj, what) {}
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
    std::span<const std::uint8_t> span() const { return {data(), size()}; }

    // Raises ValueError unless the view holds exactly `expected` bytes;
    // `hint`, when given, is added to the message.
    void require_size(const char *what, std::size_t expected, const char *hint = nullptr) const {
        if (size() != expected) {
            std::string message = std::string(what) + " must be " + std::to_string(expected) +
                                  " bytes long, not " + std::to_string(size());
            if (hint != nullptr) {
                message += hint;
            }
            throw py::value_error(message);
        }
    }

private:
    // Whether `obj` exports its bytes as a strided buffer that is not one run
    // of bytes. Some exporters (numpy's arrays) refuse a simple buffer of
    // such memory with ValueError rather than BufferError; this tells that
    // refusal from the object's own errors. The pending error is kept.
    static bool exports_strided(py::handle obj) {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        Py_buffer strided{};
        bool scattered = false;
        if (PyObject_GetBuffer(obj.ptr(), &strided, PyBUF_STRIDES) == 0) {
            scattered = PyBuffer_IsContiguous(&strided, 'C') == 0;
            PyBuffer_Release(&strided);
        } else {
            PyErr_Clear();
        }
        PyErr_Restore(type, value, trace);
        return scattered;
    }

    Py_buffer view_{};
};

// The view of an optional bytes-like argument (None: no value).
class optional_view {
public:
    optional_view(optional_buffer_arg arg, const char *what) {
        if (!arg.obj.is_none()) {
            view_.emplace(arg.obj, what);
        }
    }
    [[nodiscard]] bool present() const { return view_.has_value(); }
    [[nodiscard]] const byte_view &operator*() const { return *view_; }
    [[nodiscard]] std::span<const std::uint8_t> span() const {
        return view_ ? view_->span() : std::span<const std::uint8_t>();
    }

private:
    std::optional<byte_view> view_;
};

// ------------------------------------------------------------ errors

// kelvaris.InvalidSignature, made when the module is imported (see
// _kelvaris.cpp); the module holds a reference for the life of the process.
inline PyObject *invalid_signature_type = nullptr;

[[noreturn]] inline void raise_invalid_signature(const std::string &message) {
    PyErr_SetString(invalid_signature_type, message.c_str());
    throw py::error_already_set();
}

// Runs a call of the key-file layer without the GIL and turns its refusals
// into the exceptions a reader of pyca's key files expects:
//  - an encrypted key read without a password: TypeError;
//  - OpenSSL's own failures: RuntimeError;
//  - everything else (not such a key, damaged, a wrong password): ValueError,
//    with `wrong_kind_hint` added where a private key was given for a
//    public one.
template <typename F>
auto key_file_call(F &&call, const char *wrong_kind_hint = nullptr) -> decltype(call()) {
    try {
        const py::gil_scoped_release release;
        return call();
    } catch (const files::error &e) {
        switch (e.reason()) {
        case files::reason::openssl:
            throw std::runtime_error(e.what());
        case files::reason::passphrase_needed:
            throw py::type_error(e.what());
        default:
            break;
        }
        std::string message = e.what();
        if (wrong_kind_hint != nullptr && e.reason() == files::reason::wrong_kind &&
            e.found() == files::kind::secret_key) {
            message += wrong_kind_hint;
        }
        throw py::value_error(message);
    }
}

// ------------------------------------------------------------ secrets

// A stack buffer for secret values, wiped when it goes out of scope.
template <std::size_t N>
struct secret_buffer {
    std::array<unsigned char, N> bytes{};
    secret_buffer() = default;
    secret_buffer(const secret_buffer &) = delete;
    secret_buffer &operator=(const secret_buffer &) = delete;
    ~secret_buffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Fills `out` from the operating system's entropy pool, waiting until it is
// initialised. Returns 0, or the errno of the failure. Called without the GIL.
inline int system_entropy(unsigned char *out, std::size_t size) noexcept {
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

[[noreturn]] inline void raise_entropy_error(int err) {
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

// ------------------------------------------------------------ values

inline py::bytes bytes_of(const unsigned char *p, std::size_t size) {
    return py::bytes(reinterpret_cast<const char *>(p), size);
}

inline py::bytes bytes_of(std::span<const std::uint8_t> b) { return bytes_of(b.data(), b.size()); }

inline std::string hex(const unsigned char *p, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// ------------------------------------------------------------ docstrings

// A docstring that gives a function its signature. `typed` is the
// signature with types, as the stub (_kelvaris.pyi) writes it:
//   "sign(self, data: Buffer, *, randomness: Optional[Buffer] = None) -> bytes"
// The docstring starts with the same signature without types, `self`
// positional-only ("sign(self, /, data, *, randomness=None)"), and "--" on a
// line of its own, which Python reads as the function's __text_signature__
// (inspect.signature and help() show it); the typed signature, where it has
// types, and `text` follow, wrapped for help(). The module is built with pybind11's own signatures turned off,
// so this is the whole docstring. The tests check every typed signature
// against the arguments pybind11 was given and against the stub.
std::string signature_doc(std::string_view typed, std::string_view text);

// ------------------------------------------------------------ classes

// While it lives, classes created in `module` are named as members of the
// package, "kelvaris.PrivateKey" rather than "kelvaris._kelvaris.PrivateKey":
// pybind11 takes a class's full name, the type name that Python's own
// messages print ("cannot pickle 'kelvaris.PrivateKey' object"), from its
// scope's __module__.
class package_scope {
public:
    package_scope(py::module_ module, const char *package);
    ~package_scope();
    package_scope(const package_scope &) = delete;
    package_scope &operator=(const package_scope &) = delete;

private:
    py::module_ module_;
};

// Makes `cls` (a pybind11 class, final) impossible to create from Python:
// calling it, its __new__, object.__new__(cls) and the reconstructors of
// copyreg and pickle all raise TypeError with `Message`, and copyreg's
// fallback for old pickle protocols refuses it rather than building one of
// its bases. Objects come only from the class's factories: pybind11 makes
// the objects that C++ returns without calling __new__.
//
// The class's tp_new slot refuses, and its __new__ is a built-in function
// bound to the class itself, as Python's own __new__ methods are (copyreg
// looks for that).
template <const char *Message>
PyObject *refuse_new(PyObject *, PyObject *, PyObject *) {
    PyErr_SetString(PyExc_TypeError, Message);
    return nullptr;
}

template <const char *Message>
PyObject *refuse_tp_new(PyTypeObject *, PyObject *, PyObject *) {
    PyErr_SetString(PyExc_TypeError, Message);
    return nullptr;
}

void install_refusing_new(py::handle cls, PyMethodDef &def, newfunc slot);

template <const char *Message>
void refuse_direct_creation(py::handle cls) {
    static PyMethodDef def = {
        "__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&refuse_new<Message>)),
        METH_VARARGS | METH_KEYWORDS,
        "__new__($type, *args, **kwargs)\n--\n\nRefused: objects of this class are made only "
        "by its factory methods."};
    install_refusing_new(cls, def, &refuse_tp_new<Message>);
}

}  // namespace kelvaris::python
