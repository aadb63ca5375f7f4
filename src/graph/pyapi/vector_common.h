// What the embedding method groups (vector.cpp, vector_stores.cpp,
// vector_embed.cpp, vector_file.cpp) share: small dict builders, the vector
// argument conversion and the text shown when no model is registered.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::py::vec {

// The RuntimeError text of search_text and embed_texts without a model.
extern const char* const kNoModelMessage;

using py::put;
inline bool put_u64(PyObject* d, const char* key, uint64_t n) {
  return put(d, key, PyLong_FromUnsignedLongLong(n));
}
using py::str_obj;
// A Python list of floats.
PyObject* float_list(std::span<const float> v);

// A sequence of numbers (a str refused) as 32-bit floats; TypeError
// "argument '{arg}': ..." otherwise.
bool arg_float_vector(PyObject* o, const char* arg, std::vector<float>& out);

}  // namespace ombrix::py::vec
