// read_source, grep and list_source: argument conversion around the source
// tools, which answer with text and never raise.
#include "mcp/server/grep_source.h"
#include "mcp/server/list_source.h"
#include "mcp/server/read_source.h"
#include "mcp_tools/mcp_internal_py.h"
#include "py/args.h"

namespace ombrix::mcp_py {

using py::Param;
using py::ParamKind;

// None is refused before the conversion because the converter fills an optional, and the
// dereference below needs it to hold a value. On failure `out` stays as it was and a Python
// exception is set, so callers return null at once.
bool arg_source_roots(PyObject* o, std::vector<std::string>& out) {
  if (o == Py_None) {
    py::raise_arg_type_error("source_roots", "expected a sequence of str, not NoneType");
    return false;
  }
  std::optional<std::vector<std::string>> roots;
  if (!py::arg_opt_str_seq(o, "source_roots", roots)) return false;
  out = std::move(*roots);
  return true;
}

// Source files and tool replies may hold bytes that are not UTF-8; "replace" turns those into
// U+FFFD where strict decoding would raise. The length is passed explicitly, so a NUL inside the
// text does not cut it short.
PyObject* text_result(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

namespace {

// Converts the arguments, then answers with whatever text the tool returns, error strings
// included. Only a bad argument or a failed string creation gives a null return. The read itself
// runs with the interpreter lock held.
PyObject* py_read_source(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The order here fixes the indexes used below: a[0] is file_path, a[7] is max_chars. Inserting a
  // parameter shifts every later index and needs a larger `a`.
  static constexpr Param params[] = {
      {"file_path", ParamKind::Positional, true}, {"source_roots", ParamKind::Positional, true},
      {"start_line", ParamKind::KeywordOnly},     {"end_line", ParamKind::KeywordOnly},
      {"grep", ParamKind::KeywordOnly},           {"grep_context", ParamKind::KeywordOnly},
      {"max_matches", ParamKind::KeywordOnly},    {"max_chars", ParamKind::KeywordOnly}};
  PyObject* a[8] = {};
  if (!py::parse_args("read_source", params, args, nargs, kwnames, a)) return nullptr;
  std::string file_path;
  std::vector<std::string> roots;
  mcp::ReadSourceOptions o;
  // The chain stops at the first failing converter, so the exception it set is the one the caller
  // sees and no later converter runs over it.
  if (!py::arg_str(a[0], "file_path", file_path) || !arg_source_roots(a[1], roots) ||
      !py::arg_opt_u64(a[2], "start_line", o.start_line) || !py::arg_opt_u64(a[3], "end_line", o.end_line) ||
      !py::arg_opt_str(a[4], "grep", o.grep) || !py::arg_opt_u64(a[5], "grep_context", o.grep_context) ||
      !py::arg_opt_u64(a[6], "max_matches", o.max_matches) || !py::arg_opt_u64(a[7], "max_chars", o.max_chars)) {
    return nullptr;
  }
  return text_result(mcp::read_source(file_path, roots, o));
}

// Follows the same steps as py_read_source, with a six-entry table.
PyObject* py_grep(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {
      {"pattern", ParamKind::Positional, true}, {"source_roots", ParamKind::Positional, true},
      {"glob", ParamKind::KeywordOnly},         {"context", ParamKind::KeywordOnly},
      {"max_results", ParamKind::KeywordOnly},  {"case_insensitive", ParamKind::KeywordOnly}};
  PyObject* a[6] = {};
  if (!py::parse_args("grep", params, args, nargs, kwnames, a)) return nullptr;
  std::string pattern;
  std::vector<std::string> roots;
  mcp::GrepOptions o;
  // The options come in two styles. The opt converters take a null slot themselves, while
  // `context` and `case_insensitive` are plain values that are converted only when passed. So
  // grep("x", ["src"]) leaves a[3] null and o.context keeps its GrepOptions default, whereas an
  // explicit context=None does reach arg_u64.
  if (!py::arg_str(a[0], "pattern", pattern) || !arg_source_roots(a[1], roots) ||
      !py::arg_opt_str(a[2], "glob", o.glob) || (a[3] && !py::arg_u64(a[3], "context", o.context)) ||
      !py::arg_opt_u64(a[4], "max_results", o.max_results) ||
      (a[5] && !py::arg_bool(a[5], "case_insensitive", o.case_insensitive))) {
    return nullptr;
  }
  // The core takes the roots first and the pattern second, the reverse of the Python signature.
  return text_result(mcp::grep_source(roots, pattern, o));
}

PyObject* py_list_source(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"source_roots", ParamKind::Positional, true},
                                     {"path", ParamKind::KeywordOnly},
                                     {"depth", ParamKind::KeywordOnly},
                                     {"glob", ParamKind::KeywordOnly},
                                     {"dirs_only", ParamKind::KeywordOnly}};
  PyObject* a[5] = {};
  if (!py::parse_args("list_source", params, args, nargs, kwnames, a)) return nullptr;
  std::vector<std::string> roots;
  // Stays "." when the caller gives no path, which lists the primary root itself.
  std::string path = ".";
  mcp::ListSourceOptions o;
  // Only `glob` goes through an opt converter here; the other three options are converted only if
  // their slot is filled, so an omitted one keeps its initial value.
  if (!arg_source_roots(a[0], roots) || (a[1] && !py::arg_str(a[1], "path", path)) ||
      (a[2] && !py::arg_u64(a[2], "depth", o.depth)) || !py::arg_opt_str(a[3], "glob", o.glob) ||
      (a[4] && !py::arg_bool(a[4], "dirs_only", o.dirs_only))) {
    return nullptr;
  }
  return text_result(mcp::list_source(roots, path, o));
}

PyMethodDef g_read_source = py::fast_method(
    "read_source", py_read_source,
    OB_DOC("read_source(file_path, source_roots, *, start_line=None, end_line=None, grep=None, "
           "grep_context=None, max_matches=None, max_chars=None)",
           "Read a slice of a file found under the configured source roots: the\n"
           "whole file, a range of lines, or the lines matching `grep` with\n"
           "context around them. Path traversal attempts (\"..\", absolute paths\n"
           "or links leading outside the roots) return an \"Error: ...\" string\n"
           "rather than raising."));

// The signature text is written by hand, apart from the table in py_grep. A new parameter has to
// be entered in both, and the defaults shown here have to agree with GrepOptions.
PyMethodDef g_grep = py::fast_method(
    "grep", py_grep,
    OB_DOC("grep(pattern, source_roots, *, glob=None, context=0, max_results=None, case_insensitive=False)",
           "Recursive regular-expression search across the source roots that\n"
           "honours ignore files (.gitignore inside a repository, .ignore) and\n"
           "skips hidden entries. Output lines read `path:lineno:content` for\n"
           "matches and `path-lineno-content` for context lines. A file with a\n"
           "NUL byte in its first 8 KiB is binary: not searched, only counted in a\n"
           "closing `(skipped N binary files)` line. A line longer than 500\n"
           "characters is cut there, with a marker giving its length."));

PyMethodDef g_list_source = py::fast_method(
    "list_source", py_list_source,
    OB_DOC("list_source(source_roots, *, path=..., depth=1, glob=None, dirs_only=False)",
           "Tree-style directory listing relative to the primary source root\n"
           "(the first of `source_roots`); `path` defaults to \".\", the root\n"
           "itself."));

}  // namespace

// These accessors let code outside the unnamed namespace reach the definitions. A Python function
// object keeps the pointer it is created from, so the definitions must be static and outlive every
// such function.
PyMethodDef* read_source_def() { return &g_read_source; }
PyMethodDef* grep_def() { return &g_grep; }
PyMethodDef* list_source_def() { return &g_list_source; }

}  // namespace ombrix::mcp_py
