// Functions over many signatures at once.
#pragma once

#include "python/src/common.hpp"

namespace kelvaris::python {

// Adds verify_batch to the module.
void bind_verify(py::module_ &m);

}  // namespace kelvaris::python
