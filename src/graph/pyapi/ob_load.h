// The module-level load(path) function.
#pragma once

#include <Python.h>

namespace ombrix::py {

// The method-table entry of `load`; static storage.
PyMethodDef* load_method_def();

}  // namespace ombrix::py
