// libFuzzer target over the code-tree language parsers: arbitrary source
// bytes through a language's grammar and its extraction, one language per
// input. The grammars compiled into the engine are fuzzed, and so are those
// the module reads from the pinned wheels at run time (TypeScript, TSX, PHP,
// HTML): an embedded interpreter hands their languages over once, at start,
// as the module's glue does. A wheel that cannot be imported leaves its
// language out (its inputs are passed over) and says so on start.
// Invariants:
// - no crash, hang or sanitizer report (deep nesting included);
// - a file gives exactly one FileInfo, its own, with the language's name;
// - invalid UTF-8 or a NUL byte makes the file skipped with its reason and
//   nothing else extracted;
// - every function lies within the file's lines.
//
// Input: a selector byte (the language, modulo the number of languages; the
// quotient picks among the language's file extensions, e.g. .ts or .tsx),
// then the source. -max_len=8192.
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "code_tree/parsers/grammars.h"
#include "code_tree/parsers/registry.h"
#include "common/text.h"
#include "fuzz_check.h"
#include "fuzz_files.h"

namespace {

using namespace ombrix;
using namespace ombrix::code_tree;

struct Language {
  std::unique_ptr<LanguageParser> parser;
  bool loaded = false;
};

// A grammar's language from its wheel, through the interpreter kept for the
// process; the module and its capsule stay referenced, as the language's
// tables live in the wheel's library.
const TSLanguage* language_from_wheel(const char* wheel, const char* function) {
  PyObject* module = PyImport_ImportModule(wheel);
  PyObject* capsule = module ? PyObject_CallMethod(module, function, nullptr) : nullptr;
  void* p = capsule ? PyCapsule_GetPointer(capsule, "tree_sitter.Language") : nullptr;
  if (!p) PyErr_Print();
  return static_cast<const TSLanguage*>(p);
}

void register_wheel_grammars() {
  struct Wheel {
    Grammar grammar;
    const char* module;
    const char* function;
  };
  static constexpr Wheel kWheels[] = {
      {Grammar::TypeScript, "tree_sitter_typescript", "language_typescript"},
      {Grammar::Tsx, "tree_sitter_typescript", "language_tsx"},
      {Grammar::Php, "tree_sitter_php", "language_php"},
      {Grammar::Html, "tree_sitter_html", "language"},
  };
  Py_InitializeEx(0);
  for (const Wheel& w : kWheels) {
    const std::string name(grammar_name(w.grammar));
    const TSLanguage* l = language_from_wheel(w.module, w.function);
    if (!l) {
      std::fprintf(stderr, "code_parse_fuzz: %s left out: %s not importable\n", name.c_str(), w.module);
      continue;
    }
    if (auto done = register_grammar(w.grammar, l); !done)
      std::fprintf(stderr, "code_parse_fuzz: %s left out: %s\n", name.c_str(), done.error().c_str());
  }
}

std::vector<Language>& languages() {
  static auto* all = [] {
    auto* v = new std::vector<Language>();
    for (std::string_view name : language_names()) {
      Language l{make_language_parser(name)};
      l.loaded = l.parser && l.parser->load_grammars();
      v->push_back(std::move(l));
    }
    return v;
  }();
  return *all;
}

}  // namespace

// The interpreter is kept until the process ends and never finalised (the
// wheels' languages must outlive every input), so what it allocated is still
// held at exit: not this target's leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  register_wheel_grammars();
  (void)languages();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto& all = languages();
  const Language& lang = all[data[0] % all.size()];
  if (!lang.loaded) return 0;
  const auto extensions = lang.parser->extensions();
  const std::string_view extension = extensions[(data[0] / all.size()) % extensions.size()];
  const std::string_view source = fuzz::as_text(data + 1, size - 1);
  const std::string name = "src/main." + std::string(extension);
  const fs::Path root = fuzz::scratch_dir();
  static const bool made = [&] {
    std::error_code ec;
    return std::filesystem::create_directories(root / "src", ec) || !ec;
  }();
  (void)made;
  const fs::Path path = fuzz::input_file(name, source);
  ParseResult r = lang.parser->parse_file(path.string(), root.string());
  OMBRIX_FUZZ_CHECK(r.files.size() == 1, "%zu file records for one file", r.files.size());
  const FileInfo& f = r.files[0];
  OMBRIX_FUZZ_CHECK(f.path == name, "the file record of %s names %s", name.c_str(), f.path.c_str());
  const bool readable = is_valid_utf8(source) && source.find('\0') == std::string_view::npos;
  if (!readable) {
    OMBRIX_FUZZ_CHECK(f.skip_reason.has_value(), "an unreadable source was not skipped");
    OMBRIX_FUZZ_CHECK(r.functions.empty() && r.types.empty(), "records from a skipped file");
    return 0;
  }
  const uint32_t lines = static_cast<uint32_t>(std::count(source.begin(), source.end(), '\n')) + 1;
  for (const auto& fn : r.functions) {
    OMBRIX_FUZZ_CHECK(fn.line_number >= 1 && fn.line_number <= lines, "a function at line %u of %u",
                      fn.line_number, lines);
    if (fn.end_line) OMBRIX_FUZZ_CHECK(*fn.end_line >= fn.line_number, "a function ends before it starts");
  }
  return 0;
}
