// The C# parser: classes, structs, records, interfaces and enums with their
// relation records, methods and constructors with their calls, fields,
// properties and constants, namespaces (block and file-scoped) and using
// directives.
//
// Names and types come from the grammar's name, type and returns fields, so
// `public Task RunAsync()` is RunAsync returning Task. Qualified names keep
// the whole chain of enclosing namespaces and types (Outer.Inner.C,
// P.Widget.Color); relation records keep the simple names. Where the grammar
// puts what the parser reads: the table of
// tests/test_code_tree_grammar_readings.py.
#pragma once

#include "code_tree/parsers/language_parser.h"

namespace ombrix::code_tree {

class CSharpParser final : public LanguageParser {
 public:
  std::string_view language_name() const override { return "csharp"; }
  std::span<const std::string_view> extensions() const override;
  std::span<const std::string_view> builtin_names() const override;
  std::span<const Grammar> grammars() const override;

 protected:
  ParseResult parse_source(const SourceFile& file) const override;
};

}  // namespace ombrix::code_tree
