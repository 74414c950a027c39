// Signature files (docs/signature-files.md): PrivateKey.sign_file and
// PublicKey.verify_file, over the key-file layer's file signatures.
#pragma once

#include "python/src/common.hpp"

namespace kelvaris::python {

// Adds sign_file to PrivateKey and verify_file to PublicKey; bind_keys must
// have added the classes first.
void bind_signature_files(py::module_ &m);

}  // namespace kelvaris::python
