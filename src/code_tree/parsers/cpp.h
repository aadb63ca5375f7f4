// The C and C++ parser: one type for both, with a flag for C++ mode.
//
// C mode walks the top level (and the bodies of preprocessor conditionals)
// for functions, structs, enums, typedefs, macros and includes, qualifying
// names with '/'. C++ mode walks namespaces, templates, extern blocks and
// classes as well, qualifying with "::". Function names follow the
// declarator chain (pointers, references, parentheses), so `int **make()`
// and `int (*f(int))(int)` are named; an out-of-line definition keeps the
// scope it was written with (ns::Shape::move) without becoming a method
// here: the builder, which sees the class, joins them (cpp_declarations.h).
// In C++ mode the grammar reads the text with its declaration macros
// blanked (cpp_macros.h).
// Where the grammars put what the parser reads: the table of
// tests/test_code_tree_grammar_readings.py.
#pragma once

#include "code_tree/parsers/language_parser.h"

namespace ombrix::code_tree {

class CppParser final : public LanguageParser {
 public:
  explicit CppParser(bool is_cpp) : is_cpp_(is_cpp) {}

  std::string_view language_name() const override { return is_cpp_ ? "cpp" : "c"; }
  std::span<const std::string_view> extensions() const override;
  // In C mode the first 39 names of the C++ list (the C library's).
  std::span<const std::string_view> builtin_names() const override;
  std::span<const Grammar> grammars() const override;
  bool is_cpp() const { return is_cpp_; }

 protected:
  ParseResult parse_source(const SourceFile& file) const override;

 private:
  bool is_cpp_;
};

}  // namespace ombrix::code_tree
