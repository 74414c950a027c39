// verify_batch: many signatures checked in one call to the core, with the
// GIL released once for the whole batch. It runs on the calling thread (the
// module has no worker pool); Python threads that each call it use as many
// cores.
#include "python/src/verify.hpp"

#include <pybind11/stl.h>

#include <deque>
#include <string>
#include <vector>

#include "python/src/keys.hpp"

namespace kelvaris::python {

namespace {

// The items argument: any iterable, checked as it is read so that the
// messages say what is wrong with it; its type in signatures and messages
// is the stub's.
struct verify_items_type {
    static constexpr auto name =
        py::detail::const_name("Iterable[Tuple[PublicKey, Buffer, Buffer]]");
};
using verify_items_arg = passed_arg<verify_items_type>;

// Every (public key, signature, data) item is read first, its buffers held
// until the core is done; an item that is not such a tuple raises TypeError
// before anything is verified.
std::vector<bool> verify_batch(verify_items_arg items) {
    const auto iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(items.obj.ptr()));
    if (!iterator) {
        PyErr_Clear();
        throw py::type_error(std::string("items must be an iterable of (public_key, signature, "
                                         "data) tuples, not '") +
                             Py_TYPE(items.obj.ptr())->tp_name + "'");
    }
    std::vector<py::object> keys;
    std::deque<byte_view> views;
    std::vector<const unsigned char *> sig, msg, pk;
    std::vector<unsigned long long> siglen, msglen;
    for (py::handle item : py::reinterpret_borrow<py::iterator>(iterator)) {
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
        kelvaris_verify_batch(sig.size(), sig.data(), siglen.data(), msg.data(), msglen.data(),
                              pk.data(), result.data());
    }
    std::vector<bool> out;
    out.reserve(result.size());
    for (const int r : result) {
        out.push_back(r == 0);
    }
    return out;
}

}  // namespace

void bind_verify(py::module_ &m) {
    m.def("verify_batch", &verify_batch, py::arg("items"),
          signature_doc(
              "verify_batch(items: Iterable[Tuple[PublicKey, Buffer, Buffer]]) -> List[bool]",
              "[ok, ...] for items [(public_key, signature, data), ...]: ok is True when the "
              "signature is a valid signature of the data under the key, False otherwise (also "
              "for a signature of the wrong length). The signatures are verified together, "
              "faster per signature than PublicKey.verify one by one, on the calling thread, "
              "with the GIL released for the whole batch: threads that each call verify_batch "
              "use as many cores. TypeError for an item that is not such a tuple, before "
              "anything is verified.")
              .c_str());
}

}  // namespace kelvaris::python
