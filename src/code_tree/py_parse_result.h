// A ParseResult as Python data: a dict of its ten lists, each record a dict
// keyed by its field names, absent optional values None.
#pragma once

#include <Python.h>

#include "code_tree/builder/parse_result.h"
#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::code_tree {

// A list of str from any range of texts; null with the error set.
template <class Range>
PyObject* text_list(const Range& items) {
  py::Ref list = py::Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& s : items) {
    py::Ref v = py::Ref::steal(py::str_obj(s));
    if (!v || PyList_Append(list.get(), v.get()) < 0) return nullptr;
  }
  return list.release();
}

// A new reference, or null with the Python error set.
PyObject* parse_result_to_py(const ParseResult& result);

}  // namespace ombrix::code_tree
