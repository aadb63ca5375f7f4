// The Python parser: module-level functions, classes (with their methods,
// nested classes and attributes), enums, protocols, constants, type aliases,
// imports, `__all__` exports, package submodules and comment annotations.
#pragma once

#include "code_tree/parsers/language_parser.h"

namespace ombrix::code_tree {

class PythonParser final : public LanguageParser {
 public:
  std::string_view language_name() const override { return "python"; }
  std::span<const std::string_view> extensions() const override;
  std::span<const std::string_view> builtin_names() const override;
  std::span<const Grammar> grammars() const override;

 protected:
  ParseResult parse_source(const SourceFile& file) const override;
};

}  // namespace ombrix::code_tree
