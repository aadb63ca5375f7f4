// The crates of a Cargo project and the folders their modules live in, as
// `use` paths name them. In a workspace of several crates each crate's
// modules are named after the crate (`serde_core::de::Visitor`), so that two
// crates' `crate::de` stay apart and `use serde_core::de` reaches the other
// crate's module; a project of one crate names its modules `crate::...`.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ombrix::code_tree {

struct CargoModuleRoot {
  // A folder whose files are modules of one crate below `module`: a crate's
  // `src`, the folder of a `[lib]` or `[[bin]]` root file, or the root
  // package's `tests` (whose files are test crates, named under
  // `<crate>::tests` beside the crate they test).
  std::filesystem::path dir;
  // "crate" in a project of one crate, else the crate's name as `use`
  // writes it (`[lib] name`, else `[package] name` with '-' read as '_'),
  // with "::tests" for a tests folder.
  std::string module;
  // The library's root file when `[lib] path` puts it in this folder: it is
  // the crate's root module `module` whatever its file name. (A binary's
  // root file, like `src/main.rs`, is named after its file.)
  std::filesystem::path lib_file;
};

// The crates one crate's code may reach: itself and the workspace members
// it depends on, by crate module. Its tests (integration tests, test code)
// reach the development dependencies too.
struct CargoCrateReach {
  std::vector<std::string> code;
  std::vector<std::string> tests;
};

struct CargoLayout {
  // The root package's module roots (when the file has a `[package]`
  // table), then each workspace member's, in member order. A root file
  // whose path leads outside the project root gives none.
  std::vector<CargoModuleRoot> roots;
  // Crate module -> its reach, in a workspace of several crates; empty in a
  // project of one crate.
  std::map<std::string, CargoCrateReach> reach;
};

// The layout of the Cargo.toml in `project_root`; empty without a readable
// one.
CargoLayout read_cargo_layout(const std::filesystem::path& project_root);

}  // namespace ombrix::code_tree
