// Rust modules named by the crate they belong to, as Cargo.toml tells.
#pragma once

#include <string_view>
#include <vector>

#include "code_tree/builder/parse_result.h"
#include "code_tree/manifest/cargo_crates.h"

namespace ombrix::code_tree {

// The parser names a Rust file's module from its path below the source
// root it was parsed under, always as `crate::...`. Each Rust file below one
// of `roots` (the deepest one holding it) is renamed to its module under
// that root's crate: `rust_module_path(root.module, path below the folder)`,
// or the crate's module itself for the library's root file, replacing the parser's module at the front of every qualified name of the
// file's records, and its `use crate::...` paths are read as that crate's
// (`crate::util::f` in serde_core is `serde_core::util::f`), so that they
// reach its own modules only. Files below no root keep their names.
// `project_root` is the folder the file paths are relative to.
void name_rust_modules_by_crate(ParseResult& p, const std::vector<CargoModuleRoot>& roots,
                                std::string_view project_root);

// A Rust file whose module was declared test-only (`#[cfg(test)] mod
// fixtures;`), or lies below such a module, is test code: its FileInfo gets
// `is_test`. Run after the modules have their final names.
void mark_rust_test_modules(ParseResult& p);

}  // namespace ombrix::code_tree
