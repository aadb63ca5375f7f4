#include "code_tree/parsers/typescript.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kTypeScriptExtensions[] = {"ts", "tsx"};
constexpr std::string_view kJavaScriptExtensions[] = {"js", "jsx", "mjs"};
constexpr Grammar kTypeScriptGrammars[] = {Grammar::TypeScript, Grammar::Tsx};
constexpr Grammar kJavaScriptGrammars[] = {Grammar::JavaScript};

// One list for both languages.
constexpr std::string_view kBuiltinNames[] = {
    "push", "pop", "shift", "unshift", "map", "filter", "reduce", "forEach", "find", "findIndex",
    "some", "every", "includes", "indexOf", "slice", "splice", "concat", "join", "flat", "flatMap",
    "sort", "reverse", "keys", "values", "entries", "assign", "freeze", "hasOwnProperty",
    "toString", "valueOf", "trim", "split", "replace", "match", "test", "search", "startsWith",
    "endsWith", "substring", "toLowerCase", "toUpperCase", "then", "catch", "finally", "resolve",
    "reject", "log", "warn", "error", "info", "debug", "addEventListener", "removeEventListener",
    "querySelector", "getElementById", "createElement",
};

}  // namespace

TypeScriptParser TypeScriptParser::typescript() { return {"typescript", kTypeScriptExtensions}; }
TypeScriptParser TypeScriptParser::javascript() { return {"javascript", kJavaScriptExtensions}; }

std::span<const std::string_view> TypeScriptParser::builtin_names() const { return kBuiltinNames; }

std::span<const Grammar> TypeScriptParser::grammars() const {
  if (language_name_ == "javascript") return kJavaScriptGrammars;
  return kTypeScriptGrammars;
}

Grammar TypeScriptParser::grammar_for_file(std::string_view file_path) const {
  if (language_name_ == "javascript") return Grammar::JavaScript;
  return file_path.ends_with(".tsx") ? Grammar::Tsx : Grammar::TypeScript;
}

}  // namespace ombrix::code_tree
