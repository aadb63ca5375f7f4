#include "datatypes/py_in.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "common/text.h"
#include "datatypes/dataframe.h"
#include "py/args.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// The UTF-8 text of a str object; false (error cleared) when the text cannot
// be encoded, e.g. a lone surrogate.
bool str_text(PyObject* s, std::string& out) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) {
    PyErr_Clear();
    return false;
  }
  out.assign(p, static_cast<size_t>(n));
  return true;
}

bool as_i64(PyObject* o, int64_t& out) {
  long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = static_cast<int64_t>(v);
  return true;
}

bool as_f64(PyObject* o, double& out) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = v;
  return true;
}

// The list text is read back by splitting at unescaped quotes, so a quote or
// backslash inside an item must be escaped or the item falls apart.
void append_quoted_item(std::string& out, const std::string& text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// None, exactly bool, a 64-bit integer, a double, valid text, in this order
// of tests; nothing for any other object.
std::optional<Value> scalar_value(PyObject* obj) {
  if (obj == Py_None) return Value::null();
  if (Py_TYPE(obj) == &PyBool_Type) return Value::boolean(obj == Py_True);
  int64_t i = 0;
  if (as_i64(obj, i)) return Value::int64(i);
  double d = 0.0;
  if (as_f64(obj, d)) return Value::float64(d);
  std::string text;
  if (PyUnicode_Check(obj) && str_text(obj, text)) return Value::string(std::move(text));
  return std::nullopt;
}

// The text of a list item that is a number (anything that converts to a
// double, True included), valid text or a 64-bit integer; nothing otherwise.
std::optional<std::string> scalar_item_text(PyObject* item) {
  // An int the double holds exactly reads the same in integer digits, and
  // these are much cheaper to write than the shortest double text.
  constexpr int64_t kExact = int64_t{1} << 53;
  if (int64_t i = 0; PyLong_CheckExact(item) && as_i64(item, i) && i >= -kExact && i <= kExact) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    return std::string(buf, r.ptr);
  }
  double d = 0.0;
  if (as_f64(item, d)) return format_float_plain(d);
  std::string text;
  if (PyUnicode_Check(item) && str_text(item, text)) {
    std::string out;
    append_quoted_item(out, text);
    return out;
  }
  int64_t i = 0;
  if (as_i64(item, i)) return std::to_string(i);
  return std::nullopt;
}

std::string item_text(PyObject* item) { return scalar_item_text(item).value_or("null"); }

}  // namespace

std::vector<std::string> pylist_to_strings(PyObject* list) {
  std::vector<std::string> out;
  Py_ssize_t n = PyList_Size(list);
  if (n < 0) {
    PyErr_Clear();
    return out;
  }
  out.reserve(std::max<size_t>(4, static_cast<size_t>(n) + 1));
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    // Own the item: converting it may run code that drops it from the list.
    Ref item = Ref::borrow(PyList_GetItem(list, i));
    if (!item) {
      PyErr_Clear();
      break;
    }
    out.push_back(item_text(item.get()));
  }
  return out;
}

Value py_id_to_value(PyObject* obj) {
  if (std::optional<Value> v = scalar_value(obj)) return std::move(*v);
  if (PyList_Check(obj)) {
    std::vector<std::string> items = pylist_to_strings(obj);
    std::string text = "[";
    for (size_t k = 0; k < items.size(); ++k) {
      if (k) text += ", ";
      text += items[k];
    }
    text += "]";
    return Value::string(std::move(text));
  }
  return Value::null();
}

// ---------------------------------------------------------------------------
// Cypher parameters

namespace {

constexpr int kMaxParamDepth = 256;

// One parameter's conversion: the parameter's name and where in it the
// current value sits (for the error), and how deep the nesting is.
class ParamReader {
 public:
  explicit ParamReader(const std::string& name) : name_(name) {}

  bool value(PyObject* obj, Value& out) {
    if (std::optional<Value> v = scalar_value(obj)) {
      out = std::move(*v);
      return true;
    }
    if (PyList_Check(obj)) {
      // A list arrives as a list value, the same as a list literal: written
      // as its text it would print as a str and compare unequal to the
      // literal it spells.
      if (!enter()) return false;
      ValueList items;
      items.reserve(static_cast<size_t>(std::max<Py_ssize_t>(PyList_Size(obj), 0)));
      for (Py_ssize_t i = 0; i < PyList_Size(obj); ++i) {
        // Own the item: converting it may run code that drops it from the list.
        Ref item = Ref::borrow(PyList_GetItem(obj, i));
        if (!item) return false;
        path_.push_back(Step{static_cast<size_t>(i), nullptr});
        Value converted;
        if (!value(item.get(), converted)) return false;
        path_.pop_back();
        items.push_back(std::move(converted));
      }
      --depth_;
      out = Value::list(std::move(items));
      return true;
    }
    if (PyDict_Check(obj)) {
      ValueMap map;
      auto entry = [&](std::string key, PyObject* v) {
        Value converted;
        if (!value(v, converted)) return false;
        map.insert(std::move(key), std::move(converted));
        return true;
      };
      if (!dict_entries(obj, entry)) return false;
      out = Value::map(std::move(map));
      return true;
    }
    return refuse(obj);
  }

 private:
  // One list item or map-text value, by the item rules of the list text.
  bool item_text(PyObject* item, std::string& out) {
    if (item == Py_None) {
      out += "null";
      return true;
    }
    if (std::optional<std::string> text = scalar_item_text(item)) {
      out += *text;
      return true;
    }
    if (PyList_Check(item)) return list_text(item, out);
    if (PyDict_Check(item)) return map_text(item, out);
    return refuse(item);
  }

  bool list_text(PyObject* list, std::string& out) {
    if (!enter()) return false;
    out += '[';
    for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
      // Own the item: converting it may run code that drops it from the list.
      Ref item = Ref::borrow(PyList_GetItem(list, i));
      if (!item) return false;
      if (i) out += ", ";
      path_.push_back(Step{static_cast<size_t>(i), nullptr});
      if (!item_text(item.get(), out)) return false;
      path_.pop_back();
    }
    out += ']';
    --depth_;
    return true;
  }

  bool map_text(PyObject* dict, std::string& out) {
    std::vector<std::pair<std::string, std::string>> entries;
    auto entry = [&](std::string key, PyObject* v) {
      std::string text;
      if (!item_text(v, text)) return false;
      entries.emplace_back(std::move(key), std::move(text));
      return true;
    };
    if (!dict_entries(dict, entry)) return false;
    // Keys in byte order, as a Map holds them.
    std::sort(entries.begin(), entries.end());
    out += '{';
    for (size_t k = 0; k < entries.size(); ++k) {
      if (k) out += ", ";
      out += entries[k].first;
      out += ": ";
      out += entries[k].second;
    }
    out += '}';
    return true;
  }

  // Calls entry(key, value) for each item of a snapshot of the dict (the
  // conversions may run code that changes the dict itself).
  template <class F>
  bool dict_entries(PyObject* dict, F&& entry) {
    if (!enter()) return false;
    Ref items = Ref::steal(PyDict_Items(dict));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
      PyObject* pair = PyList_GetItem(items.get(), i);
      PyObject* key = pair ? PyTuple_GetItem(pair, 0) : nullptr;
      PyObject* v = pair ? PyTuple_GetItem(pair, 1) : nullptr;
      if (!key || !v) return false;
      std::string text;
      if (!PyUnicode_Check(key) || !str_text(key, text))
        return raise("has a dict key of type '" + type_name(key) + "'" + where() + "; keys must be valid str");
      // The step names the key by its text, which the entry takes over:
      // keep a copy for the error path only.
      const std::string key_text = text;
      path_.push_back(Step{0, &key_text});
      if (!entry(std::move(text), v)) return false;
      path_.pop_back();
    }
    --depth_;
    return true;
  }

  bool enter() {
    if (++depth_ <= kMaxParamDepth) return true;
    return raise("is nested more than " + std::to_string(kMaxParamDepth) + " levels deep" + where());
  }

  bool refuse(PyObject* obj) {
    if (PyUnicode_Check(obj)) return raise("holds text that is not valid UTF-8" + where());
    if (PyLong_Check(obj)) return raise("holds an integer beyond the Float64 range" + where());
    return raise("holds a value of type '" + type_name(obj) + "'" + where() +
                 ", which a query cannot take; use None, bool, int, float, str, list or dict");
  }

  // Where in the parameter the current value sits, as Python indexes it:
  // built only for an error message.
  std::string where() const {
    if (path_.empty()) return std::string();
    std::string out = " at " + name_;
    for (const Step& step : path_) out += step.key ? "['" + *step.key + "']" : "[" + std::to_string(step.index) + "]";
    return out;
  }

  bool raise(const std::string& reason) {
    const std::string message = "Cypher parameter '" + name_ + "' " + reason;
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
  }

  const std::string& name_;
  // One list index or dict key per level of nesting.
  struct Step {
    size_t index;
    const std::string* key;
  };
  std::vector<Step> path_;
  int depth_ = 0;
};

}  // namespace

bool cypher_param_to_value(PyObject* obj, const std::string& name, Value& out) {
  return ParamReader(name).value(obj, out);
}

}  // namespace ombrix::py

// ---------------------------------------------------------------------------
// pandas frames

namespace ombrix::py {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kU32Max = 4294967295.0;

std::optional<std::string> py_str(PyObject* o) {
  Ref s = Ref::steal(PyObject_Str(o));
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string out;
  if (!str_text(s.get(), out)) return std::nullopt;
  return out;
}

// Python's own lower-casing, so that non-ASCII text folds the same way.
std::optional<std::string> py_lower(PyObject* str) {
  Ref l = Ref::steal(PyObject_CallMethod(str, "lower", nullptr));
  if (!l) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string out;
  if (!str_text(l.get(), out)) return std::nullopt;
  return out;
}

bool integral(double d) { return std::isfinite(d) && std::trunc(d) == d; }

int64_t saturating_i64(double d) {
  if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (d <= -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  std::string text = neg ? "-" + std::string(s) : std::string(s);
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Decimal or exponent notation with an optional sign; also inf and NaN.
std::optional<double> parse_f64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  double v = 0.0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

// Reads 1..max_digits digits (or, for max_digits 0, any number of digits)
// at `s`, advancing it.
std::optional<int64_t> take_digits(std::string_view& s, size_t max_digits) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9' && (max_digits == 0 || n < max_digits)) ++n;
  if (n == 0 || n > 9) return std::nullopt;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  s.remove_prefix(n);
  return v;
}

std::optional<int64_t> take_year(std::string_view& s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto v = take_digits(s, 0);
  if (!v) return std::nullopt;
  return neg ? -*v : *v;
}

// One date format over the whole text: fields 'Y', 'm', 'd' and a separator.
std::optional<Date> parse_date_format(std::string_view s, const char* order, char sep) {
  int64_t y = 0, m = 0, d = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != sep) return std::nullopt;
      s.remove_prefix(1);
    }
    std::optional<int64_t> v = order[i] == 'Y' ? take_year(s) : take_digits(s, 2);
    if (!v) return std::nullopt;
    (order[i] == 'Y' ? y : order[i] == 'm' ? m : d) = *v;
  }
  if (!s.empty() || y < std::numeric_limits<int32_t>::min() || y > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return Date::from_ymd(static_cast<int32_t>(y), static_cast<uint32_t>(m), static_cast<uint32_t>(d));
}

std::optional<Date> parse_date_text(std::string_view s) {
  if (auto d = parse_date_format(s, "Ymd", '-')) return d;
  if (auto d = parse_date_format(s, "Ymd", '/')) return d;
  if (auto d = parse_date_format(s, "dmY", '-')) return d;
  return parse_date_format(s, "mdY", '/');
}

std::optional<int64_t> int_attr(PyObject* o, const char* name) {
  Ref a = Ref::steal(PyObject_GetAttrString(o, name));
  if (!a) {
    PyErr_Clear();
    return std::nullopt;
  }
  int64_t v = 0;
  if (!as_i64(a.get(), v)) return std::nullopt;
  return v;
}

std::optional<Date> date_of(PyObject* v) {
  auto y = int_attr(v, "year");
  auto m = y ? int_attr(v, "month") : std::nullopt;
  auto d = m ? int_attr(v, "day") : std::nullopt;
  if (d && *y >= std::numeric_limits<int32_t>::min() && *y <= std::numeric_limits<int32_t>::max() &&
      *m >= 0 && *m <= std::numeric_limits<uint32_t>::max() && *d >= 0 &&
      *d <= std::numeric_limits<uint32_t>::max()) {
    if (auto date = Date::from_ymd(static_cast<int32_t>(*y), static_cast<uint32_t>(*m), static_cast<uint32_t>(*d)))
      return date;
  }
  if (PyUnicode_Check(v)) {
    std::string text;
    if (str_text(v, text)) return parse_date_text(text);
  }
  return std::nullopt;
}

std::optional<std::string> str_if_str(PyObject* v) {
  if (!PyUnicode_Check(v)) return std::nullopt;
  std::string text;
  if (!str_text(v, text)) return std::nullopt;
  return text;
}

std::optional<uint32_t> cell_unique_id(PyObject* v) {
  if (v == Py_None) return std::nullopt;
  int64_t i = 0;
  if (as_i64(v, i) && i >= 0 && i <= static_cast<int64_t>(kU32Max)) return static_cast<uint32_t>(i);
  double d = 0.0;
  if (as_f64(v, d) && d >= 0.0 && d <= kU32Max && integral(d)) return static_cast<uint32_t>(d);
  if (auto text = str_if_str(v)) {
    if (auto u = parse_u32(*text)) return u;
    if (auto f = parse_f64(*text); f && *f >= 0.0 && *f <= kU32Max && integral(*f)) return static_cast<uint32_t>(*f);
  }
  return std::nullopt;
}

std::optional<int64_t> cell_int64(PyObject* v) {
  if (v == Py_None) return std::nullopt;
  int64_t i = 0;
  if (as_i64(v, i)) return i;
  double d = 0.0;
  if (as_f64(v, d) && std::fabs(d) <= kTwo63 && integral(d)) return saturating_i64(d);
  if (auto text = str_if_str(v)) {
    if (auto n = parse_i64(*text)) return n;
    if (auto f = parse_f64(*text); f && std::fabs(*f) <= kTwo63 && integral(*f)) return saturating_i64(*f);
  }
  return std::nullopt;
}

std::optional<double> cell_float64(PyObject* v) {
  if (v == Py_None) return std::nullopt;
  double d = 0.0;
  if (as_f64(v, d)) return std::isnan(d) ? std::nullopt : std::optional<double>(d);
  if (auto text = str_if_str(v)) {
    if (auto f = parse_f64(*text); f && !std::isnan(*f)) return f;
  }
  return std::nullopt;
}

std::optional<bool> cell_boolean(PyObject* v) {
  if (v == Py_None) return std::nullopt;
  if (Py_TYPE(v) == &PyBool_Type) return v == Py_True;
  if (is_numpy_bool(v)) {
    int t = PyObject_IsTrue(v);
    if (t >= 0) return t == 1;
    PyErr_Clear();
    return std::nullopt;
  }
  Ref s = Ref::steal(PyObject_Str(v));
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  auto low = py_lower(s.get());
  if (!low) return std::nullopt;
  static constexpr std::string_view kTrue[] = {"true", "t", "yes", "y", "1"};
  static constexpr std::string_view kFalse[] = {"false", "f", "no", "n", "0"};
  for (auto w : kTrue)
    if (*low == w) return true;
  for (auto w : kFalse)
    if (*low == w) return false;
  return std::nullopt;
}

void raise_type(const char* what, PyObject* obj, const char* expected) {
  raise_arg_type_error(what, not_instance_reason(obj, expected));
}

// A pandas call on a column that answered with the wrong kind of object:
// names the column and the call, since the caller passed neither.
void raise_column_type(const std::string& column, const char* call, PyObject* obj, const char* expected) {
  const std::string msg = "column '" + column + "': " + call + " gave " + not_instance_reason(obj, expected);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
}

void set_value_error(const std::string& msg) { PyErr_SetString(PyExc_ValueError, msg.c_str()); }

// The pending exception as "TypeName: text" (and cleared).
std::string take_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  std::string name = "Exception";
  if (t) {
    Ref n = Ref::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(t.get())));
    std::string s;
    if (n && str_text(n.get(), s)) name = s;
    PyErr_Clear();
  }
  std::string text = v ? py_str(v.get()).value_or("") : "";
  return name + ": " + text;
}

Ref call_kw(PyObject* obj, const char* method, const char* kw, PyObject* kwval, PyObject* arg = nullptr) {
  Ref fn = Ref::steal(PyObject_GetAttrString(obj, method));
  if (!fn) return {};
  Ref args = Ref::steal(arg ? PyTuple_Pack(1, arg) : PyTuple_New(0));
  Ref kwargs = Ref::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), kw, kwval) < 0) return {};
  return Ref::steal(PyObject_Call(fn.get(), args.get(), kwargs.get()));
}

bool infer_column_dtype(PyObject* series, const std::string& name, FrameColumnType& out,
                        std::string* dtype_text_out = nullptr) {
  Ref dtype = Ref::steal(PyObject_GetAttrString(series, "dtype"));
  std::optional<std::string> text = dtype ? py_str(dtype.get()) : std::nullopt;
  if (!text) {
    PyErr_Clear();
    set_value_error("Could not determine type for column '" + name +
                    "'. The data may not be a valid pandas Series. If your column is named 'shape', "
                    "'index', 'columns', 'values', or 'dtype', please rename it as these conflict with "
                    "pandas DataFrame attributes.");
    return false;
  }
  if (dtype_text_out) *dtype_text_out = *text;
  const std::string& t = *text;
  auto in = [&](std::initializer_list<std::string_view> names) {
    for (auto n : names)
      if (t == n) return true;
    return false;
  };
  if (in({"int8", "int16", "int32", "int64", "Int8", "Int16", "Int32", "Int64"})) {
    out = FrameColumnType::Int64;
  } else if (in({"float32", "float64", "Float32", "Float64"})) {
    out = FrameColumnType::Float64;
  } else if (in({"bool", "boolean"})) {
    out = FrameColumnType::Boolean;
  } else if (t.size() >= 10 && t.starts_with("datetime64")) {
    out = FrameColumnType::DateTime;
  } else if (in({"str", "string", "string[python]", "string[pyarrow]"})) {
    out = FrameColumnType::String;
  } else if (t == "object") {
    Ref pandas = Ref::steal(PyImport_ImportModule("pandas"));
    if (!pandas) return false;
    Ref api = Ref::steal(PyObject_GetAttrString(pandas.get(), "api"));
    if (!api) return false;
    Ref types = Ref::steal(PyObject_GetAttrString(api.get(), "types"));
    if (!types) return false;
    Ref kind = call_kw(types.get(), "infer_dtype", "skipna", Py_True, series);
    if (!kind) return false;
    std::optional<std::string> k = py_str(kind.get());
    // A column of datetime.date or datetime.datetime objects holds dates: as
    // text, date filters and valid_at would pass over it without a word.
    if (k && *k == "boolean") out = FrameColumnType::Boolean;
    else if (k && (*k == "date" || *k == "datetime")) out = FrameColumnType::DateTime;
    else out = FrameColumnType::String;
  } else {
    set_value_error("Unsupported column type '" + t + "' for column '" + name +
                    "'. Supported types: int, float, bool, datetime, string/object.");
    return false;
  }
  return true;
}

bool choose_type(PyObject* series, const std::string& name, const std::vector<std::string>& id_columns,
                 PyObject* column_types, FrameColumnType& out, std::string& dtype_text, bool& inferred_id) {
  inferred_id = false;
  if (column_types && column_types != Py_None) {
    Ref key = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!key) return false;
    Ref entry;
    if (PyDict_Check(column_types)) {
      entry = Ref::borrow(PyDict_GetItemWithError(column_types, key.get()));
      if (!entry && PyErr_Occurred()) return false;
    } else {
      entry = Ref::steal(PyObject_GetItem(column_types, key.get()));
      if (!entry) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
        PyErr_Clear();
      }
    }
    if (entry) {
      if (!PyUnicode_Check(entry.get())) {
        raise_type("column_types", entry.get(), "str");
        return false;
      }
      std::string original;
      if (!str_text(entry.get(), original)) original.clear();
      std::optional<std::string> low = py_lower(entry.get());
      struct Name {
        std::string_view text;
        FrameColumnType type;
      };
      static constexpr Name kNames[] = {
          {"id", FrameColumnType::UniqueId},     {"uniqueid", FrameColumnType::UniqueId},
          {"unique_id", FrameColumnType::UniqueId}, {"int", FrameColumnType::Int64},
          {"int64", FrameColumnType::Int64},     {"integer", FrameColumnType::Int64},
          {"float", FrameColumnType::Float64},   {"double", FrameColumnType::Float64},
          {"float64", FrameColumnType::Float64}, {"str", FrameColumnType::String},
          {"text", FrameColumnType::String},     {"string", FrameColumnType::String},
          {"bool", FrameColumnType::Boolean},    {"boolean", FrameColumnType::Boolean},
          {"date", FrameColumnType::DateTime},   {"datetime", FrameColumnType::DateTime},
          {"timestamp", FrameColumnType::DateTime},
      };
      if (low) {
        for (const Name& n : kNames) {
          if (*low == n.text) {
            out = n.type;
            return true;
          }
        }
      }
      set_value_error("Unsupported column type '" + original + "' specified for column '" + name + "'");
      return false;
    }
  }
  FrameColumnType inferred{};
  if (!infer_column_dtype(series, name, inferred, &dtype_text)) return false;
  bool is_id = std::find(id_columns.begin(), id_columns.end(), name) != id_columns.end();
  if (is_id) {
    // Ids of date objects keep their text form, as before dates were read.
    const bool text_like = inferred == FrameColumnType::String ||
                           (inferred == FrameColumnType::DateTime && dtype_text == "object");
    out = text_like ? FrameColumnType::String : FrameColumnType::UniqueId;
    inferred_id = !text_like;
  } else {
    out = inferred;
  }
  return true;
}

// A 1-d NumPy buffer of plain numbers or booleans, read cell by cell in C.
class NumericBuffer {
 public:
  ~NumericBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  // False (no error) when the series has no plain buffer form.
  bool open(PyObject* series) {
    arr_ = Ref::steal(PyObject_CallMethod(series, "to_numpy", nullptr));
    if (!arr_) {
      PyErr_Clear();
      return false;
    }
    if (PyObject_GetBuffer(arr_.get(), &view_, PyBUF_RECORDS_RO) < 0) {
      PyErr_Clear();
      return false;
    }
    held_ = true;
    if (view_.ndim != 1 || !view_.format) return false;
    std::string_view f(view_.format);
    if (!f.empty() && (f[0] == '<' || f[0] == '=' || f[0] == '@')) f.remove_prefix(1);
    if (f.size() != 1) return false;
    kind_ = f[0];
    switch (kind_) {
      case 'b': case 'h': case 'i': case 'l': case 'q':
      case 'f': case 'd': case '?':
        break;
      default:
        return false;
    }
    return static_cast<size_t>(view_.itemsize) == item_size(kind_);
  }
  size_t size() const { return static_cast<size_t>(view_.shape[0]); }
  bool is_bool() const { return kind_ == '?'; }
  bool is_float() const { return kind_ == 'f' || kind_ == 'd'; }
  bool is_int() const { return !is_bool() && !is_float(); }
  int64_t int_at(size_t i) const {
    const char* p = at(i);
    switch (kind_) {
      case 'b': return load<int8_t>(p);
      case 'h': return load<int16_t>(p);
      case 'i': return load<int32_t>(p);
      case 'l': return sizeof(long) == 8 ? load<int64_t>(p) : load<int32_t>(p);
      default: return load<int64_t>(p);
    }
  }
  double float_at(size_t i) const {
    const char* p = at(i);
    return kind_ == 'f' ? static_cast<double>(load<float>(p)) : load<double>(p);
  }
  bool bool_at(size_t i) const { return *at(i) != 0; }

 private:
  static size_t item_size(char k) {
    switch (k) {
      case 'b': case '?': return 1;
      case 'h': return 2;
      case 'i': case 'f': return 4;
      case 'l': return sizeof(long);
      default: return 8;
    }
  }
  template <class T>
  static T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  const char* at(size_t i) const {
    Py_ssize_t stride = view_.strides ? view_.strides[0] : view_.itemsize;
    return static_cast<const char*>(view_.buf) + static_cast<Py_ssize_t>(i) * stride;
  }
  Ref arr_;
  Py_buffer view_{};
  bool held_ = false;
  char kind_ = 0;
};

bool is_plain_numpy_dtype(const std::string& t) {
  static constexpr std::string_view kPlain[] = {"int8", "int16", "int32", "int64", "float32", "float64", "bool"};
  for (auto p : kPlain)
    if (t == p) return true;
  return false;
}

// Columns of plain NumPy dtypes hold no missing cells other than NaN, so
// their null mask is NaN itself and the buffer alone decides every cell.
std::optional<ColumnData> read_buffer_column(PyObject* series, FrameColumnType type) {
  NumericBuffer buf;
  if (!buf.open(series)) return std::nullopt;
  const size_t n = buf.size();
  auto fill = [&](auto cells, auto&& cell_of) -> std::optional<ColumnData> {
    cells.reserve(n);
    for (size_t i = 0; i < n; ++i) cells.push_back(cell_of(i));
    return ColumnData(std::move(cells));
  };
  switch (type) {
    case FrameColumnType::Int64:
      if (buf.is_int())
        return fill(ColumnData::Int64Cells{}, [&](size_t i) { return std::optional<int64_t>(buf.int_at(i)); });
      if (buf.is_float())
        return fill(ColumnData::Int64Cells{}, [&](size_t i) -> std::optional<int64_t> {
          double d = buf.float_at(i);
          if (std::fabs(d) <= kTwo63 && integral(d)) return saturating_i64(d);
          return std::nullopt;
        });
      return std::nullopt;
    case FrameColumnType::UniqueId:
      if (buf.is_int())
        return fill(ColumnData::UniqueIdCells{}, [&](size_t i) -> std::optional<uint32_t> {
          int64_t v = buf.int_at(i);
          if (v >= 0 && v <= static_cast<int64_t>(kU32Max)) return static_cast<uint32_t>(v);
          return std::nullopt;
        });
      if (buf.is_float())
        return fill(ColumnData::UniqueIdCells{}, [&](size_t i) -> std::optional<uint32_t> {
          double d = buf.float_at(i);
          if (d >= 0.0 && d <= kU32Max && integral(d)) return static_cast<uint32_t>(d);
          return std::nullopt;
        });
      return std::nullopt;
    case FrameColumnType::Float64:
      if (buf.is_bool()) return std::nullopt;
      return fill(ColumnData::Float64Cells{}, [&](size_t i) -> std::optional<double> {
        double d = buf.is_float() ? buf.float_at(i) : static_cast<double>(buf.int_at(i));
        if (std::isnan(d)) return std::nullopt;
        return d;
      });
    case FrameColumnType::Boolean:
      if (!buf.is_bool()) return std::nullopt;
      return fill(ColumnData::BooleanCells{}, [&](size_t i) { return std::optional<bool>(buf.bool_at(i)); });
    default:
      return std::nullopt;
  }
}

// A column whose every cell is exactly a str, read straight from the
// pointers of its NumPy object array: no cell is missing then, and each
// cell's text is what the general path would take. None (no error) for any
// other column, which the general path reads instead.
std::optional<ColumnData> read_str_object_column(PyObject* series) {
  Ref arr = Ref::steal(PyObject_CallMethod(series, "to_numpy", nullptr));
  Ref iface = arr ? Ref::steal(PyObject_GetAttrString(arr.get(), "__array_interface__")) : Ref();
  if (!iface || !PyDict_Check(iface.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyObject* typestr = PyDict_GetItemString(iface.get(), "typestr");  // borrowed
  PyObject* shape = PyDict_GetItemString(iface.get(), "shape");
  PyObject* strides = PyDict_GetItemString(iface.get(), "strides");
  PyObject* data = PyDict_GetItemString(iface.get(), "data");
  std::string kind;
  if (!typestr || !PyUnicode_Check(typestr) || !str_text(typestr, kind) || kind != "|O" || !shape ||
      !PyTuple_Check(shape) || PyTuple_Size(shape) != 1 || (strides && strides != Py_None) || !data ||
      !PyTuple_Check(data) || PyTuple_Size(data) < 1)
    return std::nullopt;
  const Py_ssize_t n = PyLong_AsSsize_t(PyTuple_GetItem(shape, 0));
  void* base = PyLong_AsVoidPtr(PyTuple_GetItem(data, 0));
  if (n < 0 || (!base && n > 0) || PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyObject* const* cells = static_cast<PyObject* const*>(base);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!cells[i] || !PyUnicode_CheckExact(cells[i])) return std::nullopt;
  ColumnData::StringCells out(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string text;
    // A cell UTF-8 cannot hold is left to the general path, which names it.
    if (!str_text(cells[i], text)) return std::nullopt;
    out[static_cast<size_t>(i)] = std::move(text);
  }
  return ColumnData(std::move(out));
}

// The text of one cell of a text column. A value whose text would not be
// its own (bytes would be stored as their repr) or that UTF-8 cannot hold
// (a lone surrogate) is refused with a TypeError naming the column and the
// row, rather than stored as something else or as a null.
bool text_cell(PyObject* v, const std::string& column, Py_ssize_t row, std::optional<std::string>& out) {
  auto refuse = [&](const std::string& why) {
    const std::string msg = "column '" + column + "', row " + std::to_string(row) + ": " + why;
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  };
  if (PyBytes_Check(v) || PyByteArray_Check(v))
    return refuse(std::string(PyBytes_Check(v) ? "a bytes" : "a bytearray") +
                  " value cannot be stored as text; decode it to str first");
  Ref s = PyUnicode_Check(v) ? Ref::borrow(v) : Ref::steal(PyObject_Str(v));
  if (!s) {
    const std::string why = take_exception_text();
    return refuse("the value cannot be converted to text (" + why + ")");
  }
  std::string text;
  if (!str_text(s.get(), text)) return refuse("the text holds a lone surrogate, which UTF-8 cannot encode");
  out = std::move(text);
  return true;
}

// The general path: the null mask and the values as Python lists.
bool read_list_column(PyObject* series, const std::string& name, FrameColumnType type, ColumnData& out,
                      uint64_t& not_text) {
  Py_ssize_t len = PyObject_Size(series);
  if (len < 0) return false;
  Ref isna = Ref::steal(PyObject_CallMethod(series, "isna", nullptr));
  if (!isna) return false;
  Ref mask = Ref::steal(PyObject_CallMethod(isna.get(), "tolist", nullptr));
  if (!mask) return false;
  if (PyUnicode_Check(mask.get()) || !PySequence_Check(mask.get())) {
    raise_column_type(name, "isna().tolist()", mask.get(), "list");
    return false;
  }
  Ref values = Ref::steal(PyObject_CallMethod(series, "tolist", nullptr));
  if (!values) return false;
  if (!PyList_Check(values.get())) {
    raise_column_type(name, "tolist()", values.get(), "list");
    return false;
  }
  Py_ssize_t rows = PySequence_Size(mask.get());
  if (rows < 0) return false;
  out = ColumnData::empty(type);
  out.reserve(static_cast<size_t>(std::max(len, rows)));
  // tolist() hands back a list of Python bools: read its items borrowed and
  // test the two singletons first, leaving the general path for the rest.
  const bool mask_is_list = PyList_Check(mask.get());
  for (Py_ssize_t i = 0; i < rows; ++i) {
    Ref m = mask_is_list ? Ref::borrow(PyList_GetItem(mask.get(), i))
                         : Ref::steal(PySequence_GetItem(mask.get(), i));
    if (!m) return false;
    int null;
    if (m.get() == Py_False) {
      null = 0;
    } else if (m.get() == Py_True) {
      null = 1;
    } else {
      if (Py_TYPE(m.get()) != &PyBool_Type && !is_numpy_bool(m.get())) {
        raise_column_type(name, "an item of isna().tolist()", m.get(), "bool");
        return false;
      }
      null = PyObject_IsTrue(m.get());
    }
    if (null < 0) return false;
    if (null) {
      out.push_null();
      continue;
    }
    Ref v = Ref::borrow(PyList_GetItem(values.get(), i));
    if (!v) return false;
    switch (type) {
      case FrameColumnType::UniqueId: out.unique_ids()->push_back(cell_unique_id(v.get())); break;
      case FrameColumnType::Int64: out.int64s()->push_back(cell_int64(v.get())); break;
      case FrameColumnType::Float64: out.float64s()->push_back(cell_float64(v.get())); break;
      case FrameColumnType::String: {
        std::optional<std::string> text;
        if (!PyUnicode_Check(v.get())) ++not_text;
        if (!text_cell(v.get(), name, i, text)) return false;
        out.strings()->push_back(std::move(text));
        break;
      }
      case FrameColumnType::Boolean: out.booleans()->push_back(cell_boolean(v.get())); break;
      case FrameColumnType::DateTime: out.dates()->push_back(date_of(v.get())); break;
    }
  }
  return true;
}

// An object column whose every non-null cell is a Python list (or tuple),
// with at least one such cell, as a column of List values: each list is
// converted item by item as a list given as a Cypher parameter is, so the
// stored value is the list the frame held (its size, equality and to_df()
// are the list's), not its text. None, with no Python error set, for any
// other column, and for one holding a list that conversion refuses (a
// date, a set, ... inside): such a column is read as text, as before.
std::optional<ColumnData> read_list_values_column(PyObject* series, const std::string& name) {
  auto give_up = [] {
    PyErr_Clear();
    return std::nullopt;
  };
  Ref isna = Ref::steal(PyObject_CallMethod(series, "isna", nullptr));
  Ref mask = isna ? Ref::steal(PyObject_CallMethod(isna.get(), "tolist", nullptr)) : Ref();
  Ref values = Ref::steal(PyObject_CallMethod(series, "tolist", nullptr));
  if (!mask || !values || !PyList_Check(mask.get()) || !PyList_Check(values.get()) ||
      PyList_Size(mask.get()) != PyList_Size(values.get()))
    return give_up();
  const Py_ssize_t rows = PyList_Size(values.get());
  // A first pass only looks at the cells, so that a column of other kinds
  // costs no conversion.
  bool any = false;
  for (Py_ssize_t i = 0; i < rows; ++i) {
    PyObject* m = PyList_GetItem(mask.get(), i);  // borrowed
    if (m == Py_True) continue;
    if (m != Py_False) return give_up();
    PyObject* v = PyList_GetItem(values.get(), i);
    if (!PyList_Check(v) && !PyTuple_Check(v)) return std::nullopt;
    any = true;
  }
  if (!any) return std::nullopt;
  ColumnData::ValueCells cells;
  cells.reserve(static_cast<size_t>(rows));
  for (Py_ssize_t i = 0; i < rows; ++i) {
    if (PyList_GetItem(mask.get(), i) == Py_True) {
      cells.emplace_back(std::nullopt);
      continue;
    }
    Ref v = Ref::borrow(PyList_GetItem(values.get(), i));
    if (PyTuple_Check(v.get())) v = Ref::steal(PySequence_List(v.get()));
    Value converted;
    if (!v || !cypher_param_to_value(v.get(), name, converted)) return give_up();
    cells.emplace_back(std::move(converted));
  }
  return ColumnData(std::move(cells));
}

// A float column of whole numbers (and nulls) as Int64; none otherwise.
std::optional<ColumnData> downcast_whole_floats(const ColumnData::Float64Cells& cells) {
  bool any = false;
  for (const auto& c : cells) {
    if (!c) continue;
    if (!(std::fabs(*c) <= kTwo63 && integral(*c))) return std::nullopt;
    any = true;
  }
  if (!any) return std::nullopt;
  ColumnData::Int64Cells ints;
  ints.reserve(cells.size());
  for (const auto& c : cells) ints.push_back(c ? std::optional<int64_t>(saturating_i64(*c)) : std::nullopt);
  return ColumnData(std::move(ints));
}

// Int64 ids as UniqueId when every one is in 0..2^32-1; none otherwise.
std::optional<ColumnData> narrow_to_unique_ids(const ColumnData::Int64Cells& cells) {
  for (const auto& c : cells)
    if (c && (*c < 0 || *c > static_cast<int64_t>(kU32Max))) return std::nullopt;
  ColumnData::UniqueIdCells ids;
  ids.reserve(cells.size());
  for (const auto& c : cells) ids.push_back(c ? std::optional<uint32_t>(static_cast<uint32_t>(*c)) : std::nullopt);
  return ColumnData(std::move(ids));
}

}  // namespace

bool dataframe_columns(PyObject* df, const std::vector<std::string>& id_columns,
                       const std::vector<std::string>& load_columns, PyObject* column_types,
                       bool nullable_int_downcast, DataFrame& out) {
  out = DataFrame();
  Ref frame = call_kw(df, "reset_index", "drop", Py_True);
  if (!frame) return false;
  Ref labels = Ref::steal(PyObject_GetAttrString(frame.get(), "columns"));
  if (!labels) return false;
  Ref it = Ref::steal(PyObject_GetIter(labels.get()));
  if (!it) return false;
  std::vector<std::string> names;
  while (Ref label = Ref::steal(PyIter_Next(it.get()))) {
    if (!PyUnicode_Check(label.get())) {
      raise_type("columns", label.get(), "str");
      return false;
    }
    Py_ssize_t n = 0;
    const char* p = utf8_of(label.get(), &n);
    if (!p) return false;
    names.emplace_back(p, static_cast<size_t>(n));
  }
  if (PyErr_Occurred()) return false;

  DataFrame table;
  if (load_columns.empty() || names.empty()) return true;
  for (const std::string& name : load_columns) {
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    Ref key = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!key) return false;
    Ref series = Ref::steal(PyObject_GetItem(frame.get(), key.get()));
    if (!series) {
      std::string why = take_exception_text();
      set_value_error("Failed to access column '" + name + "': " + why +
                      ". If using a reserved name like 'shape', 'index', or 'columns', please rename your "
                      "column.");
      return false;
    }
    FrameColumnType type{};
    std::string dtype_text;
    bool inferred_id = false;
    if (!choose_type(series.get(), name, id_columns, column_types, type, dtype_text, inferred_id)) return false;
    // An object column read as text by inference (not by the caller's
    // column_types) whose cells are not all str: mixed kinds, or values no
    // column kind holds (2**70, Decimal, sets, dicts).
    const bool inferred_text = type == FrameColumnType::String && dtype_text == "object";
    // Numeric ids are read as 64-bit integers (database keys, hashes and
    // snowflake ids go beyond 32 bits, or below zero) and kept in the
    // compact unsigned 32-bit form only when every one of them fits it.
    // An id column asked for as 'uniqueid' is read the same way, so that an
    // id that form cannot hold is named rather than skipped as unparsable.
    const bool asked_unique_id =
        !inferred_id && type == FrameColumnType::UniqueId &&
        std::find(id_columns.begin(), id_columns.end(), name) != id_columns.end();
    if (inferred_id || asked_unique_id) type = FrameColumnType::Int64;
    if (dtype_text.empty()) {
      // An explicit type skipped inference; the buffer path needs the dtype.
      Ref dtype = Ref::steal(PyObject_GetAttrString(series.get(), "dtype"));
      if (dtype) dtype_text = py_str(dtype.get()).value_or("");
      PyErr_Clear();
    }
    ColumnData data;
    std::optional<ColumnData> fast;
    if (is_plain_numpy_dtype(dtype_text)) fast = read_buffer_column(series.get(), type);
    else if (type == FrameColumnType::String) fast = read_str_object_column(series.get());
    if (!fast && inferred_text) fast = read_list_values_column(series.get(), name);
    if (fast && fast->type() == FrameColumnType::Values) type = FrameColumnType::Values;
    uint64_t not_text = 0;
    if (fast) {
      data = std::move(*fast);
    } else if (!read_list_column(series.get(), name, type, data, not_text)) {
      return false;
    }
    if (inferred_text && not_text > 0) {
      const std::string msg = "column '" + name + "': " + std::to_string(not_text) +
                              " value(s) that are not str were stored as text (the column mixes kinds, or holds "
                              "values no column kind can hold); pass column_types to choose the kind";
      if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) < 0) return false;
    }
    if (inferred_id || asked_unique_id) {
      if (auto narrow = narrow_to_unique_ids(*data.int64s())) {
        data = std::move(*narrow);
        type = FrameColumnType::UniqueId;
      } else if (asked_unique_id) {
        set_value_error("Column '" + name + "' holds ids outside 0..4294967295, the range of the 32-bit column "
                        "type 'uniqueid' given in column_types; give 'int' for ids of the whole signed 64-bit "
                        "range");
        return false;
      }
    }
    if (nullable_int_downcast && type == FrameColumnType::Float64) {
      if (auto ints = downcast_whole_floats(*data.float64s())) {
        data = std::move(*ints);
        type = FrameColumnType::Int64;
      }
    }
    auto added = table.add_column(name, type, std::move(data));
    if (!added) {
      set_value_error(added.error());
      return false;
    }
  }
  out = std::move(table);
  return true;
}

}  // namespace ombrix::py
