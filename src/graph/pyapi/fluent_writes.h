// What the writing fluent methods (calculate / count / unique_values /
// collect_children with store_as, update, add_properties,
// create_connections) share: the object they return and the raising of
// engine messages.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <utility>

#include "error_py.h"
#include "graph/pyapi/knowledge_graph.h"

namespace ombrix::py {

// The receiver after its write, as a new object: graph, embedder and report
// ring as the receiver has them, the selection shared when kept, else fresh.
inline KgState written_copy(const KgState& s, bool keep_selection) {
  KgState copy = s;
  if (!keep_selection) copy.selection = std::make_shared<Selection>();
  return copy;
}

// ArgumentError "Invalid argument: {message}"; nullptr.
inline PyObject* raise_invalid(std::string message) {
  return raise_graph_error(GraphError::invalid(std::move(message)));
}

inline PyObject* raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

}  // namespace ombrix::py
