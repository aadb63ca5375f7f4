// Python entries of the blueprint reader.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

namespace ombrix::py {

// The text with which a blueprint that does not read is reported.
std::string blueprint_error_text(std::string_view reader_message);

// `_read_blueprint(text)`, private: the document as plain data.
PyMethodDef* read_blueprint_method_def();

// `_eval_blueprint_expr(text, row=None)`, private: one blueprint expression
// evaluated over a dict of column values.
PyMethodDef* eval_blueprint_expr_method_def();

// `from_blueprint_native(blueprint_path, *, verbose=False, storage=None, path=None)`.
PyMethodDef* from_blueprint_native_method_def();

}  // namespace ombrix::py
