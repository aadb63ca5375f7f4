// The TypeScript and JavaScript parser: one type for both languages, holding
// its language name and extension list. TypeScript files ending in ".tsx" are
// parsed with the tsx language of the typescript grammar (the plain language
// reads a component returning JSX as one error); the language name stays
// "typescript". The language body comes with the TypeScript issue; until then
// a file yields only the frame's skip records.
#pragma once

#include "code_tree/parsers/mod.h"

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

 private:
  std::string_view language_name_;
  std::span<const std::string_view> extensions_;
};

}  // namespace ombrix::code_tree
