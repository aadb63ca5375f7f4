// The C and C++ parser: one type for both, with a flag for C++ mode. The
// language body comes with the C/C++ issue; until then a file yields only the
// frame's skip records.
#pragma once

#include "code_tree/parsers/mod.h"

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

 private:
  bool is_cpp_;
};

}  // namespace ombrix::code_tree
