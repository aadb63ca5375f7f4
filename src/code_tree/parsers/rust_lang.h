// The Rust parser: functions and methods (with their Python-binding, C-export
// and test marks), structs and their fields, enums with variant details,
// traits and their method groups, impl blocks, constants, statics, type
// aliases, out-of-line modules, `use` paths and comment annotations.
#pragma once

#include <string>
#include <string_view>

#include "code_tree/parsers/language_parser.h"

namespace ombrix::code_tree {

// The module path of a Rust file at `path` ('/'-separated) below the folder
// of its crate's root file: `crate_module` ("crate", or a crate's name),
// then "::" and each component, without ".rs" and without a last "mod" or
// "lib" (a/b/mod.rs and a/b.rs are both `<crate>::a::b`).
std::string rust_module_path(std::string_view crate_module, std::string_view path);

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
