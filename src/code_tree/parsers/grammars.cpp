/*
 * Maps each grammar to its tree-sitter language and runs parses through per-thread parsers. A
 * constant table says whether a grammar is compiled in or handed over at run time; either way its
 * language passes the ABI check before it lands in a shared array of atomic pointers.
 * `TsParserSlot::parse` asks `grammar_language` for that pointer on its first parse only, builds a
 * parser from it and keeps the parser for the thread. Grammars without a compiled entry point must
 * therefore go through `register_grammar` before a first parse can succeed.
 */
#include "code_tree/parsers/grammars.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

extern "C" {
// Entry points of the compiled grammars, declared by hand with C linkage. Each name must match the
// linked symbol exactly, or the module does not link.
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_dart_orchard(void);
const TSLanguage* tree_sitter_swift(void);
const TSLanguage* tree_sitter_css(void);
}

namespace ombrix::code_tree {

namespace {

// `name` is what `grammar_for` matches and `package` is what the error texts print; they differ
// for tsx (package "typescript") and csharp (package "c-sharp").
struct GrammarRow {
  Grammar grammar;
  std::string_view name;
  std::string_view package;
  const TSLanguage* (*compiled)();  // null: read from a wheel
};

// The rows must stand in the order of the `Grammar` enum, because `row` indexes by the enum value
// and does not look at the `grammar` field. A new grammar needs its enumerator, a higher
// `kGrammarCount`, a row at the same position, a thread slot and a case in `ts_parser_slot`.
constexpr std::array<GrammarRow, kGrammarCount> kGrammars{{
    {Grammar::Python, "python", "python", tree_sitter_python},
    {Grammar::Rust, "rust", "rust", tree_sitter_rust},
    {Grammar::TypeScript, "typescript", "typescript", nullptr},
    {Grammar::Tsx, "tsx", "typescript", nullptr},
    {Grammar::JavaScript, "javascript", "javascript", tree_sitter_javascript},
    {Grammar::Go, "go", "go", tree_sitter_go},
    {Grammar::C, "c", "c", tree_sitter_c},
    {Grammar::Cpp, "cpp", "cpp", tree_sitter_cpp},
    {Grammar::CSharp, "csharp", "c-sharp", tree_sitter_c_sharp},
    {Grammar::Java, "java", "java", tree_sitter_java},
    {Grammar::Php, "php", "php", nullptr},
    {Grammar::Dart, "dart", "dart", tree_sitter_dart_orchard},
    {Grammar::Swift, "swift", "swift", tree_sitter_swift},
    {Grammar::Css, "css", "css", tree_sitter_css},
    {Grammar::Html, "html", "html", nullptr},
}};

const GrammarRow& row(Grammar g) { return kGrammars[static_cast<size_t>(g)]; }

// File extensions that name a grammar in `grammar_for` besides its name.
struct ExtensionRow {
  std::string_view extension;
  Grammar grammar;
};
// Only spellings that are not already a grammar name need an entry: "go", "tsx" or "css" match in
// the first loop of `grammar_for`. A plain "h" counts as C, while "hpp", "hh" and "hxx" count as
// C++.
constexpr ExtensionRow kExtensions[] = {
    {"py", Grammar::Python},  {"pyi", Grammar::Python}, {"rs", Grammar::Rust},
    {"ts", Grammar::TypeScript}, {"js", Grammar::JavaScript}, {"jsx", Grammar::JavaScript},
    {"mjs", Grammar::JavaScript}, {"h", Grammar::C},    {"cc", Grammar::Cpp},
    {"cxx", Grammar::Cpp},    {"hpp", Grammar::Cpp},    {"hh", Grammar::Cpp},
    {"hxx", Grammar::Cpp},    {"cs", Grammar::CSharp},  {"htm", Grammar::Html},
};

// Prints the package, not the grammar name, so a failure for tsx reads "loading
// tree-sitter-typescript grammar: ...".
std::string load_error(Grammar g, std::string_view why) {
  std::string msg = "loading tree-sitter-";
  msg += row(g).package;
  msg += " grammar: ";
  msg += why;
  return msg;
}

// The null test must come first, since reading the version needs a language. The bounds come from
// the runtime's header but the message spells them out, so the text has to change along with the
// runtime's range.
TextResult<void> check_abi(Grammar g, const TSLanguage* language) {
  if (language == nullptr) return unexpected(load_error(g, "the grammar gave no language"));
  uint32_t abi = ts_language_abi_version(language);
  if (abi < TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION || abi > TREE_SITTER_LANGUAGE_VERSION) {
    return unexpected(load_error(g, "incompatible language version " + std::to_string(abi) +
                                        ", expected 13 to 15"));
  }
  return {};
}

// Loaded languages; a wheel grammar's entry stays null until registered.
// Written once (compiled grammars on first use, wheel grammars under the
// interpreter lock) and read by every worker afterwards.
std::array<std::atomic<const TSLanguage*>, kGrammarCount> g_languages{};
// Serialises registrations only; readers take no lock and rely on the atomic entries.
std::mutex g_register_mutex;

}  // namespace

std::string_view grammar_name(Grammar g) { return row(g).name; }
std::string_view grammar_package(Grammar g) { return row(g).package; }
bool grammar_from_wheel(Grammar g) { return row(g).compiled == nullptr; }

// The match is exact: case counts and there is no leading dot, so "py" gives Python while ".py"
// and "PY" give nothing.
std::optional<Grammar> grammar_for(std::string_view name_or_extension) {
  for (const GrammarRow& r : kGrammars) {
    if (r.name == name_or_extension) return r.grammar;
  }
  for (const ExtensionRow& e : kExtensions) {
    if (e.extension == name_or_extension) return e.grammar;
  }
  return std::nullopt;
}

// The check runs before the store, so a refused language leaves the earlier entry as it was. A
// second registration replaces the pointer, but parsers already created keep the language they
// were set up with.
TextResult<void> register_grammar(Grammar g, const TSLanguage* language) {
  OB_TRY(check_abi(g, language));
  std::lock_guard lock(g_register_mutex);
  g_languages[static_cast<size_t>(g)].store(language, std::memory_order_release);
  return {};
}

// Acquire here pairs with the release stores, so a thread that sees the pointer also sees what was
// written before it was published. Two threads may both find the entry empty and both load; the
// entry function returns the same static language each time, so the second store changes nothing.
TextResult<const TSLanguage*> grammar_language(Grammar g) {
  auto& slot = g_languages[static_cast<size_t>(g)];
  if (const TSLanguage* l = slot.load(std::memory_order_acquire)) return l;
  const GrammarRow& r = row(g);
  if (r.compiled == nullptr) {
    return unexpected(load_error(g, "its language was not read from the tree-sitter-" +
                                        std::string(r.package) + " package"));
  }
  const TSLanguage* language = r.compiled();
  // A failed check stores nothing, so the next call tries again and reports the same kind of
  // error.
  OB_TRY(check_abi(g, language));
  slot.store(language, std::memory_order_release);
  return language;
}

// Does not trigger a load: a compiled grammar also reports 0 until `grammar_language` has been
// called for it.
uint32_t grammar_abi_version(Grammar g) {
  const TSLanguage* l = g_languages[static_cast<size_t>(g)].load(std::memory_order_acquire);
  return l ? ts_language_abi_version(l) : 0;
}

TsParserSlot::~TsParserSlot() {
  if (parser_) ts_parser_delete(parser_);
}

namespace {

// Hands the grammar parser the whole remainder of the text from the asked
// offset, without copying.
const char* read_text(void* payload, uint32_t byte_index, TSPoint, uint32_t* bytes_read) {
  // The payload is the address of the `text` parameter of `parse`, which outlives the synchronous
  // parse call.
  const auto* text = static_cast<const std::string_view*>(payload);
  // Zero bytes read is how tree-sitter learns that the input has ended.
  if (byte_index >= text->size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(text->size() - byte_index);
  return text->data() + byte_index;
}

}  // namespace

TextResult<TsTree> TsParserSlot::parse(std::string_view text, const TSRange* range) {
  if (borrowed_) {
    return unexpected(std::string("the tree-sitter-") + std::string(row(grammar_).package) +
                      " parser of this thread is already in use");
  }
  // Tree-sitter counts bytes in 32 bits; this check also makes the narrowing cast in `read_text`
  // lossless.
  if (text.size() > UINT32_MAX) return unexpected(std::string("source text exceeds 4 GiB"));
  if (parser_ == nullptr) {
    OB_ASSIGN_OR_RETURN(const TSLanguage* language, grammar_language(grammar_));
    TSParser* p = ts_parser_new();
    if (!ts_parser_set_language(p, language)) {
      // `parser_` is not set yet, so the destructor would not free this one. Leaving `parser_`
      // null also lets the next call start afresh.
      ts_parser_delete(p);
      return unexpected(load_error(grammar_, "the runtime refused the language"));
    }
    parser_ = p;
  }
  // Set only after the fallible setup, so an early error return cannot leave the slot marked as in
  // use.
  borrowed_ = true;
  if (range != nullptr) ts_parser_set_included_ranges(parser_, range, 1);
  TSInput input{&text, read_text, TSInputEncodingUTF8, nullptr};
  // The null old tree asks for a full parse, with nothing reused from the text parsed before.
  TSTree* tree = ts_parser_parse(parser_, nullptr, input);
  // Included ranges stay with the parser; without this reset the next whole-text parse on this
  // thread would read only the old range.
  if (range != nullptr) ts_parser_set_included_ranges(parser_, nullptr, 0);
  borrowed_ = false;
  return TsTree(tree);
}

thread_local TsParserSlot PYTHON_TS_PARSER{Grammar::Python};
thread_local TsParserSlot RUST_TS_PARSER{Grammar::Rust};
thread_local TsParserSlot TYPESCRIPT_TS_PARSER{Grammar::TypeScript};
thread_local TsParserSlot TSX_TS_PARSER{Grammar::Tsx};
thread_local TsParserSlot JAVASCRIPT_TS_PARSER{Grammar::JavaScript};
thread_local TsParserSlot GO_TS_PARSER{Grammar::Go};
thread_local TsParserSlot C_TS_PARSER{Grammar::C};
thread_local TsParserSlot CPP_TS_PARSER{Grammar::Cpp};
thread_local TsParserSlot CSHARP_TS_PARSER{Grammar::CSharp};
thread_local TsParserSlot JAVA_TS_PARSER{Grammar::Java};
thread_local TsParserSlot PHP_TS_PARSER{Grammar::Php};
thread_local TsParserSlot DART_TS_PARSER{Grammar::Dart};
thread_local TsParserSlot SWIFT_TS_PARSER{Grammar::Swift};
thread_local TsParserSlot CSS_TS_PARSER{Grammar::Css};
thread_local TsParserSlot HTML_TS_PARSER{Grammar::Html};

TsParserSlot& ts_parser_slot(Grammar g) {
  switch (g) {
    case Grammar::Python: return PYTHON_TS_PARSER;
    case Grammar::Rust: return RUST_TS_PARSER;
    case Grammar::TypeScript: return TYPESCRIPT_TS_PARSER;
    case Grammar::Tsx: return TSX_TS_PARSER;
    case Grammar::JavaScript: return JAVASCRIPT_TS_PARSER;
    case Grammar::Go: return GO_TS_PARSER;
    case Grammar::C: return C_TS_PARSER;
    case Grammar::Cpp: return CPP_TS_PARSER;
    case Grammar::CSharp: return CSHARP_TS_PARSER;
    case Grammar::Java: return JAVA_TS_PARSER;
    case Grammar::Php: return PHP_TS_PARSER;
    case Grammar::Dart: return DART_TS_PARSER;
    case Grammar::Swift: return SWIFT_TS_PARSER;
    case Grammar::Css: return CSS_TS_PARSER;
    case Grammar::Html: return HTML_TS_PARSER;
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // about an enumerator without a case.
  return PYTHON_TS_PARSER;
}

}  // namespace ombrix::code_tree
