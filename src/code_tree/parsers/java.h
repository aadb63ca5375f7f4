// The Java parser: classes, interfaces and enums with their relation records,
// methods and constructors with their calls, fields and static-final
// constants. Qualified names keep the whole chain of enclosing types
// (p.A.B.C), so that two nested types of one name never collide; relation
// records keep the simple names as written. Where the grammar puts what the
// parser reads: the table of tests/test_code_tree_grammar_readings.py.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tree_sitter/api.h>

#include "code_tree/parsers/language_parser.h"

namespace ombrix::code_tree {

class JavaParser final : public LanguageParser {
 public:
  std::string_view language_name() const override { return "java"; }
  std::span<const std::string_view> extensions() const override;
  std::span<const std::string_view> builtin_names() const override;
  std::span<const Grammar> grammars() const override;

 protected:
  ParseResult parse_source(const SourceFile& file) const override;
};

// The text of the node's first direct child of kind "identifier" (the Java
// and C# declaration name reader).
std::optional<std::string> identifier_child_text(TSNode node, std::string_view source);

// One variable of a field declaration (Java, C#): a ConstantInfo of kind
// "constant" when `constant`, else a FieldInfo owned by `owner`.
struct MemberVariable {
  std::string name;
  const std::string& owner;
  const std::string& visibility;
  const std::string& file_path;
  const std::optional<std::string>& type;
  std::optional<std::string> value;  // the initialiser's preview
  uint32_t line = 0;
};
void append_member_variable(ParseResult& out, bool constant, MemberVariable v);

// The module of a C# file without a namespace: its directory
// components joined with '.', or the file stem when it lies at the top.
std::string dotted_directory_module(std::string_view file_path);

}  // namespace ombrix::code_tree
