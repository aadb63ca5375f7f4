// The small, language-neutral rules every language parser shares: node texts,
// test files, module names, qualified names, constant names, the generated and
// minified skip check, comment annotations, procedure names and complexity.
//
// Everything here is a pure function of its arguments and reentrant; the only
// shared state is the set of compiled patterns, built once per process on
// first use and read without locks afterwards. A pattern that does not
// compile never stops the process: `check_shared_patterns` names it (the
// parse frame reports it before any file is parsed), and until then a broken
// pattern simply matches nothing.
//
// Tree walks here use explicit stacks (a cursor), never recursion, so a
// deeply nested tree cannot exhaust a pool thread's stack.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "code_tree/builder/parse_result.h"
#include "code_tree/parsers/grammars.h"

namespace re2 {
class RE2;
}

namespace ombrix::code_tree {

// --- nodes -----------------------------------------------------------------

inline std::string_view node_kind(TSNode n) { return ts_node_type(n); }
// The source slice of a node (a view, no copy); empty when it is not UTF-8.
std::string_view node_text(TSNode node, std::string_view source);
inline uint32_t start_line(TSNode n) { return ts_node_start_point(n).row + 1; }
inline uint32_t end_line(TSNode n) { return ts_node_end_point(n).row + 1; }
// All children, named and anonymous, in order (one cursor pass, not the
// quadratic index walk).
std::vector<TSNode> node_children(TSNode node);
void node_children(TSNode node, std::vector<TSNode>& out);
// The first child of a kind; a null node when there is none.
TSNode first_child_of_kind(TSNode node, std::string_view kind);
// The child in a grammar field; a null node when there is none.
TSNode field_child(TSNode node, std::string_view field);

// The trimmed text of the first child of `kind`, with one enclosing pair of
// [] or <> removed; absent when there is no such child or nothing is left.
std::optional<std::string> child_text_of_kind(TSNode node, std::string_view source, std::string_view kind);

// Pre-order walk (a node before its children, children first to last) over
// the subtree of `root`, with a cursor instead of recursion. `enter(node,
// level)` (level 0 for `root`) returns whether to descend into the node.
template <class Enter>
void walk_preorder(TSNode root, Enter&& enter) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  uint32_t level = 0;
  for (;;) {
    TSNode n = ts_tree_cursor_current_node(&cursor);
    if (enter(n, level) && ts_tree_cursor_goto_first_child(&cursor)) {
      ++level;
      continue;
    }
    bool moved = false;
    while (level > 0 && !(moved = ts_tree_cursor_goto_next_sibling(&cursor))) {
      ts_tree_cursor_goto_parent(&cursor);
      --level;
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
}

// --- texts -----------------------------------------------------------------

// White space (Unicode White_Space) removed at both ends.
std::string_view trim_space(std::string_view s);
// The first `n` characters of a value text (the preview cut of records).
inline constexpr size_t kPreviewChars = 100;

// --- files and names -------------------------------------------------------

// A test file by its name's suffix, or by a path piece "test", "tests",
// "spec", "specs" or "__tests__".
bool is_test_file(std::string_view path, std::string_view file_name, std::span<const std::string_view> suffixes);
// root name + separator + file stem (whichever of the two exists).
std::string module_name_from_path(std::string_view path, std::string_view root, char separator);
// scope (or module when the scope is empty) + "." + name.
std::string qualify_name(std::string_view module, std::string_view scope, std::string_view name);
// Two or more of A-Z, 0-9 and "_", the first a letter or "_".
bool is_constant_name(std::string_view name);
// "generated", "minified" or nothing.
std::optional<std::string_view> skip_reason_for_source(std::string_view source);
// Lines as every language counts them: '\n' characters, plus one for an
// unterminated last line.
uint32_t count_lines(std::string_view text);
// The last plain path component (not "/", "." or ".."); empty when none.
std::string_view last_plain_component(std::string_view path);
// The path's plain components ("." and empty ones left out; ".." kept).
std::vector<std::string_view> plain_components(std::string_view path);
// A file name without its last extension (".env" keeps its name).
std::string_view file_stem(std::string_view file_name);

// --- patterns --------------------------------------------------------------

// The compiled patterns, built once per process.
struct SharedPatterns {
  const re2::RE2& generated;   // GENERATED_RE
  const re2::RE2& constant;    // CONSTANT_RE
  const re2::RE2& py_name;     // PY_NAME_RE
  const re2::RE2& annotation;  // ANNOTATION_RE
  const re2::RE2& procedure;   // PROCEDURE_RE
};
const SharedPatterns& shared_patterns();
// The pattern texts, by name, for the check and its tests.
struct PatternText {
  std::string_view name;
  std::string_view text;
  std::string_view message;  // what a pattern that does not compile reports
};
std::span<const PatternText> shared_pattern_texts();
// Fails with the pattern's message when one of them did not compile.
TextResult<void> check_shared_patterns();

// `CONSTANT_RE` (no leading "_", unlike is_constant_name).
bool matches_constant_re(std::string_view name);
// The first capture of `PY_NAME_RE` in `text`.
std::optional<std::string> py_name_in(std::string_view text);

// --- annotations and procedures -------------------------------------------

// TODO-style markers in the comments of a tree; absent when there are none.
std::optional<std::vector<Annotation>> extract_annotations(TSNode root, std::string_view source,
                                                           std::span<const std::string_view, 3> comment_kinds);
// The kinds the parsers of most languages pass.
inline constexpr std::string_view kCommentKinds[3] = {"line_comment", "block_comment", "comment"};
// The "@procedure name" lines of a documentation text.
std::vector<std::string> extract_procedure_names(const std::optional<std::string>& text);

// --- complexity ------------------------------------------------------------

// A language's two kind tables, as sets built once.
class ComplexityKinds {
 public:
  ComplexityKinds(std::span<const std::string_view> branch_kinds, std::span<const std::string_view> nested_kinds);
  ~ComplexityKinds();
  ComplexityKinds(const ComplexityKinds&) = delete;
  ComplexityKinds& operator=(const ComplexityKinds&) = delete;
  bool is_branch(std::string_view kind) const;
  bool is_nested_function(std::string_view kind) const;

 private:
  struct Sets;
  Sets* sets_;
};

enum class ComplexityLanguage : uint8_t { TypeScript, Go, Cpp, Dart, Java, CSharp, Python, Rust };
const ComplexityKinds& complexity_kinds(ComplexityLanguage language);

struct Complexity {
  uint32_t branch_count = 0;
  uint32_t max_nesting = 0;
};
// Branches under `node` and their deepest nesting; nested functions skipped.
Complexity complexity_metrics(TSNode node, const ComplexityKinds& kinds);

}  // namespace ombrix::code_tree
