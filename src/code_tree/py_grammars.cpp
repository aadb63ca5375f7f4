/*
 * Makes grammars ready for use while the interpreter lock is held. load_grammars_py sends a wheel
 * grammar that is not registered yet to load_from_wheel, which imports its package, takes the
 * language pointer from a capsule and registers it; other grammars are just looked up. Failures
 * end as a RuntimeError.
 */
#include "code_tree/py_grammars.h"

#include <string>

#include "py/ref.h"

namespace ombrix::code_tree {

namespace {

using py::Ref;

struct WheelSource {
  const char* module;
  const char* function;
};

// HTML is the default case, so this may be asked only about grammars for which grammar_from_wheel
// holds.
WheelSource wheel_source(Grammar g) {
  switch (g) {
    case Grammar::TypeScript: return {"tree_sitter_typescript", "language_typescript"};
    case Grammar::Tsx: return {"tree_sitter_typescript", "language_tsx"};
    case Grammar::Php: return {"tree_sitter_php", "language_php"};
    default: return {"tree_sitter_html", "language"};
  }
}

// The pending Python error as text (cleared).
std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // PyErr_Fetch hands over its three references and clears the error; the Refs release them, and
  // each may be null.
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  std::string text = "unknown error";
  if (v) {
    Ref s = Ref::steal(PyObject_Str(v.get()));
    if (s) {
      Py_ssize_t n = 0;
      if (const char* u = PyUnicode_AsUTF8AndSize(s.get(), &n)) text.assign(u, static_cast<size_t>(n));
    }
  }
  // Turning the value into text can raise an error of its own, which is dropped here.
  PyErr_Clear();
  return text;
}

std::string message(Grammar g, const std::string& why) {
  return "loading tree-sitter-" + std::string(grammar_package(g)) + " grammar: " + why;
}

bool load_from_wheel(Grammar g) {
  WheelSource src = wheel_source(g);
  Ref module = Ref::steal(PyImport_ImportModule(src.module));
  if (!module) {
    PyErr_SetString(PyExc_RuntimeError, message(g, take_error_text()).c_str());
    return false;
  }
  Ref capsule = Ref::steal(PyObject_CallMethod(module.get(), src.function, nullptr));
  if (!capsule) {
    PyErr_SetString(PyExc_RuntimeError, message(g, take_error_text()).c_str());
    return false;
  }
  // The capsule's name must match exactly; otherwise this returns null with an exception set.
  void* language = PyCapsule_GetPointer(capsule.get(), "tree_sitter.Language");
  if (language == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, message(g, take_error_text()).c_str());
    return false;
  }
  TextResult<void> ok = register_grammar(g, static_cast<const TSLanguage*>(language));
  if (!ok) {
    PyErr_SetString(PyExc_RuntimeError, ok.error().c_str());
    return false;
  }
  // The language lives in the package's extension module, which stays
  // loaded: keep it in sys.modules' hands and ours.
  (void)module.release();
  return true;
}

}  // namespace

bool load_grammars_py(std::span<const Grammar> grammars) {
  for (Grammar g : grammars) {
    // Version 0 marks a wheel grammar not registered yet, so later calls skip the import and take
    // the lookup below.
    if (grammar_from_wheel(g) && grammar_abi_version(g) == 0) {
      if (!load_from_wheel(g)) return false;
      continue;
    }
    TextResult<const TSLanguage*> l = grammar_language(g);
    if (!l) {
      PyErr_SetString(PyExc_RuntimeError, l.error().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace ombrix::code_tree
