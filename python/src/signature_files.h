// Signature files in the Python package: PrivateKey.sign_file and
// PublicKey.verify_file, over the key-file layer's file signatures
// (files/files.hpp). The key classes are defined in _kelvaris.cpp, which
// hands them over with a way to read a key out of each.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "files/files.hpp"

namespace kelvaris_python {

struct key_access {
    // The key held by a PublicKey or a PrivateKey object (called with the GIL).
    std::function<kelvaris::public_key(pybind11::handle)> public_key;
    std::function<kelvaris::secret_key(pybind11::handle)> private_key;
};

// Adds sign_file to the PrivateKey class and verify_file to the PublicKey
// class; a signature that does not hold raises `invalid_signature`.
void add_signature_files(pybind11::object public_key_class, pybind11::object private_key_class,
                         PyObject *invalid_signature, key_access keys);

}  // namespace kelvaris_python
