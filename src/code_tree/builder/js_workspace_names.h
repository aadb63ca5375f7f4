// In a JavaScript or TypeScript workspace, a member package's files are
// named after the package, not after the folders that hold it: the module of
// `packages/core/src/v4/classic/schemas.ts` in the package `core` is
// `core/v4/classic/schemas`, the name an importer writes. An import of a
// member (`from "core/v4"`, `from "@scope/pkg"`) is resolved through the
// member's manifest entries to the module of the source file they stand for.
#pragma once

#include <vector>

#include "code_tree/builder/parse_result.h"
#include "code_tree/manifest/js_workspace.h"

namespace ombrix::code_tree {

// Renames the modules of the TypeScript and JavaScript files inside members
// and the qualified names of their records, and replaces every import of a
// member that resolves by the module it reaches (other imports stay as
// written). Nothing changes without members.
void name_js_workspace_packages(ParseResult& parsed, const std::vector<JsPackage>& packages);

}  // namespace ombrix::code_tree
