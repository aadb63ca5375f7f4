// Test-only entry points into the Python-to-Value conversion.
#include <Python.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/dataframe.h"
#include "datatypes/py_in.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"
#include "testing_util.h"

namespace ombrix::py {
namespace {

// Gives a new reference, or nullptr with the error set. Passing the size keeps embedded NUL
// characters, which matters when a test checks converted strings exactly.
PyObject* text_to_py(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// The debug text of the Value an object converts to ("Int64(1)", "Null").
PyObject* py_in_value_debug(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 1> kParams{{{"obj", ParamKind::Positional, true}}};
  PyObject* slots[1] = {nullptr};
  if (!parse_args("py_in_value_debug", kParams, args, nargs, kwnames, slots)) return nullptr;
  Value v = py_id_to_value(slots[0]);
  // The Value returned carries no failure signal, so a leftover exception has to be looked for
  // here. If it stayed set while a result was returned, CPython would raise a SystemError that
  // does not name the conversion.
  if (PyErr_Occurred()) {
    // The conversion must never leave an error behind; make a leak visible.
    PyErr_Clear();
    PyErr_SetString(PyExc_AssertionError, "py_id_to_value left an exception set");
    return nullptr;
  }
  return text_to_py(v.debug_text());
}

// The item texts of a list, as a list of str.
PyObject* py_in_list_items(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 1> kParams{{{"items", ParamKind::Positional, true}}};
  PyObject* slots[1] = {nullptr};
  if (!parse_args("py_in_list_items", kParams, args, nargs, kwnames, slots)) return nullptr;
  // The check comes first because pylist_to_strings returns a plain vector, which leaves this
  // function no failure result to test.
  if (!PyList_Check(slots[0])) {
    raise_arg_type_error("items", not_instance_reason(slots[0], "list"));
    return nullptr;
  }
  std::vector<std::string> items = pylist_to_strings(slots[0]);
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const std::string& s : items) {
    Ref t = Ref::steal(text_to_py(s));
    if (!t || PyList_Append(out.get(), t.get()) < 0) return nullptr;
  }
  return out.release();
}

using ombrix::testing::str_list;

// The table a pandas frame converts to: a list of (name, type name, cells),
// each cell the debug text of its value or None for a null.
PyObject* py_in_frame(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The slots follow this order: 0 to 2 are required, and 3 and 4 stay null when not given.
  static constexpr std::array<Param, 5> kParams{{{"df", ParamKind::Positional, true},
                                                 {"id_columns", ParamKind::Positional, true},
                                                 {"load_columns", ParamKind::Positional, true},
                                                 {"column_types", ParamKind::KeywordOnly, false},
                                                 {"nullable_int_downcast", ParamKind::KeywordOnly, false}}};
  PyObject* slots[5] = {};
  if (!parse_args("py_in_frame", kParams, args, nargs, kwnames, slots)) return nullptr;
  std::vector<std::string> ids, loads;
  // The || ends at the first bad list, so the error reported is that of `id_columns` when both are
  // bad.
  if (!str_list(slots[1], "id_columns", ids) || !str_list(slots[2], "load_columns", loads)) return nullptr;
  bool downcast = false;
  if (slots[4] && !arg_bool(slots[4], "nullable_int_downcast", downcast)) return nullptr;
  DataFrame table;
  // `column_types` is passed on as the raw object, null when omitted. `table` is filled through
  // the reference and read only after success.
  if (!dataframe_columns(slots[0], ids, loads, slots[3], downcast, table)) return nullptr;
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const DataFrame::Column& c : table.columns()) {
    Ref cells = Ref::steal(PyList_New(0));
    if (!cells) return nullptr;
    // Cells are read in row order, so position r in the list is row r of the column.
    for (size_t r = 0; r < c.data.size(); ++r) {
      // An empty optional marks a null cell and becomes None, which no debug text can be confused
      // with. A column with the integer 1 and then a null gives ["Int64(1)", None].
      std::optional<Value> v = c.data.get(r);
      // None is not a newly made object, so it goes through borrow; steal would later release a
      // reference this code never owned.
      Ref cell = v ? Ref::steal(text_to_py(v->debug_text())) : Ref::borrow(Py_None);
      if (!cell || PyList_Append(cells.get(), cell.get()) < 0) return nullptr;
    }
    Ref name = Ref::steal(text_to_py(c.name));
    Ref type = Ref::steal(PyUnicode_FromString(frame_column_type_name(c.type)));
    // Checked before packing because PyTuple_Pack takes a fixed number of objects and must not be
    // handed a null one.
    if (!name || !type) return nullptr;
    // The tuple takes its own references, so the three Refs release theirs at the end of each
    // pass.
    Ref row = Ref::steal(PyTuple_Pack(3, name.get(), type.get(), cells.get()));
    if (!row || PyList_Append(out.get(), row.get()) < 0) return nullptr;
  }
  return out.release();
}

// Static storage is needed because CPython function objects refer back to these entries for as
// long as they live.
PyMethodDef kMethods[] = {
    fast_method("py_in_value_debug", py_in_value_debug,
                OB_DOC("py_in_value_debug(obj, /)",
                       "The debug text of the value a Python object converts to.")),
    fast_method("py_in_list_items", py_in_list_items,
                OB_DOC("py_in_list_items(items, /)",
                       "The item texts a list gives in its text form.")),
    fast_method("py_in_frame", py_in_frame,
                OB_DOC("py_in_frame(df, id_columns, load_columns, *, column_types=None, "
                       "nullable_int_downcast=False)",
                       "The column table a pandas DataFrame converts to, as (name, type, cells).")),
};

}  // namespace
}  // namespace ombrix::py

// Names the table through ombrix::py, which reaches into the unnamed namespace only within the
// same source file.
extern "C" int ombrix_testing_add_py_in(PyObject* m) {
  return ombrix::testing::add_functions(m, ombrix::py::kMethods);
}
