// Test-only entry points into the argument parsers and the small result
// builders that sit next to them.
#include <Python.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/py_in.h"
#include "graph/core/filtering.h"
#include "graph/interned_key.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"
#include "testing_util.h"

namespace ombrix::py {
namespace {

// Returns a new reference. The explicit length keeps NUL characters inside the text, which a
// C-string call would cut off. The bytes are decoded as UTF-8, and invalid ones give nullptr with
// UnicodeDecodeError set.
PyObject* text_to_py(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// A two-item tuple of a text and a second object; nullptr with the error set.
PyObject* text_pair(const std::string& text, PyObject* second /*new reference*/) {
  // Ownership of the second object is taken first, so it is released even when making the text
  // fails. Callers can therefore pass the result of a creating call directly, without checking it
  // for null.
  Ref b = Ref::steal(second);
  Ref a = Ref::steal(text_to_py(text));
  if (!a || !b) return nullptr;
  // PyTuple_Pack takes its own references, so both Refs can drop theirs on return.
  return PyTuple_Pack(2, a.get(), b.get());
}

using ombrix::testing::str_list;

// A list of (field, ascending) tuples.
PyObject* parsers_sort_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Entry i of kParams fills slots[i], so the two must keep the same order and length.
  static constexpr std::array<Param, 2> kParams{{{"spec", ParamKind::Positional, true},
                                                 {"ascending", ParamKind::Positional, false}}};
  PyObject* slots[2] = {nullptr, nullptr};
  if (!parse_args("parsers_sort_spec", kParams, args, nargs, kwnames, slots)) return nullptr;
  // An omitted `ascending` arrives as a null slot. Returning nullptr for an empty result relies on
  // the parser having set the Python error, because CPython raises SystemError for a null result
  // without one.
  auto spec = parse_sort_spec(slots[0], slots[1]);
  if (!spec) return nullptr;
  // The list starts empty and grows by appending, so an early return never drops a list with
  // unfilled items.
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const SortKey& k : *spec) {
    // PyBool_FromLong gives a new reference, which text_pair takes over.
    Ref pair = Ref::steal(text_pair(k.field, PyBool_FromLong(k.ascending)));
    // PyList_Append adds its own reference and `pair` drops the first at the end of each pass.
    // Using PyList_SetItem here instead would need a release(), since that call steals.
    if (!pair || PyList_Append(out.get(), pair.get()) < 0) return nullptr;
  }
  return out.release();
}

// The parsed map as a list of (name, condition debug text), in map order.
PyObject* conditions_to_py(const ConditionMap& map) {
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const auto& [name, cond] : map) {
    // Conditions cross to Python as text, so a test can compare kind and operands without a Python
    // type for each kind of condition.
    std::string text = cond.debug_text();
    Ref pair = Ref::steal(text_pair(name, text_to_py(text)));
    if (!pair || PyList_Append(out.get(), pair.get()) < 0) return nullptr;
  }
  return out.release();
}

// Parses the dict with parse_conditions and lets conditions_to_py turn the map into a list. A
// parse failure ends the call before any list is made.
PyObject* parsers_conditions(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 1> kParams{{{"conditions", ParamKind::Positional, true}}};
  PyObject* slots[1] = {nullptr};
  if (!parse_args("parsers_conditions", kParams, args, nargs, kwnames, slots)) return nullptr;
  auto map = parse_conditions(slots[0]);
  if (!map) return nullptr;
  return conditions_to_py(*map);
}

// Whether two condition dicts parse to equal maps; a copy of the first map
// is compared too, so copying must keep every payload.
PyObject* parsers_conditions_equal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 2> kParams{{{"a", ParamKind::Positional, true},
                                                 {"b", ParamKind::Positional, true}}};
  PyObject* slots[2] = {nullptr, nullptr};
  if (!parse_args("parsers_conditions_equal", kParams, args, nargs, kwnames, slots)) return nullptr;
  // The first dict is parsed and checked before the second, so when both are bad the error raised
  // is the one for `a`.
  auto a = parse_conditions(slots[0]);
  if (!a) return nullptr;
  auto b = parse_conditions(slots[1]);
  if (!b) return nullptr;
  ConditionMap copy = *a;
  // The second test limits the check to maps that equal themselves. A map holding a value that is
  // unequal to itself, as a floating-point NaN is, would differ from a perfect copy too, so the
  // mismatch would say nothing about copying.
  if (!(copy == *a) && (*a == *a)) {
    PyErr_SetString(PyExc_AssertionError, "a copied condition map differs from its source");
    return nullptr;
  }
  return PyBool_FromLong(*a == *b);
}

// Converts the two name lists and the flag to C++ values, but hands `columns` and `skip_columns`
// to select_load_columns as raw Python objects, null when omitted. Interpreting those two is thus
// left to the code under test.
PyObject* parsers_select_load_columns(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 5> kParams{{{"frame_columns", ParamKind::Positional, true},
                                                 {"required", ParamKind::Positional, true},
                                                 {"columns", ParamKind::KeywordOnly, false},
                                                 {"skip_columns", ParamKind::KeywordOnly, false},
                                                 {"only_required", ParamKind::KeywordOnly, false}}};
  PyObject* slots[5] = {};
  if (!parse_args("parsers_select_load_columns", kParams, args, nargs, kwnames, slots)) return nullptr;
  std::vector<std::string> frame, required;
  // The || stops at the first failure, so no second conversion runs while a Python error is
  // already pending.
  if (!str_list(slots[0], "frame_columns", frame) || !str_list(slots[1], "required", required)) return nullptr;
  bool only_required = false;
  // The null test covers only an omitted argument, which keeps the default false. An explicit None
  // still goes to arg_bool.
  if (slots[4] && !arg_bool(slots[4], "only_required", only_required)) return nullptr;
  auto names = select_load_columns(frame, required, slots[2], slots[3], only_required);
  if (!names) return nullptr;
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const auto& n : *names) {
    Ref t = Ref::steal(text_to_py(n));
    if (!t || PyList_Append(out.get(), t.get()) < 0) return nullptr;
  }
  return out.release();
}

// Rows of Python objects, each cell converted to a Value and back.
PyObject* parsers_property_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 1> kParams{{{"rows", ParamKind::Positional, true}}};
  PyObject* slots[1] = {nullptr};
  if (!parse_args("parsers_property_rows", kParams, args, nargs, kwnames, slots)) return nullptr;
  // The list check has to come before the loop: PyList_Size on another type returns -1 with
  // SystemError set, and the loop would then be skipped as if the list were empty.
  if (!PyList_Check(slots[0])) {
    raise_arg_type_error("rows", not_instance_reason(slots[0], "list"));
    return nullptr;
  }
  std::vector<std::vector<Value>> rows;
  for (Py_ssize_t i = 0; i < PyList_Size(slots[0]); ++i) {
    // PyList_GetItem returns a borrowed reference, so the row is not wrapped in a Ref; stealing it
    // would release a reference the list still owns.
    PyObject* row = PyList_GetItem(slots[0], i);
    if (!PyList_Check(row)) {
      raise_arg_type_error("rows", not_instance_reason(row, "list"));
      return nullptr;
    }
    // The row is added before its cells are read, so an empty inner list still counts: [[], [1]]
    // gives two rows, the first with no cells. The reference stays valid because `rows` does not
    // grow again until the next pass.
    auto& cells = rows.emplace_back();
    for (Py_ssize_t j = 0; j < PyList_Size(row); ++j) cells.push_back(py_id_to_value(PyList_GetItem(row, j)));
  }
  return property_rows_to_py(rows);
}

// Pairs (name, value, registered): the names whose flag is true are known
// to the interner. Returns the resolved (name, value debug text) pairs.
PyObject* parsers_named_properties(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 1> kParams{{{"pairs", ParamKind::Positional, true}}};
  PyObject* slots[1] = {nullptr};
  if (!parse_args("parsers_named_properties", kParams, args, nargs, kwnames, slots)) return nullptr;
  if (!PyList_Check(slots[0])) {
    raise_arg_type_error("pairs", not_instance_reason(slots[0], "list"));
    return nullptr;
  }
  // A fresh interner for each call means that names registered by an earlier call cannot make a
  // name resolve in this one.
  StringInterner interner;
  std::vector<std::pair<InternedKey, Value>> props;
  for (Py_ssize_t i = 0; i < PyList_Size(slots[0]); ++i) {
    PyObject* t = PyList_GetItem(slots[0], i);
    // The size is checked here because the items at 0, 1 and 2 are read below without further
    // checks.
    if (!PyTuple_Check(t) || PyTuple_Size(t) != 3) {
      raise_arg_type_error("pairs", not_instance_reason(t, "tuple"));
      return nullptr;
    }
    std::string name;
    bool registered = false;
    if (!arg_str(PyTuple_GetItem(t, 0), "pairs", name) || !arg_bool(PyTuple_GetItem(t, 2), "pairs", registered))
      return nullptr;
    // get_or_intern records the name in `interner`, while intern_key makes a key without being
    // given the interner. For [("a", 1, True), ("b", 2, False)] only "a" is recorded, which sets
    // up the case of a property whose key has no known name.
    InternedKey key = registered ? interner.get_or_intern(name) : intern_key(name);
    props.emplace_back(key, py_id_to_value(PyTuple_GetItem(t, 1)));
  }
  // Resolution runs after the loop, once every flagged name has been recorded, so the order of the
  // pairs does not decide which names are known.
  auto named = named_properties(props, interner);
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const auto& [name, value] : named) {
    std::string text = value.debug_text();
    Ref pair = Ref::steal(text_pair(name, text_to_py(text)));
    if (!pair || PyList_Append(out.get(), pair.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* parsers_pandas_frame(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 2> kParams{{{"data", ParamKind::Positional, true},
                                                 {"kwargs", ParamKind::Positional, false}}};
  PyObject* slots[2] = {nullptr, nullptr};
  if (!parse_args("parsers_pandas_frame", kParams, args, nargs, kwnames, slots)) return nullptr;
  // An explicit None becomes nullptr, the same value an omitted argument has, so make_pandas_frame
  // sees one form of "no keyword arguments".
  PyObject* kwargs = slots[1] == Py_None ? nullptr : slots[1];
  return make_pandas_frame(slots[0], kwargs);
}

// None when the pattern compiles, else the engine's error text.
PyObject* parsers_regex_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 1> kParams{{{"pattern", ParamKind::Positional, true}}};
  PyObject* slots[1] = {nullptr};
  if (!parse_args("parsers_regex_error", kParams, args, nargs, kwnames, slots)) return nullptr;
  std::string pattern;
  if (!arg_str(slots[0], "pattern", pattern)) return nullptr;
  // A pattern that does not compile is an ordinary result here: its error comes back as a str, and
  // no exception is raised. Only a bad argument raises.
  auto r = regex_compiles(pattern);
  if (r) Py_RETURN_NONE;
  return text_to_py(r.error());
}

PyMethodDef kMethods[] = {
    fast_method("parsers_sort_spec", parsers_sort_spec,
                OB_DOC("parsers_sort_spec(spec, ascending=None)", "The sort keys of a sort argument.")),
    fast_method("parsers_conditions", parsers_conditions,
                OB_DOC("parsers_conditions(conditions)",
                       "The parsed conditions as (name, condition debug text) pairs.")),
    fast_method("parsers_conditions_equal", parsers_conditions_equal,
                OB_DOC("parsers_conditions_equal(a, b)", "Whether two condition dicts parse to equal maps.")),
    fast_method("parsers_select_load_columns", parsers_select_load_columns,
                OB_DOC("parsers_select_load_columns(frame_columns, required, *, columns=None, "
                       "skip_columns=None, only_required=False)",
                       "The names of the columns to convert.")),
    fast_method("parsers_property_rows", parsers_property_rows,
                OB_DOC("parsers_property_rows(rows)", "Rows of values converted to values and back.")),
    fast_method("parsers_named_properties", parsers_named_properties,
                OB_DOC("parsers_named_properties(pairs)",
                       "The (name, value debug text) pairs whose names the interner knows.")),
    fast_method("parsers_pandas_frame", parsers_pandas_frame,
                OB_DOC("parsers_pandas_frame(data, kwargs=None)", "pandas.DataFrame(data, **kwargs).")),
    fast_method("parsers_regex_error", parsers_regex_error,
                OB_DOC("parsers_regex_error(pattern)", "None when a filter pattern compiles, else the error.")),
};

}  // namespace
}  // namespace ombrix::py

// C linkage gives the function one plain symbol that the module setup can declare without a
// header. The result of add_functions is passed on unchanged.
extern "C" int ombrix_testing_add_parsers(PyObject* m) {
  return ombrix::testing::add_functions(m, ombrix::py::kMethods);
}
