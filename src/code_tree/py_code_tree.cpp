#include "code_tree/py_code_tree.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "code_tree/parsers/grammars.h"
#include "code_tree/parsers/mod.h"
#include "code_tree/py_grammars.h"
#include "code_tree/py_parse_result.h"
#include "py/args.h"
#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::code_tree {

namespace {

using py::Param;
using py::Ref;

// The parser of a language name; ValueError for an unknown one.
std::unique_ptr<LanguageParser> parser_arg(const std::string& language) {
  std::unique_ptr<LanguageParser> p = make_language_parser(language);
  if (!p) {
    std::string known;
    for (std::string_view n : language_names()) {
      if (!known.empty()) known += ", ";
      known += n;
    }
    PyErr_Format(PyExc_ValueError, "unknown language '%s' (known: %s)", language.c_str(), known.c_str());
  }
  return p;
}


// Runs a parse with the interpreter lock released; the grammars were loaded
// (with the lock held) before.
template <class F>
PyObject* run_parse(const LanguageParser& parser, F&& parse) {
  if (!load_grammars_py(parser.grammars())) return nullptr;
  std::unique_ptr<TextResult<ParseResult>> result;
  bool out_of_memory = false;
  Py_BEGIN_ALLOW_THREADS
  try {
    result = std::make_unique<TextResult<ParseResult>>(parse());
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  Py_END_ALLOW_THREADS
  if (out_of_memory) {
    PyErr_SetString(PyExc_MemoryError, py::kOutOfMemoryMessage);
    return nullptr;
  }
  if (!*result) {
    PyErr_SetString(PyExc_RuntimeError, result->error().c_str());
    return nullptr;
  }
  return parse_result_to_py(result->value());
}

// The grammar of a language name or extension, loaded; nullopt with the error
// set otherwise.
std::optional<Grammar> loaded_grammar_arg(PyObject* arg) {
  std::string name;
  if (!py::arg_str(arg, "language_or_extension", name)) return std::nullopt;
  std::optional<Grammar> grammar = grammar_for(name);
  if (!grammar) {
    PyErr_Format(PyExc_ValueError, "no grammar for '%s'", name.c_str());
    return std::nullopt;
  }
  const Grammar one[] = {*grammar};
  if (!load_grammars_py(one)) return std::nullopt;
  return grammar;
}

PyObject* py_parse_files(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"language", py::ParamKind::Positional, true},
                                     {"paths", py::ParamKind::Positional, true},
                                     {"root", py::ParamKind::Positional, true}};
  PyObject* a[3] = {};
  if (!py::parse_args("_parse_files", params, args, nargs, kwnames, a)) return nullptr;
  std::string language, root;
  std::vector<std::string> paths;
  if (!py::arg_str(a[0], "language", language) || !py::arg_str_seq(a[1], "paths", paths) ||
      !py::arg_path_str(a[2], "root", root)) {
    return nullptr;
  }
  for (const std::string& p : paths) {
    if (!py::check_path_text(p, "paths")) return nullptr;
  }
  std::unique_ptr<LanguageParser> parser = parser_arg(language);
  if (!parser) return nullptr;
  return run_parse(*parser, [&] { return parser->parse_files(paths, root); });
}

PyObject* py_parse_directory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"language", py::ParamKind::Positional, true},
                                     {"root", py::ParamKind::Positional, true},
                                     {"verbose", py::ParamKind::Positional, false}};
  PyObject* a[3] = {};
  if (!py::parse_args("_parse_directory", params, args, nargs, kwnames, a)) return nullptr;
  std::string language, root;
  bool verbose = false;
  if (!py::arg_str(a[0], "language", language) || !py::arg_path_str(a[1], "root", root)) return nullptr;
  if (a[2] && !py::arg_bool(a[2], "verbose", verbose)) return nullptr;
  std::unique_ptr<LanguageParser> parser = parser_arg(language);
  if (!parser) return nullptr;
  // Python's own buffered output must come out before the line the engine
  // writes to the process's standard output.
  if (verbose) {
    if (PyObject* out = PySys_GetObject("stdout"); out && out != Py_None) {
      Ref r = Ref::steal(PyObject_CallMethod(out, "flush", nullptr));
      if (!r) PyErr_Clear();
    }
  }
  return run_parse(*parser, [&] { return parser->parse_directory(root, verbose); });
}

PyObject* py_parser_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"language", py::ParamKind::Positional, true}};
  PyObject* a[1] = {};
  if (!py::parse_args("_parser_info", params, args, nargs, kwnames, a)) return nullptr;
  std::string language;
  if (!py::arg_str(a[0], "language", language)) return nullptr;
  std::unique_ptr<LanguageParser> parser = parser_arg(language);
  if (!parser) return nullptr;
  Ref d = Ref::steal(PyDict_New());
  if (!d || !py::put(d.get(), "language_name", py::str_obj(parser->language_name())) ||
      !py::put(d.get(), "extensions", text_list(parser->extensions())) ||
      !py::put(d.get(), "builtin_names", text_list(parser->builtin_names()))) {
    return nullptr;
  }
  return d.release();
}

PyObject* py_syntax_tree(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"language_or_extension", py::ParamKind::Positional, true},
                                     {"text", py::ParamKind::Positional, true}};
  PyObject* a[2] = {};
  if (!py::parse_args("_syntax_tree", params, args, nargs, kwnames, a)) return nullptr;
  std::string text;
  std::optional<Grammar> grammar = loaded_grammar_arg(a[0]);
  if (!grammar || !py::arg_str(a[1], "text", text)) return nullptr;
  if (text.size() > kMaxSourceBytes) {
    PyErr_SetString(PyExc_ValueError, "text exceeds 64 MiB");
    return nullptr;
  }
  TextResult<TsTree> tree = ts_parser_slot(*grammar).parse(text);
  if (!tree) {
    PyErr_SetString(PyExc_RuntimeError, tree.error().c_str());
    return nullptr;
  }
  if (!tree->get()) {
    PyErr_SetString(PyExc_RuntimeError, "the parse yielded no tree");
    return nullptr;
  }
  char* s = ts_node_string(ts_tree_root_node(tree->get()));
  PyObject* out = py::str_obj(s);
  std::free(s);
  return out;
}

PyObject* py_grammar_abi_version(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"language_or_extension", py::ParamKind::Positional, true}};
  PyObject* a[1] = {};
  if (!py::parse_args("_grammar_abi_version", params, args, nargs, kwnames, a)) return nullptr;
  std::optional<Grammar> grammar = loaded_grammar_arg(a[0]);
  if (!grammar) return nullptr;
  return PyLong_FromUnsignedLong(grammar_abi_version(*grammar));
}

PyMethodDef g_functions[] = {
    py::fast_method("_parse_files", py::guard_memory<py_parse_files>,
                    OB_DOC("_parse_files(language, paths, root)",
                           "Parses the files with the language's parser on the parser pool; the\n"
                           "ParseResult as a dict of its ten lists.")),
    py::fast_method("_parse_directory", py::guard_memory<py_parse_directory>,
                    OB_DOC("_parse_directory(language, root, verbose=False)",
                           "Finds the language's files under root and parses them.")),
    py::fast_method("_parser_info", py_parser_info,
                    OB_DOC("_parser_info(language)",
                           "The parser's language_name, extensions and builtin_names.")),
    py::fast_method("_syntax_tree", py_syntax_tree,
                    OB_DOC("_syntax_tree(language_or_extension, text)",
                           "The S-expression of text parsed with the grammar of a language name or\n"
                           "file extension (\"tsx\" for the tsx language).")),
    py::fast_method("_grammar_abi_version", py_grammar_abi_version,
                    OB_DOC("_grammar_abi_version(language_or_extension)",
                           "The ABI version of the grammar's language (loading it first).")),
};

}  // namespace

int fill_code_tree_module(PyObject* module) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  for (PyMethodDef& def : g_functions) {
    // Private test entries: attributes, not listed in __all__.
    Ref fn = Ref::steal(PyCFunction_NewEx(&def, module, name.get()));
    if (!fn || PyModule_AddObjectRef(module, def.ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace ombrix::code_tree
