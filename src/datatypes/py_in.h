// Conversion of single Python objects into Values.
//
// This is the one way a loose Python object (a query parameter, a filter
// value, a node id argument, an extra connection property) becomes a Value.
// Glue only: it calls back into the interpreter and needs the interpreter
// lock held for its whole run.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "datatypes/dataframe.h"
#include "datatypes/values.h"

namespace ombrix::py {

// One Python object as a Value: Null, Boolean, Int64, Float64 or String,
// nothing else. The first test that succeeds decides:
//   None -> Null; exactly `bool` (no subclass, no NumPy bool) -> Boolean;
//   a 64-bit integer (int, __index__) -> Int64; a double (float, ints
//   beyond 64 bits, __float__) -> Float64 with NaN/inf kept; a str -> String;
//   a list -> String "[item, item, ...]" (see pylist_to_strings);
//   anything else (tuple, dict, date, ints beyond the double range) -> Null.
// Never fails and never leaves a Python exception set: a probe that raises
// is cleared before the next one runs.
Value py_id_to_value(PyObject* obj);

// The item texts of a list, in order, for the list's text form: numbers
// (anything that converts to a double, so True is 1) in shortest positional
// form, strings in double quotes with `"` and `\` escaped by a backslash,
// other 64-bit integers in decimal, everything else "null". The list is read
// up to its current length at each step, since item conversions may run
// Python code that changes it. Never leaves a Python exception set.
std::vector<std::string> pylist_to_strings(PyObject* list);

// A pandas DataFrame as the engine's column table. The frame's index is
// dropped; the columns named in `load_columns` enter in that order (names the
// frame lacks are skipped). Each column's type comes from `column_types` (a
// dict from column name to a type name, or nullptr), else from the id-column
// rule (numeric ids become UniqueId, text ids stay String), else from the
// pandas dtype. With `nullable_int_downcast`, a float column whose non-null
// cells are all whole numbers becomes Int64. Columns of plain NumPy numeric
// and bool dtypes are read through the buffer protocol. Returns false with
// the Python exception set on failure; `out` is then left empty.
bool dataframe_columns(PyObject* df, const std::vector<std::string>& id_columns,
                       const std::vector<std::string>& load_columns, PyObject* column_types,
                       bool nullable_int_downcast, DataFrame& out);

}  // namespace ombrix::py
