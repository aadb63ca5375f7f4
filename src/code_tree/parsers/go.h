// The Go parser: the package module, functions and methods with their
// receivers, structs with their fields (embedded types included), interfaces
// with their method elements, other named types, consts and package-level
// vars, import paths, calls, doc comments, complexity and comment
// annotations.
#pragma once

#include "code_tree/parsers/language_parser.h"

namespace ombrix::code_tree {

class GoParser final : public LanguageParser {
 public:
  std::string_view language_name() const override { return "go"; }
  std::span<const std::string_view> extensions() const override;
  std::span<const std::string_view> builtin_names() const override;
  std::span<const Grammar> grammars() const override;

 protected:
  ParseResult parse_source(const SourceFile& file) const override;
};

}  // namespace ombrix::code_tree
