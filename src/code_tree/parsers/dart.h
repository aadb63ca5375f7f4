// The Dart parser: classes, mixins, extensions, extension types and enums
// with their relations and members; functions, accessors, operators and
// constructors with their calls and complexity; fields, top-level constants
// and type aliases; the part-of module, package imports and the Flutter
// widget marks. Where the grammar puts what the parser reads: the table of
// tests/test_code_tree_grammar_readings.py.
#pragma once

#include "code_tree/parsers/language_parser.h"

namespace ombrix::code_tree {

class DartParser final : public LanguageParser {
 public:
  std::string_view language_name() const override { return "dart"; }
  std::span<const std::string_view> extensions() const override;
  std::span<const std::string_view> builtin_names() const override;
  std::span<const Grammar> grammars() const override;

 protected:
  ParseResult parse_source(const SourceFile& file) const override;
};

}  // namespace ombrix::code_tree
