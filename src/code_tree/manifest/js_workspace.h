// The member packages of a JavaScript or TypeScript workspace: the folders
// that "pnpm-workspace.yaml" (`packages:`) or the root "package.json"
// (`workspaces`, as a list or as `{ packages: [...] }`) name by glob, each
// with its own "package.json". A member is known by its `name`, its source
// folder and the entry points its manifest declares (`exports`, `module`,
// `main`, `types`), which is what an import of the package reaches.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ombrix::code_tree {

struct JsPackage {
  std::string name;
  // Below the project root, '/'-separated, never empty (the root package
  // itself is no member).
  std::string dir;
  // `dir` + "/src" when that folder exists, else `dir`: the folder whose
  // files are named right after the package.
  std::string source_dir;
  // (subpath, targets): "." or "./v4" (a single "*" stands for any text),
  // and the files it maps to as written, relative to `dir`, most telling
  // first (a condition naming sources or types before one naming bundles).
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
};

// The members, in the order the patterns list them (each folder once);
// empty without a workspace declaration. Folders are not followed through
// symbolic links, `node_modules` and hidden folders are not searched, and
// unreadable or malformed manifests are passed over.
std::vector<JsPackage> read_js_workspace(const std::string& project_root);

}  // namespace ombrix::code_tree
