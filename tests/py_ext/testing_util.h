// Small pieces every export file of the test-only module uses.
#pragma once

#include <Python.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

// The test functions reach into the graph of the objects they are handed.
#include "graph/dir_graph.h"
#include "graph/pyapi/knowledge_graph.h"
#include "py/args.h"
#include "py/module_util.h"

namespace ombrix::testing {

// Adds every definition as a module-level function; -1 with the error set.
inline int add_functions(PyObject* module, std::span<PyMethodDef> defs) {
  for (PyMethodDef& def : defs) {
    PyObject* fn = PyCFunction_NewEx(&def, nullptr, nullptr);
    if (!fn || py::module_add(module, def.ml_name, fn) < 0) return -1;
  }
  return 0;
}

// The state / graph of a KnowledgeGraph argument, or nullptr with TypeError.
inline py::KgState* state_of(PyObject* o) {
  py::KgObject* kg = py::as_knowledge_graph(o);
  return kg ? kg->state : nullptr;
}
inline const DirGraph* graph_of(PyObject* o) {
  py::KgState* s = state_of(o);
  return s ? s->inner.get() : nullptr;
}

// A list of str as strings; false with TypeError naming `arg` otherwise.
inline bool str_list(PyObject* o, const char* arg, std::vector<std::string>& out) {
  if (!PyList_Check(o)) {
    py::raise_arg_type_error(arg, py::not_instance_reason(o, "list"));
    return false;
  }
  for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) {
    std::string s;
    if (!py::arg_str(PyList_GetItem(o, i), arg, s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

inline PyObject* str_of(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

}  // namespace ombrix::testing
