// The Dart parser: its name, extensions, builtin names and grammar. The
// language body that walks the syntax tree comes with the Dart issue; until
// then a file yields only the frame's skip records.
#pragma once

#include "code_tree/parsers/mod.h"

namespace ombrix::code_tree {

class DartParser final : public LanguageParser {
 public:
  std::string_view language_name() const override { return "dart"; }
  std::span<const std::string_view> extensions() const override;
  std::span<const std::string_view> builtin_names() const override;
  std::span<const Grammar> grammars() const override;
};

}  // namespace ombrix::code_tree
