// The TypeScript and JavaScript parser: one type for both languages, holding
// its language name and extension list. TypeScript files ending in ".tsx" are
// parsed with the tsx language of the typescript grammar (the plain language
// reads a component returning JSX as one error); the language name stays
// "typescript".
//
// A file yields its module path, imports and exports, top-level functions
// (function-valued const and let declarations included), classes with their
// heritage, fields, methods and decorators, interfaces, enums, type aliases,
// module constants and comment annotations.
#pragma once

#include "code_tree/parsers/language_parser.h"

namespace ombrix::code_tree {

class TypeScriptParser final : public LanguageParser {
 public:
  // The two parsers of the registry.
  static TypeScriptParser typescript();
  static TypeScriptParser javascript();

  TypeScriptParser(std::string_view language_name, std::span<const std::string_view> extensions)
      : language_name_(language_name), extensions_(extensions) {}

  std::string_view language_name() const override { return language_name_; }
  std::span<const std::string_view> extensions() const override { return extensions_; }
  std::span<const std::string_view> builtin_names() const override;
  std::span<const Grammar> grammars() const override;
  // The grammar that reads the file at `file_path`.
  Grammar grammar_for_file(std::string_view file_path) const;

 protected:
  ParseResult parse_source(const SourceFile& file) const override;

 private:
  std::string_view language_name_;
  std::span<const std::string_view> extensions_;
};

}  // namespace ombrix::code_tree
