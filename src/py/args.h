// Argument parsing for every Python-visible function and method.
//
// Functions use the vectorcall convention (METH_FASTCALL | METH_KEYWORDS) and
// declare their parameters as a static table; parse_args fills one borrowed
// slot per parameter (nullptr when the caller left it out). The converters
// raise the module's uniform TypeError texts ("argument '{}': ...") and
// OverflowError for out-of-range unsigned values, and return false with the
// Python error set.
#pragma once

#include <Python.h>

#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/freed_pages.h"

namespace ombrix::py {

enum class ParamKind : uint8_t {
  Positional,   // positional or keyword
  KeywordOnly,  // after `*`
};

struct Param {
  const char* name;
  ParamKind kind = ParamKind::Positional;
  bool required = false;
};

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A method-table entry for a vectorcall function. `doc` must start with the
// text signature, a line "--" and an empty line (see OB_DOC).
inline PyMethodDef fast_method(const char* name, FastMethod fn, const char* doc) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}
#define OB_DOC(signature, text) signature "\n--\n\n" text

extern const char* const kOutOfMemoryMessage;

// Sets MemoryError for an allocation that failed: the budget's text when the
// call ran past its memory budget, else kOutOfMemoryMessage.
void set_out_of_memory();

// A vectorcall entry whose work can grow without bound (a query's rows, say):
// an allocation that fails becomes MemoryError instead of ending the process.
// Code that runs with the interpreter lock released catches it itself, since
// the lock must be taken back before the error is set.
template <FastMethod Fn>
PyObject* guard_memory(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    return Fn(self, args, nargs, kwnames);
  } catch (const std::bad_alloc&) {
    set_out_of_memory();
    return nullptr;
  }
}

// Bulk work (loads, saves, rebuilds): the pages it frees go back to the
// system as they are freed, not held by pool threads that then sleep.
template <FastMethod Fn>
PyObject* bulk_work(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  freed_pages::GiveBackFreedPages give_back;
  return Fn(self, args, nargs, kwnames);
}

// Runs `fn` with the interpreter lock released. An allocation that fails
// inside becomes MemoryError once the lock is back (returns false).
template <class F>
bool run_unlocked(F&& fn) {
  bool out_of_memory = false;
  Py_BEGIN_ALLOW_THREADS
  try {
    fn();
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  Py_END_ALLOW_THREADS
  if (out_of_memory) set_out_of_memory();
  return !out_of_memory;
}

// Parses vectorcall arguments against `params`; `out` has params.size()
// slots. Returns false with TypeError set on a surplus, unknown, repeated or
// missing argument.
bool parse_args(const char* fname, std::span<const Param> params, PyObject* const* args,
                Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// Raises TypeError "argument '{arg}': {reason}".
void raise_arg_type_error(const char* arg, const std::string& reason);
// "'{type}' object is not an instance of '{expected}'"
std::string not_instance_reason(PyObject* obj, const char* expected);
// The Python type name of an object ("int", "str", "DataFrame").
std::string type_name(PyObject* obj);

// A bool, or a NumPy boolean.
bool arg_bool(PyObject* o, const char* arg, bool& out);
// A Python int (or an object with __index__) in 0..2^64-1; OverflowError
// outside.
bool arg_u64(PyObject* o, const char* arg, uint64_t& out);
bool arg_u32(PyObject* o, const char* arg, uint32_t& out);
bool arg_usize(PyObject* o, const char* arg, size_t& out);
bool arg_i64(PyObject* o, const char* arg, int64_t& out);
// A float or an int.
bool arg_f64(PyObject* o, const char* arg, double& out);
bool arg_str(PyObject* o, const char* arg, std::string& out);
// A list or tuple of str; a str itself is refused rather than split into
// letters.
bool arg_str_seq(PyObject* o, const char* arg, std::vector<std::string>& out);

// A file path given as text: a str without NUL characters (the system would
// read the name only up to the first one). ValueError "argument '{}':
// embedded null byte" otherwise.
bool arg_path_str(PyObject* o, const char* arg, std::string& out);
bool arg_opt_path_str(PyObject* o, const char* arg, std::optional<std::string>& out);
// A file-system path given as str, bytes or any os.PathLike object (the
// os.fspath protocol), without NUL characters; str is encoded with the file
// system encoding. TypeError "argument '{}': expected str, bytes or
// os.PathLike object, not {}" otherwise.
bool arg_fspath(PyObject* o, const char* arg, std::string& out);
bool arg_opt_fspath(PyObject* o, const char* arg, std::optional<std::string>& out);
// The same check for a path already taken from an argument.
bool check_path_text(std::string_view path, const char* arg);

// Optional forms: an absent argument or None leaves `out` empty.
bool arg_opt_str(PyObject* o, const char* arg, std::optional<std::string>& out);
bool arg_opt_u64(PyObject* o, const char* arg, std::optional<uint64_t>& out);
// A list, tuple or other sequence of str. A single str (a sequence of its
// characters, never what a caller means), bytes and dicts are refused.
bool arg_opt_str_seq(PyObject* o, const char* arg, std::optional<std::vector<std::string>>& out);
bool arg_opt_bool(PyObject* o, const char* arg, std::optional<bool>& out);
// None (or absent) leaves `out` empty; otherwise a list of non-negative
// 32-bit ints (anything else raises TypeError naming `arg`).
bool arg_opt_u32_list(PyObject* o, const char* arg, std::optional<std::vector<uint32_t>>& out);

// True for numpy.bool_ / numpy.bool objects.
bool is_numpy_bool(PyObject* o);

// UTF-8 view of a str object, or nullptr with the error set.
const char* utf8_of(PyObject* str, Py_ssize_t* len);

}  // namespace ombrix::py
