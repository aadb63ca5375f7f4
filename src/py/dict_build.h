// Small builders for the dicts and texts the method groups hand to Python.
#pragma once

#include <Python.h>

#include <string_view>

#include "py/ref.h"

namespace ombrix::py {

// A Python str of engine text; bytes that are not UTF-8 become U+FFFD rather
// than failing the call.
inline PyObject* str_obj(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Sets d[key] = value, taking over the new reference; false with the error set
// (also when value is null because building it failed).
inline bool put(PyObject* d, const char* key, PyObject* value) {
  Ref v = Ref::steal(value);
  return v && PyDict_SetItemString(d, key, v.get()) == 0;
}

}  // namespace ombrix::py
