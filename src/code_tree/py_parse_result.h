// A ParseResult as Python data: a dict of its ten lists, each record a dict
// keyed by its field names, absent optional values None.
#pragma once

#include <Python.h>

#include "code_tree/builder/parse_result.h"

namespace ombrix::code_tree {

// A new reference, or null with the Python error set.
PyObject* parse_result_to_py(const ParseResult& result);

}  // namespace ombrix::code_tree
