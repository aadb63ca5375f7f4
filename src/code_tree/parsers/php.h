// The PHP parser: the file's namespace, `use` imports, classes, traits and
// interfaces with their relations, functions and methods with attribute
// decorators and calls, and constants. Qualified names use the backslash
// ("::" before class constants); top-level functions keep their bare name.
#pragma once

#include "code_tree/parsers/language_parser.h"

namespace ombrix::code_tree {

class PhpParser final : public LanguageParser {
 public:
  std::string_view language_name() const override { return "php"; }
  std::span<const std::string_view> extensions() const override;
  std::span<const std::string_view> builtin_names() const override;
  std::span<const Grammar> grammars() const override;

 protected:
  ParseResult parse_source(const SourceFile& file) const override;
};

}  // namespace ombrix::code_tree
