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

#include "datatypes/values.h"

namespace ombrix {
class DataFrame;  // datatypes/dataframe.h
}  // namespace ombrix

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

// One Cypher query parameter as a Value. Unlike py_id_to_value nothing is
// dropped: None, bool, numbers and str convert as there; a dict becomes a
// Map (str keys, its values converted by this same rule); a list becomes its
// text form "[item, item, ...]" as there, except that an item that is a list
// is written as that list's text and an item that is a dict as map text
// "{key: item, ...}" (keys in byte order, unquoted). None inside a list is
// "null". Anything else (a tuple, a set, a date, a non-str dict key, an int
// beyond the double range, text that is not valid UTF-8, nesting deeper
// than 256 levels) raises TypeError naming the parameter and where in it the
// value sits; false is returned then. Python code run by a conversion
// (__index__, __float__) may change the containers: lists are read up to
// their current length, dicts from a snapshot of their items.
bool cypher_param_to_value(PyObject* obj, const std::string& name, Value& out);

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
// pandas dtype. An object column whose non-null cells are all Python lists
// (or tuples) becomes a column of List values, the items converted as a
// Cypher parameter's list is. With `nullable_int_downcast`, a float column whose non-null
// cells are all whole numbers becomes Int64. Columns of plain NumPy numeric
// and bool dtypes are read through the buffer protocol. Returns false with
// the Python exception set on failure; `out` is then left empty.
bool dataframe_columns(PyObject* df, const std::vector<std::string>& id_columns,
                       const std::vector<std::string>& load_columns, PyObject* column_types,
                       bool nullable_int_downcast, DataFrame& out);

}  // namespace ombrix::py

// ---- argument parsers ----
// Parsers of the loosely typed Python arguments of the fluent and loading
// methods (sort specifications, condition dictionaries, column selections),
// and small builders of Python results. They run with the interpreter lock
// held, keep no state, and are all-or-nothing: the first rejection raises
// and nothing partial is returned. `arg` names the argument in the TypeError
// texts ("argument '{arg}': ...").

#include <optional>
#include <span>
#include <utility>

#include "graph/core/filtering.h"
#include "graph/interned_key.h"

namespace ombrix::py {

// The names to convert (the load_columns of dataframe_columns), or nullopt
// with the Python error set. `columns` and `skip_columns` may be nullptr or
// None (absent); otherwise each must be a list (or tuple) of str.
//   - skip_columns always wins: a name in it is never returned, even a
//     required one;
//   - with `columns`: its items in order (duplicates kept), then each
//     required field not yet listed;
//   - else with `only_required`: the required fields;
//   - else: the frame's columns in frame order, then each required field not
//     yet listed.
// A required name given twice is returned once.
std::optional<std::vector<std::string>> select_load_columns(const std::vector<std::string>& frame_columns,
                                                            const std::vector<std::string>& required,
                                                            PyObject* columns /*nullable*/,
                                                            PyObject* skip_columns /*nullable*/,
                                                            bool only_required);

// A sort argument as sort keys, or nullopt with the error set.
// With `ascending` given (not nullptr, not None) `spec` must be a str and the
// result is (spec, ascending). Otherwise: a str -> (str, true); a tuple
// (str, bool) -> that key; a non-empty list -> each item by parse_sort_item;
// an empty list raises ValueError "Sort specification cannot be empty";
// anything else TypeError. "bool" means Python bool or NumPy bool, not 0/1.
std::optional<SortSpec> parse_sort_spec(PyObject* spec, PyObject* ascending /*nullable*/,
                                        const char* arg = "sort");

// One item of a sort list: a str, a tuple (str, bool), or a two-item list
// [str, bool] (wrong item types raise TypeError). A list of another length
// raises ValueError "List specification must have exactly 2 elements",
// anything else ValueError "Invalid sort specification".
std::optional<SortKey> parse_sort_item(PyObject* item, const char* arg = "sort");

// A dict of property name -> value or operator dict as a condition map, or
// nullopt with the error set. Plain values (a list too) give Equals; an
// operator dict is read by its first entry only. Values are converted by
// py_id_to_value, except that a list given as a plain value, to != or as an
// item of an `in` list is a List value (converted as a list parameter is),
// so it equals a list property. A regex pattern that does not compile raises ArgumentError
// "Invalid argument: Invalid regex pattern '{pattern}': {engine text}".
std::optional<ConditionMap> parse_conditions(PyObject* dict, const char* arg = "conditions");

// The list value of `in`, `not_in` or `==` as In of its converted items, or
// nullopt with ValueError "'in' operator requires a list value".
std::optional<FilterCondition> parse_operator_value(PyObject* value);

// Rows of property values as a list of lists of Python values (value_to_py);
// nullptr with the error of the first value that does not convert.
PyObject* property_rows_to_py(std::span<const std::vector<Value>> rows);

// A node's (key, value) pairs with the keys resolved to names; a pair whose
// key the interner does not know is dropped. Needs no interpreter.
std::vector<std::pair<std::string, Value>> named_properties(
    std::span<const std::pair<InternedKey, Value>> props, const StringInterner& interner);

// pandas.DataFrame(data, **kwargs) (kwargs: a dict, or nullptr for none); a
// new reference, or nullptr with the import or call error unchanged.
PyObject* make_pandas_frame(PyObject* data, PyObject* kwargs /*nullable*/);

}  // namespace ombrix::py
