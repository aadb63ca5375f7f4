// The module's exception classes and the conversion of GraphError into them.
#pragma once

#include <Python.h>

#include "graph/error.h"

namespace ombrix::py {

// In declaration and registration order.
enum class ExcClass : uint8_t {
  ObError, CypherError, CypherSyntaxError, CypherTimeoutError, CypherExecutionError,
  CypherTypeMismatchError, SchemaError, ValidationError, ExprError, NodeNotFoundError,
  ConnectionNotFoundError, PropertyNotFoundError, FileError, FileFormatError, FileIoError,
  ArgumentError, MissingArgumentError, InternalError,
};
inline constexpr int kExcClassCount = 18;

const char* exc_class_name(ExcClass c);
// The class object (borrowed), created on first use and kept for the life of
// the process; nullptr with the Python error set if creation failed.
PyObject* exc_class(ExcClass c);
// The class a GraphError variant becomes.
ExcClass exc_class_for(GraphErrorKind kind);

// Sets the pending Python exception for `err` (the class of its variant, the
// message as the only argument) and returns nullptr, so glue code can write
// `return raise_graph_error(std::move(r).error());`.
PyObject* raise_graph_error(const GraphError& err);

// Adds all 18 classes to the module, in order.
int add_exception_classes(PyObject* module);

}  // namespace ombrix::py
