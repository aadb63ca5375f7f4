// A ParseResult as Python data: a dict of its ten lists, each record a dict
// keyed by its field names, absent optional values None.
#pragma once

#include <Python.h>

#include <memory>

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

// The same dict built from the results of several parses, one after the
// other: its lists hold the records of the first result before those of the
// second, and so on, exactly as parse_result_to_py of their merge. Each
// result may be dropped once added. Used with the interpreter lock held.
class ParseResultBuilder {
 public:
  ParseResultBuilder();
  ~ParseResultBuilder();
  ParseResultBuilder(const ParseResultBuilder&) = delete;
  ParseResultBuilder& operator=(const ParseResultBuilder&) = delete;
  // Converts the records of `result`; false with the Python error set.
  bool add(const ParseResult& result);
  // The dict of everything added (the builder is spent); null with the
  // error set.
  PyObject* finish();

 private:
  class Converter;
  std::unique_ptr<Converter> c_;
};

}  // namespace ombrix::code_tree
