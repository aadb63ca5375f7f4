// The code-graph loader: a new graph from the merged, deduplicated parse of
// one source tree and its manifest, filled in fourteen phases in a fixed
// order, each table with one bulk load. With OMBRIX_CODE_TREE_VERBOSE set
// (any value) every phase ends with a "[timing]" line on standard error.
#pragma once

#include "code_tree/builder/call_edges.h"
#include "code_tree/builder/parse_result.h"
#include "code_tree/parsers/grammars.h"
#include "code_tree/manifest/project_manifest.h"

namespace ombrix {
class DirGraph;
}  // namespace ombrix

namespace ombrix::code_tree {

// The first failing load ends the call with its error text; the graph built
// so far is dropped.
// `go_module_path` is the module path go.mod declares (empty without one):
// Go imports below it reach the project's own packages. `crate_reach`, for
// a Rust workspace of several crates, limits each crate's calls to the
// crates it depends on.
TextResult<DirGraph> load_code_graph(const ParseResult& parsed, const ProjectManifest* manifest,
                                     std::string_view go_module_path = {},
                                     const CrateReachMap* crate_reach = nullptr);

// The names every language's parser leaves unresolved, one set for all
// languages (a name listed for one counts in the code of every one); views
// of the parsers' static lists.
BuiltinNames builtin_name_set();
// Each language's builtin names apart, for the calls of that language's files.
BuiltinsByLanguage builtin_names_by_language();

// The id of a Dependency node: the name, or "name::group".
std::string dependency_id(const Dependency& d);

}  // namespace ombrix::code_tree
