// The PHP parser: its name, extensions, builtin names and grammar. The
// language body that walks the syntax tree comes with the PHP issue; until
// then a file yields only the frame's skip records.
#pragma once

#include "code_tree/parsers/mod.h"

namespace ombrix::code_tree {

class PhpParser final : public LanguageParser {
 public:
  std::string_view language_name() const override { return "php"; }
  std::span<const std::string_view> extensions() const override;
  std::span<const std::string_view> builtin_names() const override;
  std::span<const Grammar> grammars() const override;
};

}  // namespace ombrix::code_tree
