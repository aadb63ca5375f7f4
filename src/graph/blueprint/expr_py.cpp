// `ombrix._eval_blueprint_expr(text, row)`: the blueprint expression
// language seen from Python, for tests. `row` maps column names to None,
// bool, int, float, str or lists of these; the value comes back as the same
// Python kinds, and an expression error raises ValueError with its display
// text.
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "graph/blueprint/blueprint_py.h"
#include "graph/blueprint/expr/expr.h"
#include "py/args.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

using blueprint::ExprValue;

// Converts one Python object, calling itself for list items. On false a Python exception is set
// and `out` should not be used. The outermost value has depth 0, so a number inside 64 nested
// lists still converts and one inside 65 raises ValueError.
bool from_py(PyObject* o, ExprValue& out, int depth = 0) {
  if (depth > 64) {
    PyErr_SetString(PyExc_ValueError, "row value nested too deeply");
    return false;
  }
  if (o == Py_None) {
    out = ExprValue::null();
  } else if (PyBool_Check(o)) {
    // bool is a subclass of int in Python, so this test must come before PyLong_Check; otherwise
    // True would arrive as the integer 1.
    out = ExprValue::boolean(o == Py_True);
  } else if (PyLong_Check(o)) {
    long long v = PyLong_AsLongLong(o);
    // -1 is both a legal value and the error mark, so only a pending exception tells them apart.
    // An int beyond 64 bits fails here with OverflowError.
    if (v == -1 && PyErr_Occurred()) return false;
    out = ExprValue::integer(v);
  } else if (PyFloat_Check(o)) {
    out = ExprValue::floating(PyFloat_AsDouble(o));
  } else if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (!data) return false;
    // The size is passed along so that a string with an embedded NUL keeps its full length.
    out = ExprValue::string(std::string(data, static_cast<size_t>(size)));
  } else if (PyList_Check(o)) {
    ExprValue::List items;
    const Py_ssize_t n = PyList_Size(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      ExprValue item;
      // PyList_GetItem lends its reference, so nothing is released here.
      if (!from_py(PyList_GetItem(o, i), item, depth + 1)) return false;
      items.push_back(std::move(item));
    }
    out = ExprValue::list(std::move(items));
  } else {
    // A failed name lookup has already set its own exception, so false is right either way.
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
    if (name)
      PyErr_Format(PyExc_TypeError, "row values must be None, bool, int, float, str or list, not %U", name.get());
    return false;
  }
  return true;
}

// Returns an owned reference, or an empty Ref with the Python exception pending.
Ref to_py(const ExprValue& v) {
  switch (v.kind()) {
    case ExprValue::Kind::Null: return Ref::borrow(Py_None);
    case ExprValue::Kind::Bool: return Ref::borrow(v.as_bool() ? Py_True : Py_False);
    case ExprValue::Kind::Int: return Ref::steal(PyLong_FromLongLong(v.as_int()));
    case ExprValue::Kind::Float: return Ref::steal(PyFloat_FromDouble(v.as_float()));
    case ExprValue::Kind::String: {
      const std::string& s = v.as_string();
      // Bytes that are not valid UTF-8 become replacement characters instead of raising.
      return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
    }
    case ExprValue::Kind::List: {
      Ref out = Ref::steal(PyList_New(0));
      if (!out) return out;
      for (const ExprValue& item : v.as_list()) {
        Ref x = to_py(item);
        // PyList_Append takes its own reference, so `x` can drop its one at the end of each pass.
        // If an item fails, the partly filled list is released with `out`.
        if (!x || PyList_Append(out.get(), x.get()) < 0) return Ref();
      }
      return out;
    }
  }
  return Ref::borrow(Py_None);
}

class RowContext final : public blueprint::ExprContext {
 public:
  absl::flat_hash_map<std::string, ExprValue> values;

  // A column holding None is found and gives a null value; nullopt is kept for names the row does
  // not have. The value is returned as a copy.
  std::optional<ExprValue> lookup(std::string_view name) const override {
    auto it = values.find(absl::string_view(name.data(), name.size()));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

PyObject* eval_blueprint_expr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"text", ParamKind::Positional, true}, {"row", ParamKind::Positional, false}};
  PyObject* slot[2];
  if (!parse_args("_eval_blueprint_expr", params, args, nargs, kwnames, slot)) return nullptr;
  std::string text;
  if (!arg_str(slot[0], "text", text)) return nullptr;
  RowContext row;
  // The slot is null when `row` was left out. Both that and None evaluate against an empty row,
  // which suits expressions without column names.
  if (slot[1] && slot[1] != Py_None) {
    if (!PyDict_Check(slot[1])) {
      PyErr_SetString(PyExc_TypeError, "argument 'row': expected a dict");
      return nullptr;
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // PyDict_Next lends key and value, so neither is released, and the dict must not change size
    // during the loop.
    while (PyDict_Next(slot[1], &pos, &key, &value)) {
      std::string name;
      if (!arg_str(key, "row", name)) return nullptr;
      ExprValue v;
      if (!from_py(value, v)) return nullptr;
      row.values.insert_or_assign(std::move(name), std::move(v));
    }
  }
  auto expr = blueprint::Expr::parse(text);
  // A parse error is rewrapped in the result type of `eval`, so that both stages share the one
  // error path below.
  auto result = expr ? expr->eval(row) : Expected<ExprValue, blueprint::BlueprintExprError>(unexpected(expr.error()));
  if (!result) {
    const std::string msg = result.error().display();
    Ref m = Ref::steal(PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace"));
    if (m) PyErr_SetObject(PyExc_ValueError, m.get());
    return nullptr;
  }
  // Hands the reference to the caller. If the conversion failed, this is null with the exception
  // already set.
  return to_py(*result).release();
}

PyMethodDef g_eval_blueprint_expr =
    fast_method("_eval_blueprint_expr", eval_blueprint_expr,
                OB_DOC("_eval_blueprint_expr(text, row=None)",
                       "Parses a blueprint expression and evaluates it over one row (for tests)."));

}  // namespace

PyMethodDef* eval_blueprint_expr_method_def() { return &g_eval_blueprint_expr; }

}  // namespace ombrix::py
