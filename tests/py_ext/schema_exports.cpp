// Test export of the name-suggestion helper, which no public method returns
// on its own yet.
#include <Python.h>

#include <span>
#include <string>
#include <vector>

#include "graph/mutation/validation.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"
#include "testing_util.h"

namespace {

using ombrix::py::Ref;

// The length is passed explicitly, so the text may contain zero characters; it must be valid
// UTF-8, or nullptr is returned with an error set.
PyObject* str_of(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// closest_name(text, candidates): the hint text, "" when nothing is close.
PyObject* schema_closest_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ombrix::py::Param params[] = {{"text", ombrix::py::ParamKind::Positional, true},
                                             {"candidates", ombrix::py::ParamKind::Positional, true}};
  PyObject* slot[2];
  if (!ombrix::py::parse_args("closest_name", params, args, nargs, kwnames, slot)) return nullptr;
  std::string text;
  if (!ombrix::py::arg_str(slot[0], "text", text)) return nullptr;
  // Any iterable is accepted, not just a list; a plain str would be taken as a series of
  // one-character candidates.
  Ref it = Ref::steal(PyObject_GetIter(slot[1]));
  if (!it) return nullptr;
  std::vector<std::string> candidates;
  // PyIter_Next returns a new reference, which the Ref releases after each turn; the text has been
  // copied into c by then.
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    std::string c;
    if (!ombrix::py::arg_str(item.get(), "candidates", c)) return nullptr;
    candidates.push_back(std::move(c));
  }
  // The loop ends on nullptr both when the iterator is exhausted and when it raised, and only the
  // error indicator tells the two apart.
  if (PyErr_Occurred()) return nullptr;
  // The span only views the vector, which lives until after the call.
  return str_of(ombrix::closest_name(text, std::span<const std::string>(candidates)));
}

PyMethodDef g_methods[] = {
    ombrix::py::fast_method("closest_name", schema_closest_name,
                            OB_DOC("closest_name(text, candidates)",
                                   "The ' Did you mean ...?' hint for text among candidates, or ''.")),
};

}  // namespace

extern "C" int ombrix_testing_add_schema(PyObject* m) {
  return ombrix::testing::add_functions(m, g_methods);
}
