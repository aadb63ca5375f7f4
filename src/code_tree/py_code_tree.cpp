/*
 * Exposes the language parsers, the graph build, the GitHub clone and the manifest reader to
 * Python as functions of one extension submodule. An entry point unpacks its arguments into slots,
 * converts them to C++ values while it holds the interpreter lock, and then calls the engine. The
 * parse entries share run_parse, which lets the lock go while paths are listed or a file is
 * awaited; the build entries share run_build, which gives it up for the whole build. Both load
 * grammars first, because importing a grammar package needs the lock. A failure travels back as a
 * null result with a Python exception set.
 */
#include "code_tree/py_code_tree.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "code_tree/builder/clone.h"
#include "code_tree/builder/driver.h"
#include "code_tree/manifest/project_manifest.h"
#include "code_tree/parsers/grammars.h"
#include "code_tree/parsers/registry.h"
#include "code_tree/py_grammars.h"
#include "code_tree/py_parse_result.h"
#include "common/fs.h"
#include "common/text.h"
#include "graph/pyapi/knowledge_graph.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::code_tree {

namespace {

using py::Param;
using py::Ref;

// The parser of a language name; ValueError for an unknown one.
std::unique_ptr<LanguageParser> parser_arg(const std::string& language) {
  // An unknown name comes back as null, which is turned into the Python error here, so callers
  // only test the pointer and return.
  std::unique_ptr<LanguageParser> p = make_language_parser(language);
  if (!p) {
    std::string known;
    for (std::string_view n : language_names()) {
      // The separator goes in front of every name but the first, so two names x and y give "x, y".
      if (!known.empty()) known += ", ";
      known += n;
    }
    PyErr_Format(PyExc_ValueError, "unknown language '%s' (known: %s)", language.c_str(), known.c_str());
  }
  return p;
}


// Parses `paths` (made by `list_paths` with the interpreter lock released)
// and converts each file's records on this thread while the pool parses
// later files; the lock is let go whenever the next file is not parsed yet.
// The grammars were loaded (with the lock held) before.
template <class ListPaths>
PyObject* run_parse(const LanguageParser& parser, const std::string& root, ListPaths&& list_paths,
                    const std::string& module_root = {}) {
  // A wheel grammar is imported as a Python module, so this must come before the lock is released
  // below; a failure leaves its RuntimeError set.
  if (!load_grammars_py(parser.grammars())) return nullptr;
  std::vector<std::string> paths;
  // Carries the failure out of the unlocked block, since a Python exception may be set only with
  // the lock held.
  bool out_of_memory = false;
  Py_BEGIN_ALLOW_THREADS
  try {
    paths = list_paths();
  } catch (const std::bad_alloc&) {
    // The exception is caught inside the unlocked block: unwinding past Py_END_ALLOW_THREADS would
    // leave this thread without the lock while its callers go on using Python objects.
    out_of_memory = true;
  }
  Py_END_ALLOW_THREADS
  if (out_of_memory) {
    PyErr_SetString(PyExc_MemoryError, py::kOutOfMemoryMessage);
    return nullptr;
  }
  // The records become many small containers at once, none of them garbage:
  // the collector would only walk them again and again while they are made.
  // It is switched back on while this thread waits, as other threads may
  // run then.
  const int collecting = PyGC_Disable();
  // Stays empty when parse_files_in_order throws, so it may be dereferenced only after
  // out_of_memory has been ruled out.
  std::optional<TextResult<void>> parsed;
  bool converted = true;
  {
    // Owns the converted records until finish() hands them over. On a failed run its destructor
    // drops them at the end of this scope, where the lock is held again.
    ParseResultBuilder records;
    try {
      // The first callback converts one file's records and returns false when a Python object
      // could not be made. The second wraps a wait: it runs the given block with the lock
      // released.
      parsed = parser.parse_files_in_order(
          paths, root, [&](ParseResult& one) { return converted = records.add(one); },
          [&](const std::function<void()>& block) {
            // The order matters: the collector's switch is touched only with the lock held, so it
            // goes on before the release and off again after the lock is back.
            if (collecting) PyGC_Enable();
            Py_BEGIN_ALLOW_THREADS
            block();
            Py_END_ALLOW_THREADS
            if (collecting) PyGC_Disable();
          },
          module_root);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    PyObject* out = nullptr;
    // The order of the tests matters: memory first, as parsed may be empty then, and next the
    // parser's own error. If only the conversion failed, out stays null and the exception raised
    // by it is passed on.
    if (out_of_memory) {
      PyErr_SetString(PyExc_MemoryError, py::kOutOfMemoryMessage);
    } else if (!*parsed) {
      PyErr_SetString(PyExc_RuntimeError, parsed->error().c_str());
    } else if (converted) {
      out = records.finish();
    }
    // Restores what PyGC_Disable reported at the start: if the caller had already switched the
    // collector off, collecting is 0 and it stays off.
    if (collecting) PyGC_Enable();
    return out;
  }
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
  // load_grammars_py takes a span, so the single grammar is wrapped in an array of one.
  const Grammar one[] = {*grammar};
  if (!load_grammars_py(one)) return std::nullopt;
  return grammar;
}

// Parses an explicit list of files. The paths are converted and checked before the parser is
// looked up, so a bad path is reported ahead of an unknown language.
PyObject* py_parse_files(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"language", py::ParamKind::Positional, true},
                                     {"paths", py::ParamKind::Positional, true},
                                     {"root", py::ParamKind::Positional, true},
                                     {"module_root", py::ParamKind::KeywordOnly, false}};
  // One slot for each entry of params, in the same order. A slot that stays null means the
  // optional argument was not given.
  PyObject* a[4] = {};
  if (!py::parse_args("_parse_files", params, args, nargs, kwnames, a)) return nullptr;
  std::string language, root, module_root;
  std::vector<std::string> paths;
  // An explicit None for module_root counts as not given and leaves the string empty, which is
  // also run_parse's default.
  if (!py::arg_str(a[0], "language", language) || !py::arg_str_seq(a[1], "paths", paths) ||
      !py::arg_path_str(a[2], "root", root) ||
      (a[3] && a[3] != Py_None && !py::arg_path_str(a[3], "module_root", module_root))) {
    return nullptr;
  }
  for (const std::string& p : paths) {
    if (!py::check_path_text(p, "paths")) return nullptr;
  }
  std::unique_ptr<LanguageParser> parser = parser_arg(language);
  if (!parser) return nullptr;
  // The lambda moves the list out instead of copying it, which is sound only because run_parse
  // calls it once.
  return run_parse(*parser, root, [&] { return std::move(paths); }, module_root);
}

// Parses the files that the parser itself finds under root. Unlike _parse_files it has no
// module_root, so run_parse gets its empty default.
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
    // sys.stdout can be absent or None, for example in a process without a console; the flush is
    // skipped then. PySys_GetObject returns a borrowed reference, so out is not released.
    if (PyObject* out = PySys_GetObject("stdout"); out && out != Py_None) {
      Ref r = Ref::steal(PyObject_CallMethod(out, "flush", nullptr));
      // The flush only keeps the output in order, so its failure is dropped. Left pending, the
      // exception would disturb the Python calls that follow.
      if (!r) PyErr_Clear();
    }
  }
  // The search for files runs inside run_parse with the lock released, so the lambda touches C++
  // values only. Its references stay valid because run_parse returns before parser and root go out
  // of scope.
  return run_parse(*parser, root, [&] { return parser->directory_files(root, verbose); });
}

// Describes a parser without parsing anything, so no grammar has to be loaded.
PyObject* py_parser_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"language", py::ParamKind::Positional, true}};
  PyObject* a[1] = {};
  if (!py::parse_args("_parser_info", params, args, nargs, kwnames, a)) return nullptr;
  std::string language;
  if (!py::arg_str(a[0], "language", language)) return nullptr;
  std::unique_ptr<LanguageParser> parser = parser_arg(language);
  if (!parser) return nullptr;
  Ref d = Ref::steal(PyDict_New());
  // The chain stops at the first value that cannot be made or stored; d then releases the partly
  // filled dict.
  if (!d || !py::put(d.get(), "language_name", py::str_obj(parser->language_name())) ||
      !py::put(d.get(), "extensions", text_list(parser->extensions())) ||
      !py::put(d.get(), "builtin_names", text_list(parser->builtin_names()))) {
    return nullptr;
  }
  return d.release();
}

// Returns the S-expression of one text. The parse runs on the calling thread and keeps the
// interpreter lock throughout.
PyObject* py_syntax_tree(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"language_or_extension", py::ParamKind::Positional, true},
                                     {"text", py::ParamKind::Positional, true}};
  PyObject* a[2] = {};
  if (!py::parse_args("_syntax_tree", params, args, nargs, kwnames, a)) return nullptr;
  std::string text;
  std::optional<Grammar> grammar = loaded_grammar_arg(a[0]);
  if (!grammar || !py::arg_str(a[1], "text", text)) return nullptr;
  // The limit counts the bytes of the std::string, not Python characters, so text outside ASCII
  // reaches it with fewer characters. Exactly kMaxSourceBytes is still accepted.
  if (text.size() > kMaxSourceBytes) {
    PyErr_SetString(PyExc_ValueError, "text exceeds 64 MiB");
    return nullptr;
  }
  TextResult<TsTree> tree = ts_parser_slot(*grammar).parse(text);
  if (!tree) {
    PyErr_SetString(PyExc_RuntimeError, tree.error().c_str());
    return nullptr;
  }
  // A parse can succeed as a call and still hold a null tree, which must not reach
  // ts_tree_root_node.
  if (!tree->get()) {
    PyErr_SetString(PyExc_RuntimeError, "the parse yielded no tree");
    return nullptr;
  }
  // ts_node_string allocates the text with malloc and leaves it to the caller, so it is freed with
  // std::free once the Python str has been made, whether or not that worked.
  char* s = ts_node_string(ts_tree_root_node(tree->get()));
  PyObject* out = py::str_obj(s);
  std::free(s);
  return out;
}

// Loads the grammar before asking for its version, because a wheel grammar reports 0 until it has
// been registered.
PyObject* py_grammar_abi_version(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"language_or_extension", py::ParamKind::Positional, true}};
  PyObject* a[1] = {};
  if (!py::parse_args("_grammar_abi_version", params, args, nargs, kwnames, a)) return nullptr;
  std::optional<Grammar> grammar = loaded_grammar_arg(a[0]);
  if (!grammar) return nullptr;
  return PyLong_FromUnsignedLong(grammar_abi_version(*grammar));
}

// ---- build, read_manifest, repo_tree ----

// Every grammar, loaded with the interpreter lock held before a build
// releases it. A grammar that cannot be loaded (its wheel missing) is left
// out here: the build then fails with its message only when files of that
// language are met.
void load_all_grammars() {
  // Walks the enum by value, so the enumerators must run from 0 to kGrammarCount - 1 without gaps.
  // Each grammar is loaded by its own call, since load_grammars_py stops at the first failure and
  // would skip the rest.
  for (int g = 0; g < kGrammarCount; ++g) {
    const Grammar one[] = {static_cast<Grammar>(g)};
    if (!load_grammars_py(one)) PyErr_Clear();
  }
}

// save_to, verbose, include_tests and max_loc_per_file from their slots.
bool build_options(PyObject* save_to, PyObject* verbose, PyObject* include_tests, PyObject* max_loc,
                   BuildOptions& out) {
  // The two bool slots are tested for null first, so an argument that was not given leaves the
  // default of BuildOptions in place. On false a Python exception is pending and out may be partly
  // filled.
  if (!py::arg_opt_fspath(save_to, "save_to", out.save_to)) return false;
  if (verbose && !py::arg_bool(verbose, "verbose", out.verbose)) return false;
  if (include_tests && !py::arg_bool(include_tests, "include_tests", out.include_tests)) return false;
  return py::arg_opt_u64(max_loc, "max_loc_per_file", out.max_loc_per_file);
}

// Runs `work` without the interpreter lock; the graph as a new
// KnowledgeGraph, or its error as RuntimeError.
template <class F>
PyObject* run_build(F&& work) {
  // Has to come before run_unlocked: the wheel packages cannot be imported once the lock is gone.
  load_all_grammars();
  // Empty until work has returned. It is filled without the lock and read only after run_unlocked
  // has come back with success.
  std::optional<TextResult<std::shared_ptr<DirGraph>>> outcome;
  if (!py::run_unlocked([&] { outcome.emplace(work()); })) return nullptr;
  if (!outcome->has_value()) {
    // The text is made into a str object first; if that fails, its own exception stays pending in
    // place of the RuntimeError.
    Ref message = Ref::steal(py::str_obj(outcome->error()));
    if (message) PyErr_SetObject(PyExc_RuntimeError, message.get());
    return nullptr;
  }
  py::KgState state;
  // The first star opens the optional, the second the result inside it; the graph pointer is
  // moved, so outcome must not be read after this.
  state.inner = std::move(**outcome);
  state.selection = std::make_shared<Selection>();
  return py::new_knowledge_graph(std::move(state));
}

// Builds the graph of a local directory. The arguments are copied into src and options first, so
// the lambda needs no Python object while the lock is released.
PyObject* py_build(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"src_dir", py::ParamKind::Positional, true},
                                     {"save_to", py::ParamKind::KeywordOnly, false},
                                     {"verbose", py::ParamKind::KeywordOnly, false},
                                     {"include_tests", py::ParamKind::KeywordOnly, false},
                                     {"max_loc_per_file", py::ParamKind::KeywordOnly, false}};
  PyObject* a[5] = {};
  if (!py::parse_args("build", params, args, nargs, kwnames, a)) return nullptr;
  std::string src;
  BuildOptions options;
  if (!py::arg_fspath(a[0], "src_dir", src) || !build_options(a[1], a[2], a[3], a[4], options)) return nullptr;
  return run_build([&] { return build_code_tree(src, options); });
}

// Clones a repository and builds the graph of the clone. The name check, the clone and the build
// run as one piece of work without the lock, and the first error among them ends it.
PyObject* py_repo_tree(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"repo", py::ParamKind::Positional, true},
                                     {"save_to", py::ParamKind::KeywordOnly, false},
                                     {"clone_to", py::ParamKind::KeywordOnly, false},
                                     {"branch", py::ParamKind::KeywordOnly, false},
                                     {"token", py::ParamKind::KeywordOnly, false},
                                     {"verbose", py::ParamKind::KeywordOnly, false},
                                     {"include_tests", py::ParamKind::KeywordOnly, false},
                                     {"max_loc_per_file", py::ParamKind::KeywordOnly, false}};
  PyObject* a[8] = {};
  if (!py::parse_args("repo_tree", params, args, nargs, kwnames, a)) return nullptr;
  std::string repo;
  std::optional<std::string> clone_to, branch, token;
  BuildOptions options;
  // The slots follow params, not the order of build_options: save_to is slot 1, while verbose,
  // include_tests and max_loc_per_file are 5, 6 and 7. A new parameter in the middle shifts these
  // indexes.
  if (!py::arg_str(a[0], "repo", repo) || !py::arg_opt_fspath(a[2], "clone_to", clone_to) ||
      !py::arg_opt_str(a[3], "branch", branch) || !py::arg_opt_str(a[4], "token", token) ||
      !build_options(a[1], a[5], a[6], a[7], options)) {
    return nullptr;
  }
  // Set only for clones; py_build leaves the default, as its directory is named by the caller.
  options.confine_roots = true;
  return run_build([&]() -> TextResult<std::shared_ptr<DirGraph>> {
    // The name is checked before anything runs or is created.
    OB_TRY(split_repo_name(repo));
    // A copy, since the steps below may fill or clear it. A token argument takes precedence over
    // GITHUB_TOKEN, and a variable that is not valid UTF-8 is ignored.
    std::optional<std::string> tok = token;
    if (!tok) {
      if (const char* env = std::getenv("GITHUB_TOKEN"); env && is_valid_utf8(env)) tok = std::string(env);
    }
    // Comes after the lookup, so passing an empty token also keeps GITHUB_TOKEN from being used:
    // tok has a value when the variable would be read and loses it here.
    if (tok && tok->empty()) tok.reset();  // an empty token is none
    // Declared outside the branch below so that the directory outlives build_code_tree, which
    // reads the clone inside it. With clone_to given it stays empty, and the clone is left in
    // place.
    std::optional<fs::ScratchDir> scratch;  // removed on every path
    std::string base;
    if (clone_to) {
      base = *clone_to;
    } else {
      Result<fs::ScratchDir> made = fs::ScratchDir::create(fs::temp_directory(), ".tmp");
      if (!made) return unexpected(fs::error_text(made.error()));
      scratch.emplace(std::move(*made));
      base = scratch->path().native();
    }
    OB_ASSIGN_OR_RETURN(std::string target, clone_github_repo(repo, base, branch, tok, options.verbose));
    return build_code_tree(target, options);
  });
}

// Maps an absent text to None, while a text that is present but empty becomes an empty str.
PyObject* opt_text(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return py::str_obj(*s);
}

// The roots' paths as a new list of str. A path need not be valid UTF-8, so it goes through
// lossy_utf8 before a str is made.
PyObject* root_list(const std::vector<SourceRoot>& roots) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const SourceRoot& r : roots) {
    Ref s = Ref::steal(py::str_obj(lossy_utf8(r.path.native())));
    // PyList_Append takes its own reference, so s still releases the one it holds.
    if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

// Returns None when no manifest is found, otherwise a dict with a fixed set of keys: an absent
// optional field is stored as None, so callers can index without testing for the key.
PyObject* py_read_manifest(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"project_root", py::ParamKind::Positional, true}};
  PyObject* a[1] = {};
  if (!py::parse_args("read_manifest", params, args, nargs, kwnames, a)) return nullptr;
  std::string root;
  if (!py::arg_fspath(a[0], "project_root", root)) return nullptr;
  std::optional<ProjectManifest> m = read_project_manifest(root);
  if (!m) Py_RETURN_NONE;
  Ref d = Ref::steal(PyDict_New());
  if (!d || !py::put(d.get(), "name", py::str_obj(m->name)) || !py::put(d.get(), "version", opt_text(m->version)) ||
      !py::put(d.get(), "description", opt_text(m->description)) ||
      !py::put(d.get(), "languages", text_list(m->languages)) ||
      !py::put(d.get(), "authors", text_list(m->authors)) || !py::put(d.get(), "license", opt_text(m->license)) ||
      !py::put(d.get(), "repository_url", opt_text(m->repository_url)) ||
      !py::put(d.get(), "manifest_path", py::str_obj(m->manifest_path)) ||
      !py::put(d.get(), "build_system", opt_text(m->build_system)) ||
      !py::put(d.get(), "source_roots", root_list(m->source_roots)) ||
      !py::put(d.get(), "test_roots", root_list(m->test_roots))) {
    return nullptr;
  }
  return d.release();
}

// The public functions. The table must have static lifetime and stay in place, since each function
// object made from it keeps a pointer to its entry.
PyMethodDef g_builder_functions[] = {
    py::fast_method("build", py::guard_memory<py_build>,
                    OB_DOC("build(src_dir, *, save_to=None, verbose=False, include_tests=True, max_loc_per_file=None)",
                           "Parse the source files under src_dir into a KnowledgeGraph.\n\n"
                           "Nodes: File, Module, Class, Struct, Interface, Trait, Enum, Function, ...;\n"
                           "connections: DEFINES, CALLS, IMPORTS, EXTENDS, IMPLEMENTS, HAS_METHOD,\n"
                           "HAS_FILE, HAS_SUBMODULE, .... save_to: also save the graph to that file.\n"
                           "include_tests=False leaves the project's test folders out;\n"
                           "max_loc_per_file skips files with more lines.")),
    py::fast_method("read_manifest", py::guard_memory<py_read_manifest>,
                    OB_DOC("read_manifest(project_root)",
                           "Read a project manifest and return a dict of project metadata.")),
    py::fast_method("repo_tree", py::guard_memory<py_repo_tree>,
                    OB_DOC("repo_tree(repo, *, save_to=None, clone_to=None, branch=None, token=None, verbose=False, "
                           "include_tests=True, max_loc_per_file=None)",
                           "Clone a GitHub repo and build its KnowledgeGraph.")),
};

// The private entries, kept in a table of their own because fill_code_tree_module adds them in a
// different way.
PyMethodDef g_functions[] = {
    py::fast_method("_parse_files", py::guard_memory<py_parse_files>,
                    OB_DOC("_parse_files(language, paths, root, *, module_root=None)",
                           "Parses the files with the language's parser on the parser pool; the\n"
                           "ParseResult as a dict of its ten lists. With module_root, module names\n"
                           "are formed below it (as a build's source root does).")),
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

// Returns 0, or -1 with a Python exception set; functions added before a failure stay in the
// module.
int fill_code_tree_module(PyObject* module) {
  // Passed to each function as its __module__, while the module itself becomes the self argument.
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  // Taken by reference on purpose: PyCFunction_NewEx stores the address of def, and a loop copy
  // would be gone after the iteration.
  for (PyMethodDef& def : g_builder_functions) {
    if (py::module_add(module, def.ml_name, PyCFunction_NewEx(&def, module, name.get())) < 0) return -1;
  }
  for (PyMethodDef& def : g_functions) {
    // Private test entries: attributes, not listed in __all__.
    Ref fn = Ref::steal(PyCFunction_NewEx(&def, module, name.get()));
    // PyModule_AddObjectRef does not steal the reference, so fn releases its own in both outcomes.
    if (!fn || PyModule_AddObjectRef(module, def.ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace ombrix::code_tree
