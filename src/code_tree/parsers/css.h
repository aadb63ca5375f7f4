// The CSS parser: rule sets (also inside @media and generic at-rules, at any
// depth) as selector records, custom properties as constants, and the
// targets of @import rules as imports.
#pragma once

#include "code_tree/parsers/language_parser.h"

namespace ombrix::code_tree {

class CssParser final : public LanguageParser {
 public:
  std::string_view language_name() const override { return "css"; }
  std::span<const std::string_view> extensions() const override;
  std::span<const std::string_view> builtin_names() const override;
  std::span<const Grammar> grammars() const override;

 protected:
  ParseResult parse_source(const SourceFile& file) const override;
};

}  // namespace ombrix::code_tree
