// Parsers of the loosely typed Python arguments (sort specifications,
// condition dictionaries, column selections) and small result builders.
#include <algorithm>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "datatypes/py_in.h"
#include "datatypes/py_out.h"
#include "error_py.h"
#include "graph/error.h"
#include "py/args.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// The str items of a list or tuple argument; false with TypeError set for
// another container or a non-str item.
bool str_items(PyObject* seq, const char* arg, std::vector<std::string>& out) {
  const bool is_list = PyList_Check(seq);
  if (!is_list && !PyTuple_Check(seq)) {
    raise_arg_type_error(arg, not_instance_reason(seq, "list"));
    return false;
  }
  const Py_ssize_t n = is_list ? PyList_Size(seq) : PyTuple_Size(seq);
  out.reserve(size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::borrow(is_list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i));
    if (!item) return false;
    std::string text;
    if (!arg_str(item.get(), arg, text)) return false;
    out.push_back(std::move(text));
  }
  return true;
}

bool present(PyObject* o) { return o != nullptr && o != Py_None; }

// The value a condition compares with. A list is compared as a list: list
// properties (a frame column of lists, SET n.tags = [...]) hold List values,
// which the list's text never equals. A list that a list value cannot hold
// (a date or a set inside) keeps the text form.
Value condition_value(PyObject* o) {
  if (PyList_Check(o)) {
    Value out;
    if (cypher_param_to_value(o, "condition", out)) return out;
    PyErr_Clear();
  }
  return py_id_to_value(o);
}

bool is_bool_like(PyObject* o) { return PyBool_Check(o) || is_numpy_bool(o); }

// The item at `i` of a list as a new reference, or an empty Ref past the end
// (the list may have shrunk while earlier items were converted).
Ref list_item(PyObject* list, Py_ssize_t i) {
  if (i >= PyList_Size(list)) return Ref();
  return Ref::borrow(PyList_GetItem(list, i));
}

void raise_value_error(const char* text) { PyErr_SetString(PyExc_ValueError, text); }

// A two-item tuple of exactly a str and a bool: the one tuple shape that
// names a sort key.
bool is_sort_tuple(PyObject* t) {
  if (!PyTuple_Check(t) || PyTuple_Size(t) != 2) return false;
  PyObject* name = PyTuple_GetItem(t, 0);
  PyObject* flag = PyTuple_GetItem(t, 1);
  return name && flag && PyUnicode_Check(name) && is_bool_like(flag);
}

// A key from a name and a flag (the items of a sort tuple or list).
std::optional<SortKey> sort_pair(PyObject* name, PyObject* flag, const char* arg) {
  SortKey key;
  if (!arg_str(name, arg, key.field)) return std::nullopt;
  if (!arg_bool(flag, arg, key.ascending)) return std::nullopt;
  return key;
}

std::optional<SortKey> sort_tuple(PyObject* t, const char* arg) {
  Ref name = Ref::borrow(PyTuple_GetItem(t, 0));
  Ref flag = Ref::borrow(PyTuple_GetItem(t, 1));
  return sort_pair(name.get(), flag.get(), arg);
}

// The supported operators in the order the rejection message lists them.
constexpr const char* kUnsupportedOperator =
    "Unsupported operator: {}. Supported: ==, !=, >, >=, <, <=, in, between, is_null, is_not_null, "
    "contains, starts_with, ends_with, regex, not_contains, not_starts_with, not_ends_with, not_in, "
    "not_regex";

enum class Op : uint8_t {
  Eq, Ne, Gt, Ge, Lt, Le, In, NotIn, Between, IsNull, IsNotNull, Contains, NotContains, StartsWith,
  NotStartsWith, EndsWith, NotEndsWith, Regex, NotRegex,
};

std::optional<Op> operator_of(std::string_view t) {
  static constexpr std::pair<std::string_view, Op> kOps[] = {
      {"==", Op::Eq},
      {"!=", Op::Ne},
      {">", Op::Gt},
      {">=", Op::Ge},
      {"<", Op::Lt},
      {"<=", Op::Le},
      {"in", Op::In},
      {"not_in", Op::NotIn},
      {"between", Op::Between},
      {"is_null", Op::IsNull},
      {"is_not_null", Op::IsNotNull},
      {"contains", Op::Contains},
      {"not_contains", Op::NotContains},
      {"starts_with", Op::StartsWith},
      {"not_starts_with", Op::NotStartsWith},
      {"ends_with", Op::EndsWith},
      {"not_ends_with", Op::NotEndsWith},
      {"regex", Op::Regex},
      {"=~", Op::Regex},
      {"not_regex", Op::NotRegex},
  };
  for (const auto& [name, op] : kOps)
    if (name == t) return op;
  return std::nullopt;
}

// The pattern of a regex operator: a str that compiles. The condition keeps
// the text; the compiled form is the evaluator's.
std::optional<std::string> regex_pattern(PyObject* value, const char* type_message) {
  if (!PyUnicode_Check(value)) {
    raise_value_error(type_message);
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(value, &n);
  if (!p) return std::nullopt;
  std::string pattern(p, size_t(n));
  auto compiled = regex_compiles(pattern);
  if (!compiled) {
    raise_graph_error(GraphError::invalid("Invalid regex pattern '" + pattern + "': " + compiled.error()));
    return std::nullopt;
  }
  return pattern;
}

// The condition of one operator dict entry.
std::optional<FilterCondition> operator_condition(std::string_view op_text, PyObject* value) {
  auto op = operator_of(op_text);
  if (!op) {
    std::string msg(kUnsupportedOperator);
    msg.replace(msg.find("{}"), 2, op_text);
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    return std::nullopt;
  }
  using FC = FilterCondition;
  switch (*op) {
    case Op::Eq:
      if (PyList_Check(value)) return parse_operator_value(value);
      return FC(FC::Equals{py_id_to_value(value)});
    case Op::Ne: return FC(FC::NotEquals{condition_value(value)});
    case Op::Gt: return FC(FC::GreaterThan{py_id_to_value(value)});
    case Op::Ge: return FC(FC::GreaterThanEquals{py_id_to_value(value)});
    case Op::Lt: return FC(FC::LessThan{py_id_to_value(value)});
    case Op::Le: return FC(FC::LessThanEquals{py_id_to_value(value)});
    case Op::In: return parse_operator_value(value);
    case Op::NotIn: {
      auto in = parse_operator_value(value);
      if (!in) return std::nullopt;
      return FC::negate(std::move(*in));
    }
    case Op::Between: {
      if (!PyList_Check(value)) {
        raise_value_error("'between' operator requires a list of [min, max] values");
        return std::nullopt;
      }
      if (PyList_Size(value) != 2) {
        raise_value_error("'between' operator requires a list of exactly 2 values [min, max]");
        return std::nullopt;
      }
      // Both items are held before either converts: a conversion may run
      // Python code that empties the list.
      Ref lo = list_item(value, 0);
      Ref hi = list_item(value, 1);
      Value min = py_id_to_value(lo.get());
      Value max = py_id_to_value(hi.get());
      return FC(FC::Between{std::move(min), std::move(max)});
    }
    case Op::IsNull: return FC(FC::IsNull{});
    case Op::IsNotNull: return FC(FC::IsNotNull{});
    case Op::Contains: return FC(FC::Contains{py_id_to_value(value)});
    case Op::NotContains: return FC::negate(FC::Contains{py_id_to_value(value)});
    case Op::StartsWith: return FC(FC::StartsWith{py_id_to_value(value)});
    case Op::NotStartsWith: return FC::negate(FC::StartsWith{py_id_to_value(value)});
    case Op::EndsWith: return FC(FC::EndsWith{py_id_to_value(value)});
    case Op::NotEndsWith: return FC::negate(FC::EndsWith{py_id_to_value(value)});
    case Op::Regex: {
      auto p = regex_pattern(value, "'regex' operator requires a string pattern");
      if (!p) return std::nullopt;
      return FC(FC::Regex{std::move(*p)});
    }
    case Op::NotRegex: {
      auto p = regex_pattern(value, "'not_regex' operator requires a string pattern");
      if (!p) return std::nullopt;
      return FC::negate(FC::Regex{std::move(*p)});
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> select_load_columns(const std::vector<std::string>& frame_columns,
                                                            const std::vector<std::string>& required,
                                                            PyObject* columns, PyObject* skip_columns,
                                                            bool only_required) {
  std::vector<std::string> given;
  std::vector<std::string> skipped;
  const bool has_columns = present(columns);
  if (has_columns && !str_items(columns, "columns", given)) return std::nullopt;
  if (present(skip_columns) && !str_items(skip_columns, "skip_columns", skipped)) return std::nullopt;

  const absl::flat_hash_set<std::string_view> skip(skipped.begin(), skipped.end());
  auto skipped_name = [&](const std::string& name) { return skip.contains(name); };

  std::vector<std::string> out;
  if (has_columns) {
    // A listed name the frame lacks is most likely a typo: loading without
    // it would drop the column the caller asked for without a word.
    const absl::flat_hash_set<std::string_view> in_frame(frame_columns.begin(), frame_columns.end());
    for (const std::string& name : given)
      if (!in_frame.contains(name)) {
        raise_graph_error(GraphError::invalid("Column '" + name + "' named in columns is not in the data"));
        return std::nullopt;
      }
    // Required fields join the explicit list, then the skip set is applied
    // to the whole, so a skipped required field is not loaded.
    absl::flat_hash_set<std::string_view> listed(given.begin(), given.end());
    out = given;
    for (const auto& r : required) {
      if (listed.contains(r) || skipped_name(r)) continue;
      listed.insert(r);
      out.push_back(r);
    }
    std::erase_if(out, skipped_name);
    return out;
  }
  if (only_required) {
    // A name required twice (source and target ids in one column) is
    // converted once.
    absl::flat_hash_set<std::string_view> listed;
    for (const auto& r : required)
      if (!skipped_name(r) && listed.insert(r).second) out.push_back(r);
    return out;
  }
  absl::flat_hash_set<std::string_view> listed;
  for (const auto& c : frame_columns) {
    if (skipped_name(c)) continue;
    listed.insert(c);
    out.push_back(c);
  }
  for (const auto& r : required) {
    if (skipped_name(r) || listed.contains(r)) continue;
    listed.insert(r);
    out.push_back(r);
  }
  return out;
}

std::optional<SortKey> parse_sort_item(PyObject* item, const char* arg) {
  if (PyUnicode_Check(item)) {
    SortKey key;
    if (!arg_str(item, arg, key.field)) return std::nullopt;
    return key;
  }
  if (is_sort_tuple(item)) return sort_tuple(item, arg);
  if (PyList_Check(item)) {
    if (PyList_Size(item) != 2) {
      raise_value_error("List specification must have exactly 2 elements");
      return std::nullopt;
    }
    Ref name = list_item(item, 0);
    Ref flag = list_item(item, 1);
    return sort_pair(name.get(), flag.get(), arg);
  }
  raise_value_error("Invalid sort specification");
  return std::nullopt;
}

std::optional<SortSpec> parse_sort_spec(PyObject* spec, PyObject* ascending, const char* arg) {
  if (present(ascending)) {
    SortKey key;
    if (!arg_str(spec, arg, key.field)) return std::nullopt;
    if (!arg_bool(ascending, "ascending", key.ascending)) return std::nullopt;
    return SortSpec{std::move(key)};
  }
  if (PyUnicode_Check(spec)) {
    SortKey key;
    if (!arg_str(spec, arg, key.field)) return std::nullopt;
    return SortSpec{std::move(key)};
  }
  if (is_sort_tuple(spec)) {
    auto key = sort_tuple(spec, arg);
    if (!key) return std::nullopt;
    return SortSpec{std::move(*key)};
  }
  if (!PyList_Check(spec)) {
    raise_arg_type_error(arg, not_instance_reason(spec, "list"));
    return std::nullopt;
  }
  if (PyList_Size(spec) == 0) {
    raise_value_error("Sort specification cannot be empty");
    return std::nullopt;
  }
  SortSpec out;
  for (Py_ssize_t i = 0;; ++i) {
    Ref item = list_item(spec, i);
    if (!item) break;
    auto key = parse_sort_item(item.get(), arg);
    if (!key) return std::nullopt;
    out.push_back(std::move(*key));
  }
  return out;
}

std::optional<FilterCondition> parse_operator_value(PyObject* value) {
  if (!PyList_Check(value)) {
    raise_value_error("'in' operator requires a list value");
    return std::nullopt;
  }
  FilterCondition::In in;
  in.values.reserve(4);
  for (Py_ssize_t i = 0;; ++i) {
    Ref item = list_item(value, i);
    if (!item) break;
    in.values.push_back(condition_value(item.get()));
  }
  return FilterCondition(std::move(in));
}

std::optional<ConditionMap> parse_conditions(PyObject* dict, const char* arg) {
  if (!PyDict_Check(dict)) {
    raise_arg_type_error(arg, not_instance_reason(dict, "dict"));
    return std::nullopt;
  }
  // A snapshot of the entries: converting values may run Python code that
  // changes the dict.
  Ref items = Ref::steal(PyDict_Items(dict));
  if (!items) return std::nullopt;
  ConditionMap out;
  for (Py_ssize_t i = 0;; ++i) {
    Ref entry = list_item(items.get(), i);
    if (!entry) break;
    PyObject* key = PyTuple_GetItem(entry.get(), 0);
    PyObject* value = PyTuple_GetItem(entry.get(), 1);
    if (!key || !value) return std::nullopt;
    std::string name;
    if (!arg_str(key, arg, name)) return std::nullopt;
    if (!PyDict_Check(value)) {
      out.insert_or_assign(std::move(name), FilterCondition::Equals{condition_value(value)});
      continue;
    }
    // Only the first entry of an operator dict counts.
    Py_ssize_t pos = 0;
    PyObject* op_key = nullptr;
    PyObject* op_value = nullptr;
    if (!PyDict_Next(value, &pos, &op_key, &op_value)) {
      raise_value_error("Empty operator dictionary");
      return std::nullopt;
    }
    Ref op_ref = Ref::borrow(op_key);
    Ref value_ref = Ref::borrow(op_value);
    std::string op;
    if (!arg_str(op_ref.get(), arg, op)) return std::nullopt;
    auto cond = operator_condition(op, value_ref.get());
    if (!cond) return std::nullopt;
    out.insert_or_assign(std::move(name), std::move(*cond));
  }
  return out;
}

PyObject* property_rows_to_py(std::span<const std::vector<Value>> rows) {
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const auto& row : rows) {
    Ref py_row = Ref::steal(PyList_New(0));
    if (!py_row) return nullptr;
    for (const Value& v : row) {
      Ref item = Ref::steal(value_to_py(v));
      if (!item || PyList_Append(py_row.get(), item.get()) < 0) return nullptr;
    }
    if (PyList_Append(out.get(), py_row.get()) < 0) return nullptr;
  }
  return out.release();
}

std::vector<std::pair<std::string, Value>> named_properties(std::span<const std::pair<InternedKey, Value>> props,
                                                            const StringInterner& interner) {
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(props.size());
  for (const auto& [key, value] : props) {
    const std::string* name = interner.try_resolve(key);
    if (name) out.emplace_back(*name, value);
  }
  return out;
}

PyObject* make_pandas_frame(PyObject* data, PyObject* kwargs) {
  Ref pandas = Ref::steal(PyImport_ImportModule("pandas"));
  if (!pandas) return nullptr;
  Ref ctor = Ref::steal(PyObject_GetAttrString(pandas.get(), "DataFrame"));
  if (!ctor) return nullptr;
  Ref args = Ref::steal(PyTuple_Pack(1, data));
  if (!args) return nullptr;
  return PyObject_Call(ctor.get(), args.get(), kwargs);
}

}  // namespace ombrix::py
