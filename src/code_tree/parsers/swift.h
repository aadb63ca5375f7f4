// The Swift parser: classes, structs, actors and extensions as type records
// (an extension also gets an "inherent" record under its bare name; the
// builder moves its members onto the type it extends), enums as enum
// records with their cases, protocols with their requirements, functions,
// initialisers (methods named `init`) and methods with their calls, the
// relations of inheritance clauses, and imports. A file's module is its
// SwiftPM target (swift_package.h). Nested types are walked on an explicit
// stack.
#pragma once

#include "code_tree/parsers/language_parser.h"

namespace ombrix::code_tree {

class SwiftParser final : public LanguageParser {
 public:
  std::string_view language_name() const override { return "swift"; }
  std::span<const std::string_view> extensions() const override;
  std::span<const std::string_view> builtin_names() const override;
  std::span<const Grammar> grammars() const override;

 protected:
  ParseResult parse_source(const SourceFile& file) const override;
};

}  // namespace ombrix::code_tree
