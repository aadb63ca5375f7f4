// The tree-sitter grammars of the code tree and each thread's parsers.
//
// Eleven grammars are compiled into the module; typescript, tsx, php and html
// come from the pinned grammar wheels, whose languages the glue reads once
// per process (with the interpreter lock held, before work reaches the
// parser pool) and hands over with `register_grammar`. Every language's ABI
// version must lie in 13..15, the range the runtime accepts.
//
// Each thread owns at most one parser per grammar (the `*_TS_PARSER` slots),
// created on its first use there and deleted when the thread ends; a slot
// serves one parse at a time. Nothing here is shared between threads except
// the read-only language descriptions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tree_sitter/api.h>

#include "common/result.h"

namespace ombrix::code_tree {

// Code-tree errors travel as texts (RuntimeError at the boundary).
template <class T>
using TextResult = Expected<T, std::string>;

enum class Grammar : uint8_t {
  Python, Rust, TypeScript, Tsx, JavaScript, Go, C, Cpp, CSharp, Java, Php, Dart, Swift, Css, Html,
};
inline constexpr int kGrammarCount = 15;

// The grammar's name as the code tree writes it: "python", ..., "tsx",
// "csharp".
std::string_view grammar_name(Grammar g);
// The distribution that carries it, as in "loading tree-sitter-<x> grammar".
std::string_view grammar_package(Grammar g);
// True for the grammars read from a wheel at run time.
bool grammar_from_wheel(Grammar g);
// The grammar of a name or a file extension ("tsx", "ts", "py", "csharp").
std::optional<Grammar> grammar_for(std::string_view name_or_extension);

// Hands over a wheel grammar's language; checks its ABI version. The error
// text reads "loading tree-sitter-<language> grammar: ...".
TextResult<void> register_grammar(Grammar g, const TSLanguage* language);
// The grammar's checked language, or the load error (a wheel grammar not yet
// registered, an ABI outside 13..15).
TextResult<const TSLanguage*> grammar_language(Grammar g);
// The ABI version of a loaded grammar (0 when it is not loaded).
uint32_t grammar_abi_version(Grammar g);

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using TsTree = std::unique_ptr<TSTree, TreeDeleter>;

// One thread's parser for one grammar.
class TsParserSlot {
 public:
  explicit TsParserSlot(Grammar g) : grammar_(g) {}
  ~TsParserSlot();
  TsParserSlot(const TsParserSlot&) = delete;
  TsParserSlot& operator=(const TsParserSlot&) = delete;

  // Parses the whole text with this thread's parser (created on first use).
  // A parse that yields no tree gives an empty TsTree. Fails when the grammar
  // cannot be loaded, or when the slot is already in use on this thread.
  // With `range`, only that part of the text is read; nodes keep their
  // positions in the whole text.
  TextResult<TsTree> parse(std::string_view text, const TSRange* range = nullptr);
  bool created() const { return parser_ != nullptr; }

 private:
  Grammar grammar_;
  TSParser* parser_ = nullptr;
  bool borrowed_ = false;
};

extern thread_local TsParserSlot PYTHON_TS_PARSER;
extern thread_local TsParserSlot RUST_TS_PARSER;
extern thread_local TsParserSlot TYPESCRIPT_TS_PARSER;
// .tsx files: the tsx language of the typescript grammar (the plain
// typescript language reads JSX as one error).
extern thread_local TsParserSlot TSX_TS_PARSER;
extern thread_local TsParserSlot JAVASCRIPT_TS_PARSER;
extern thread_local TsParserSlot GO_TS_PARSER;
extern thread_local TsParserSlot C_TS_PARSER;
extern thread_local TsParserSlot CPP_TS_PARSER;
extern thread_local TsParserSlot CSHARP_TS_PARSER;
extern thread_local TsParserSlot JAVA_TS_PARSER;
extern thread_local TsParserSlot PHP_TS_PARSER;
extern thread_local TsParserSlot DART_TS_PARSER;
extern thread_local TsParserSlot SWIFT_TS_PARSER;
extern thread_local TsParserSlot CSS_TS_PARSER;
extern thread_local TsParserSlot HTML_TS_PARSER;

// The calling thread's slot of a grammar.
TsParserSlot& ts_parser_slot(Grammar g);

}  // namespace ombrix::code_tree
