/*
 * Turns the raw argument array of a vectorcall into checked C++ values. A call first goes through
 * parse_args, which matches positional and keyword arguments to a parameter table and leaves
 * borrowed pointers in slots; a converter then turns a slot into a bool, number, string, path or
 * list. The narrower converters build on the wider ones, so an error raised deep down already
 * names the argument. Converters report failure by returning false with a Python exception set, so
 * the interpreter lock must be held throughout.
 */
#include "py/args.h"

#include <cstring>

#include "common/query_memory.h"
#include "py/ref.h"

namespace ombrix::py {

const char* const kOutOfMemoryMessage =
    "out of memory: the work needs more memory than is available (for a query: narrow the MATCH, "
    "aggregate earlier, or add a LIMIT)";

// The budget text is kept in a local because c_str() must stay valid until PyErr_SetString has
// copied it.
void set_out_of_memory() {
  std::string budget = query_memory::take_budget_message();
  PyErr_SetString(PyExc_MemoryError, budget.empty() ? kOutOfMemoryMessage : budget.c_str());
}

// The returned bytes are cached inside the str object, so they live only as long as it does and
// must not be freed.
const char* utf8_of(PyObject* str, Py_ssize_t* len) {
  return PyUnicode_AsUTF8AndSize(str, len);
}

// Used while building error texts, so it must not leave an exception of its own behind: each
// failure is cleared and the name falls back to "object".
std::string type_name(PyObject* obj) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (!s) {
    PyErr_Clear();
    return "object";
  }
  return std::string(s, size_t(n));
}

// The finished text goes to PyErr_SetString, which does no formatting, so a percent sign in a type
// name stays literal.
void raise_arg_type_error(const char* arg, const std::string& reason) {
  std::string msg = std::string("argument '") + arg + "': " + reason;
  PyErr_SetString(PyExc_TypeError, msg.c_str());
}

std::string not_instance_reason(PyObject* obj, const char* expected) {
  return "'" + type_name(obj) + "' object is not an instance of '" + expected + "'";
}

bool parse_args(const char* fname, std::span<const Param> params, PyObject* const* args,
                Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  const size_t n = params.size();
  // A null slot means "not given" to the duplicate and required checks below and to the optional
  // converters, so every slot is cleared before anything can fail.
  for (size_t i = 0; i < n; ++i) out[i] = nullptr;
  // Counting stops at the first keyword-only entry, so the table must list all its positional
  // parameters before those.
  size_t positional = 0;
  while (positional < n && params[positional].kind == ParamKind::Positional) ++positional;
  if (size_t(nargs) > positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", fname,
                 positional, positional == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  // The slots stay borrowed: they are valid only while the caller's argument array holds its
  // references.
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GetItem(kwnames, k);
      Py_ssize_t len = 0;
      const char* name = PyUnicode_AsUTF8AndSize(key, &len);
      if (!name) return false;
      size_t idx = n;
      for (size_t i = 0; i < n; ++i) {
        // Lengths are compared first, so a keyword with an embedded NUL can't match on its prefix:
        // "limit\0x" has length 7, while a parameter "limit" has 5.
        if (std::strlen(params[i].name) == size_t(len) && std::memcmp(params[i].name, name, size_t(len)) == 0) {
          idx = i;
          break;
        }
      }
      if (idx == n) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", fname, name);
        return false;
      }
      // Catches a parameter filled by position and again by name: f(1, a=2) with `a` first finds
      // slot 0 already set.
      if (out[idx]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, name);
        return false;
      }
      // Vectorcall puts keyword values straight after the positional ones, in kwnames order: with
      // nargs 2, the second keyword's value is args[3].
      out[idx] = args[nargs + k];
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (params[i].required && !out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", fname, params[i].name);
      return false;
    }
  }
  return true;
}

// Recognises the type by its module and name, so NumPy needs neither to be imported nor linked
// here.
bool is_numpy_bool(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  Ref mod = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
  if (!mod) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(mod.get()) || PyUnicode_CompareWithASCIIString(mod.get(), "numpy") != 0)
    return false;
  std::string name = type_name(o);
  return name == "bool" || name == "bool_";
}

// Truthiness isn't enough: an int such as 1 is refused with TypeError.
bool arg_bool(PyObject* o, const char* arg, bool& out) {
  if (PyBool_Check(o)) {
    out = o == Py_True;
    return true;
  }
  if (is_numpy_bool(o)) {
    int t = PyObject_IsTrue(o);
    if (t < 0) return false;
    out = t != 0;
    return true;
  }
  raise_arg_type_error(arg, not_instance_reason(o, "bool"));
  return false;
}

namespace {

// An int (or __index__) as a Python int object; TypeError otherwise.
Ref as_index(PyObject* o, const char* arg) {
  // bool is a subclass of int and would pass the index check, so it is turned away explicitly.
  if (PyBool_Check(o) || PyFloat_Check(o) || !PyIndex_Check(o)) {
    raise_arg_type_error(arg, "'" + type_name(o) + "' object cannot be interpreted as an integer");
    return Ref();
  }
  return Ref::steal(PyNumber_Index(o));
}

// Puts the argument's name in front of a pending OverflowError and leaves other exceptions as they
// are. It returns false in both cases, so a converter can return its result directly.
bool rewrap_overflow(const char* arg) {
  if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyObject *type, *value, *tb;
    // PyErr_Fetch clears the error and hands over three references, any of which may be null,
    // hence Py_XDECREF. The text is taken from the value before that is released.
    PyErr_Fetch(&type, &value, &tb);
    Ref msg = value ? Ref::steal(PyObject_Str(value)) : Ref();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    std::string text = std::string("argument '") + arg + "': ";
    Py_ssize_t n = 0;
    const char* s = msg ? PyUnicode_AsUTF8AndSize(msg.get(), &n) : nullptr;
    text += s ? std::string(s, size_t(n)) : std::string("out of range");
    PyErr_SetString(PyExc_OverflowError, text.c_str());
  }
  return false;
}

}  // namespace

bool arg_u64(PyObject* o, const char* arg, uint64_t& out) {
  Ref idx = as_index(o, arg);
  if (!idx) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  // 2^64-1 is a valid result with the same bits as the error marker, so only a pending exception
  // tells them apart.
  if (v == (unsigned long long)-1 && PyErr_Occurred()) return rewrap_overflow(arg);
  out = v;
  return true;
}

bool arg_u32(PyObject* o, const char* arg, uint32_t& out) {
  uint64_t v = 0;
  if (!arg_u64(o, arg, v)) return false;
  // A negative int has already failed in arg_u64; this catches the rest, such as 4294967296, one
  // past the largest value.
  if (v > UINT32_MAX) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': out of range integral type conversion attempted", arg);
    return false;
  }
  out = uint32_t(v);
  return true;
}

bool arg_usize(PyObject* o, const char* arg, size_t& out) {
  uint64_t v = 0;
  if (!arg_u64(o, arg, v)) return false;
  out = size_t(v);
  return true;
}

bool arg_i64(PyObject* o, const char* arg, int64_t& out) {
  Ref idx = as_index(o, arg);
  if (!idx) return false;
  long long v = PyLong_AsLongLong(idx.get());
  if (v == -1 && PyErr_Occurred()) return rewrap_overflow(arg);
  out = v;
  return true;
}

bool arg_f64(PyObject* o, const char* arg, double& out) {
  // Float subclasses pass, and so do ints but not bools. An int too large for a double, such as
  // 10**400, ends as an OverflowError naming the argument.
  if (PyFloat_Check(o) || (PyLong_Check(o) && !PyBool_Check(o))) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return rewrap_overflow(arg);
    out = v;
    return true;
  }
  raise_arg_type_error(arg, "must be real number, not " + type_name(o));
  return false;
}

bool arg_str(PyObject* o, const char* arg, std::string& out) {
  if (!PyUnicode_Check(o)) {
    raise_arg_type_error(arg, not_instance_reason(o, "str"));
    return false;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  // A str holding lone surrogates has no UTF-8 form and fails here with the encoding error left
  // set.
  if (!s) return false;
  out.assign(s, size_t(n));
  return true;
}

bool check_path_text(std::string_view path, const char* arg) {
  if (path.find('\0') == std::string_view::npos) return true;
  PyErr_Format(PyExc_ValueError, "argument '%s': embedded null byte", arg);
  return false;
}

bool arg_path_str(PyObject* o, const char* arg, std::string& out) {
  return arg_str(o, arg, out) && check_path_text(out, arg);
}

bool arg_opt_path_str(PyObject* o, const char* arg, std::optional<std::string>& out) {
  return arg_opt_str(o, arg, out) && (!out || check_path_text(*out, arg));
}

bool arg_fspath(PyObject* o, const char* arg, std::string& out) {
  Ref p = Ref::steal(PyOS_FSPath(o));
  if (!p) {
    // Whatever PyOS_FSPath raised, including an exception from the object's own __fspath__, is
    // replaced by the uniform TypeError.
    PyErr_Clear();
    raise_arg_type_error(arg, "expected str, bytes or os.PathLike object, not " + type_name(o));
    return false;
  }
  Ref bytes = PyBytes_Check(p.get()) ? Ref::borrow(p.get()) : Ref::steal(PyUnicode_EncodeFSDefault(p.get()));
  if (!bytes) return false;
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &len) < 0) return false;
  out.assign(data, static_cast<size_t>(len));
  // `out` is already assigned at this point, so a caller must go by the return value and not by
  // its content.
  return check_path_text(out, arg);
}

bool arg_opt_fspath(PyObject* o, const char* arg, std::optional<std::string>& out) {
  out.reset();
  if (!o || o == Py_None) return true;
  std::string s;
  if (!arg_fspath(o, arg, s)) return false;
  out = std::move(s);
  return true;
}

bool arg_opt_str(PyObject* o, const char* arg, std::optional<std::string>& out) {
  out.reset();
  if (!o || o == Py_None) return true;
  // Converting into a local keeps `out` empty when the conversion fails.
  std::string s;
  if (!arg_str(o, arg, s)) return false;
  out = std::move(s);
  return true;
}

bool arg_opt_str_seq(PyObject* o, const char* arg, std::optional<std::vector<std::string>>& out) {
  out.reset();
  if (!o || o == Py_None) return true;
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyDict_Check(o) || !PySequence_Check(o)) {
    raise_arg_type_error(arg, "expected a sequence of str, not " + type_name(o));
    return false;
  }
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  // Items gather in a local list, so a bad item halfway through leaves `out` empty instead of
  // partly filled.
  std::vector<std::string> items;
  items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) return false;
    std::string s;
    if (!arg_str(item.get(), arg, s)) return false;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return true;
}

bool arg_opt_u64(PyObject* o, const char* arg, std::optional<uint64_t>& out) {
  out.reset();
  if (!o || o == Py_None) return true;
  uint64_t v = 0;
  if (!arg_u64(o, arg, v)) return false;
  out = v;
  return true;
}

bool arg_opt_u32_list(PyObject* o, const char* arg, std::optional<std::vector<uint32_t>>& out) {
  if (!o || o == Py_None) return true;
  if (!PyList_Check(o)) {
    raise_arg_type_error(arg, not_instance_reason(o, "list"));
    return false;
  }
  out.emplace();
  // Converting an item can run its __index__, which may resize the list, so the size is read again
  // on each pass.
  for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) {
    uint32_t v = 0;
    if (!arg_u32(PyList_GetItem(o, i), arg, v)) return false;
    out->push_back(v);
  }
  return true;
}

bool arg_opt_bool(PyObject* o, const char* arg, std::optional<bool>& out) {
  out.reset();
  if (!o || o == Py_None) return true;
  bool v = false;
  if (!arg_bool(o, arg, v)) return false;
  out = v;
  return true;
}

// A list or tuple of str; a str itself is refused rather than split into
// letters. False with the binding's TypeError naming `arg` otherwise.
bool arg_str_seq(PyObject* o, const char* arg, std::vector<std::string>& out) {
  out.clear();
  const bool is_list = PyList_Check(o);
  if (!is_list && !PyTuple_Check(o)) {
    raise_arg_type_error(arg, not_instance_reason(o, "list"));
    return false;
  }
  const Py_ssize_t n = is_list ? PyList_Size(o) : PyTuple_Size(o);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = is_list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);  // borrowed
    if (!item) return false;
    std::string s;
    if (!arg_str(item, arg, s)) return false;
    // Items are appended as they convert: for ["a", 3] the call returns false with "a" already in
    // `out`.
    out.push_back(std::move(s));
  }
  return true;
}

}  // namespace ombrix::py
