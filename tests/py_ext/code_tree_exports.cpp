// Test exports for the code-tree parsers: the shared patterns, each compiled
// afresh with the engine's default options, so that a pattern that does not
// compile fails a test rather than a user's parse.
#include <Python.h>

#include <re2/re2.h>

#include "code_tree/parsers/shared.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"
#include "testing_util.h"

namespace {

using ombrix::py::Ref;

PyObject* str_of(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// code_tree_patterns(): [(name, text, compile error or None)], and the
// engine's own check as a last entry ("check", message or None).
PyObject* code_tree_patterns(PyObject*, PyObject*) {
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const ombrix::code_tree::PatternText& p : ombrix::code_tree::shared_pattern_texts()) {
    re2::RE2 re(re2::StringPiece(p.text.data(), p.text.size()), re2::RE2::Quiet);
    Ref error = re.ok() ? Ref::borrow(Py_None) : Ref::steal(str_of(re.error()));
    Ref row = Ref::steal(Py_BuildValue("(NNO)", str_of(p.name), str_of(p.text), error.get()));
    if (!row || PyList_Append(out.get(), row.get()) < 0) return nullptr;
  }
  auto check = ombrix::code_tree::check_shared_patterns();
  Ref message = check ? Ref::borrow(Py_None) : Ref::steal(str_of(check.error()));
  Ref row = Ref::steal(Py_BuildValue("(sO)", "check", message.get()));
  if (!row || PyList_Append(out.get(), row.get()) < 0) return nullptr;
  return out.release();
}

PyMethodDef g_methods[] = {
    {"code_tree_patterns", code_tree_patterns, METH_NOARGS,
     "code_tree_patterns()\n--\n\nEach shared code-tree pattern with its compile error (None when it compiles)."},
};

}  // namespace

extern "C" int ombrix_testing_add_code_tree(PyObject* m) { return ombrix::testing::add_functions(m, g_methods); }
