// The Rust parser: functions and methods (with their Python-binding, C-export
// and test marks), structs and their fields, enums with variant details,
// traits and their method groups, impl blocks, constants, statics, type
// aliases, out-of-line modules, `use` paths and comment annotations.
#pragma once

#include "code_tree/parsers/language_parser.h"

namespace ombrix::code_tree {

class RustParser final : public LanguageParser {
 public:
  std::string_view language_name() const override { return "rust"; }
  std::span<const std::string_view> extensions() const override;
  std::span<const std::string_view> builtin_names() const override;
  std::span<const Grammar> grammars() const override;

 protected:
  ParseResult parse_source(const SourceFile& file) const override;
};

}  // namespace ombrix::code_tree
