// The Swift module a source file belongs to: the SwiftPM target whose folder
// holds it, as the nearest Package.swift above the file declares its targets
// (read as plain text, never run), so that names are the ones an importer
// writes (`import ArgumentParser`), never the checkout folder or a file stem.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::code_tree {

// A target declaration of a package manifest.
struct SwiftTarget {
  std::string name;
  std::string kind;                 // "target", "executableTarget", "testTarget", "plugin", ...
  std::optional<std::string> path;  // `path:` as written
};

// The target declarations of a Package.swift text, in text order: every
// `.target(`, `.executableTarget(`, `.testTarget(`, `.macro(`, `.plugin(`,
// `.systemLibrary(` or `.binaryTarget(` call with a `name:` string. A
// `.plugin(` call with `targets:` is a product and left out, as are target
// references inside a declaration's arguments (`.target(name:)` among its
// dependencies). Comments and string contents never count as code.
std::vector<SwiftTarget> swift_package_targets(std::string_view manifest);

// The module name SwiftPM gives a target: every character that cannot stand
// in an identifier becomes '_', and a leading digit gets a '_' before it
// (`default-as-flag` is imported as `default_as_flag`).
std::string swift_module_identifier(std::string_view target_name);

// The module of the file at `file_path` (relative to `root`, '/'
// separators): the target of the nearest Package.swift between the file's
// folder and `root` whose folder (`path:`, else the target's name under
// Sources, Tests or Plugins by its kind) holds the file, the innermost such
// folder winning. A file outside every target, or without a manifest, lies
// by convention in the target named by the folder after a `Sources`, `Tests`
// or `Plugins` folder, else in the one of its first folder below the
// package; a file right in the package folder has no module (empty).
std::string swift_module_of(std::string_view root, std::string_view file_path);

}  // namespace ombrix::code_tree
