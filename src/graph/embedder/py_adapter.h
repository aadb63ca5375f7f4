// PyEmbedder: the Embedder over a user's Python model object (an attribute
// `dimension`, a method `embed(list[str])`, optional `load` and `unload`).
//
// Every call takes the interpreter lock itself (PyGILState_Ensure) and
// restores the caller's state afterwards, so the engine may call it with the
// lock released. Python exceptions of the model become the error texts
// "embedder.load() failed: {}" and "embedder.embed() failed: {}", {} being
// "{type qualname}: {str(exception)}".
#pragma once

#include <Python.h>

#include "graph/embedder/embedder.h"

namespace ombrix::py {

// Checks the model's attributes and reads its dimension, raising
// AttributeError "model must have a 'dimension' attribute (int)" or
// "model must have an 'embed' method", or the conversion error of the
// dimension. nullptr with the Python error set on failure. Calls no model
// method.
SharedEmbedder make_py_embedder(PyObject* model);

// "{type qualname}: {str(exc)}" of the pending Python exception, which is
// cleared; ": <exception str() failed>" after the name when str() raises.
std::string take_python_error_text();

}  // namespace ombrix::py
