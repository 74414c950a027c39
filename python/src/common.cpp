#include "python/src/common.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace kelvaris::python {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') {
        s.remove_prefix(1);
    }
    while (!s.empty() && s.back() == ' ') {
        s.remove_suffix(1);
    }
    return s;
}

// The parameters of a typed signature, split at the commas outside brackets.
std::vector<std::string_view> parameters(std::string_view list) {
    std::vector<std::string_view> out;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const char c = list[i];
        if (c == '[' || c == '(') {
            ++depth;
        } else if (c == ']' || c == ')') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(trim(list.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (!trim(list.substr(start)).empty()) {
        out.push_back(trim(list.substr(start)));
    }
    return out;
}

// "name: Type = default" -> "name=default"; "name: Type" -> "name".
std::string untyped(std::string_view parameter) {
    const std::size_t colon = parameter.find(':');
    const std::size_t equals = parameter.find('=');
    std::string out(trim(parameter.substr(0, std::min(colon, equals))));
    if (equals != std::string_view::npos) {
        out += '=';
        out += trim(parameter.substr(equals + 1));
    }
    return out;
}

// `text` with its lines broken between words before column 76, as help()
// shows docstrings as they are.
std::string wrapped(std::string_view text) {
    constexpr std::size_t width = 76;
    std::string out;
    std::size_t column = 0;
    while (!text.empty()) {
        const std::size_t end = text.find_first_of(" \n");
        const std::string_view word = text.substr(0, end);
        if (column > 0 && column + 1 + word.size() > width) {
            out += '\n';
            column = 0;
        } else if (column > 0) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        if (end == std::string_view::npos) {
            break;
        }
        if (text[end] == '\n') {
            out += '\n';
            column = 0;
        }
        text.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace

std::string signature_doc(std::string_view typed, std::string_view text) {
    const std::size_t open = typed.find('(');
    const std::size_t close = typed.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        throw std::logic_error("not a signature: " + std::string(typed));
    }
    std::vector<std::string> untyped_parameters;
    for (const std::string_view p : parameters(typed.substr(open + 1, close - open - 1))) {
        untyped_parameters.push_back(untyped(p));
    }
    // pybind11 takes `self` by position only: say so, as Python's own
    // methods do, unless the signature already places a "/".
    if (!untyped_parameters.empty() && untyped_parameters.front() == "self" &&
        std::find(untyped_parameters.begin(), untyped_parameters.end(), "/") ==
            untyped_parameters.end()) {
        untyped_parameters.insert(untyped_parameters.begin() + 1, "/");
    }
    std::string doc(typed.substr(0, open + 1));
    for (std::size_t i = 0; i < untyped_parameters.size(); ++i) {
        doc += i == 0 ? "" : ", ";
        doc += untyped_parameters[i];
    }
    doc += ")";
    const std::size_t untyped_size = doc.size();
    doc += "\n--\n\n";
    // The typed signature, unless it says no more than the other.
    const bool adds_types = typed.size() != untyped_size || typed != doc.substr(0, untyped_size);
    if (adds_types) {
        doc += typed;
        doc += "\n\n";
    }
    doc += wrapped(text);
    return doc;
}

package_scope::package_scope(py::module_ module, const char *package) : module_(std::move(module)) {
    module_.attr("__module__") = package;
}

package_scope::~package_scope() {
    if (PyObject_DelAttrString(module_.ptr(), "__module__") != 0) {
        PyErr_Clear();
    }
}

void install_refusing_new(py::handle cls, PyMethodDef &def, newfunc slot) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    auto function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&def, cls.ptr(), nullptr));
    if (!function) {
        throw py::error_already_set();
    }
    // Into the class's dictionary directly: setting the attribute would make
    // Python point tp_new at a slot that looks __new__ up by name.
    if (PyDict_SetItemString(type->tp_dict, "__new__", function.ptr()) != 0) {
        throw py::error_already_set();
    }
    type->tp_new = slot;
    PyType_Modified(type);
}

}  // namespace kelvaris::python
