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
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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
// The named children only, in order.
std::vector<TSNode> named_children(TSNode node);
// The first child of a kind; a null node when there is none.
TSNode first_child_of_kind(TSNode node, std::string_view kind);
// The child in a grammar field; a null node when there is none.
TSNode field_child(TSNode node, std::string_view field);

// The `item_kind` children of every `list_kind` child (a body's members, an
// enum's enumerators), in order.
std::vector<TSNode> list_items(TSNode node, std::string_view list_kind, std::string_view item_kind);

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

// --- records ---------------------------------------------------------------

// A type's relation to a base or interface ("extends", "implements").
ImplInfo relation_record(std::string type_name, std::string kind, std::string target, std::string local_name = {});
// The "inherent" record of a type's methods.
ImplInfo inherent_record(std::string type_name, std::vector<FunctionInfo> methods);

// A type whose body is being walked: its qualified name and the methods its
// "inherent" record will hold.
struct TypeFrame {
  std::string qualified;
  std::vector<FunctionInfo> methods;
};
// A type body opened by `handle`: the type's qualified name and the members
// to visit.
struct OpenedBody {
  std::string qualified;
  std::vector<TSNode> members;
};

// Walks declarations and the members of type bodies, types nested in types
// to any depth, with a stack instead of recursion, in the order a recursive
// walk takes. `handle(node, owner)` handles one declaration (`owner` is the
// frame of the body it stands in, or null at the top) and returns the body
// it opens, if any; after a body's last member its frame's methods, when
// there are any, become an "inherent" record.
template <class Handle>
void walk_type_bodies(TSNode top, ParseResult& out, Handle&& handle) {
  constexpr size_t kTop = static_cast<size_t>(-1);
  struct Item {
    TSNode node;
    size_t owner;
    bool close;
  };
  std::deque<TypeFrame> frames;  // push_back keeps references valid
  std::vector<Item> stack{{top, kTop, false}};
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (item.close) {
      TypeFrame& f = frames[item.owner];
      if (!f.methods.empty()) out.impls.push_back(inherent_record(f.qualified, std::move(f.methods)));
      continue;
    }
    std::optional<OpenedBody> body = handle(item.node, item.owner == kTop ? nullptr : &frames[item.owner]);
    if (!body) continue;
    frames.push_back(TypeFrame{std::move(body->qualified), {}});
    const size_t index = frames.size() - 1;
    stack.push_back({TSNode{}, index, true});
    for (auto it = body->members.rbegin(); it != body->members.rend(); ++it) stack.push_back({*it, index, false});
  }
}

// --- texts -----------------------------------------------------------------

// White space (Unicode White_Space) removed at both ends.
std::string_view trim_space(std::string_view s);
// Whether a character is white space (Unicode White_Space).
bool is_space_char(char32_t c);
// The words of a text (split at white space) joined with single blanks.
std::string join_words(std::string_view s);
// The texts of a node's children, named and anonymous, up to the first of
// `stop_kind`, joined with single blanks (a declaration's signature).
std::string texts_before_kind(TSNode node, std::string_view source, std::string_view stop_kind);
// A callee text that names a call: not empty, without a blank or '('.
inline bool is_plain_callee(std::string_view t) {
  return !t.empty() && t.find(' ') == std::string_view::npos && t.find('(') == std::string_view::npos;
}
// The slug of the first `max_chars` characters: ASCII letters (lower-cased),
// digits and '_' kept, every run of other characters one '-', none at
// either end.
std::string slugify(std::string_view text, size_t max_chars);
// The first `n` characters of a value text (the preview cut of records).
inline constexpr size_t kPreviewChars = 100;
// The body of a "/**" documentation comment (already trimmed, starting with
// "/**"): delimiters dropped, each line trimmed and stripped of a leading
// "* " or "*", the whole trimmed; absent when nothing is left.
std::optional<std::string> block_doc_text(std::string_view comment);

// The run of line comments right before `node` that start with `marker`
// ("//", "///"), each without the marker and one following blank, in source
// order; siblings of kind `skip_kind` (attribute lists) are stepped over.
// Walks named siblings only when `named_only`. Absent when there is none.
std::optional<std::string> line_doc_comment(TSNode node, std::string_view src, std::string_view marker,
                                            bool named_only, std::string_view skip_kind = {});


// --- files and names -------------------------------------------------------

// A test file by its name's suffix, or by a path piece "test", "tests",
// "spec", "specs" or "__tests__".
bool is_test_file(std::string_view path, std::string_view file_name, std::span<const std::string_view> suffixes);
// root name + separator + file stem (whichever of the two exists).
std::string module_name_from_path(std::string_view path, std::string_view root, char separator);
// scope (or module when the scope is empty) + "." + name.
std::string qualify_name(std::string_view module, std::string_view scope, std::string_view name);
// prefix + "." + name, whatever the prefix (an empty one included).
std::string dot_join(std::string_view prefix, std::string_view name);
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

// What a language body's walk over one file's top-level nodes carries: the
// text, the file's module and relative path, its FileInfo under
// construction and the result the records go to.
struct SourceWalk {
  std::string_view src;
  const std::string& module;
  std::string_view file_path;
  FileInfo& file;
  ParseResult& out;
};

// Moves `methods` into `out` as the inherent block of `type_name`, when
// there is at least one.
void push_inherent_block(std::string type_name, std::vector<FunctionInfo> methods, ParseResult& out);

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

  static constexpr uint8_t kBranch = 1, kNested = 2;
  // The two answers for every symbol of a grammar's language (aliases
  // included), indexed by symbol: one table per thread, language and kind
  // set, built on first use, so that a walk asks no set for each node. The
  // error symbols lie past its end and are neither.
  std::span<const uint8_t> symbol_flags(const TSLanguage* language) const;

 private:
  struct Sets;
  Sets* sets_;
};

// The kind text (node_kind) of every symbol of a grammar's language as
// ts_node_symbol numbers them, indexed by symbol: one table per thread and
// language, built on first use, so that a walk neither looks a name up nor
// measures it for each node. The error symbols lie past its end; a symbol
// without a name has an empty view with a null data pointer.
std::span<const std::string_view> symbol_kinds(const TSLanguage* language);

enum class ComplexityLanguage : uint8_t { TypeScript, Go, Cpp, Dart, Java, CSharp, Python, Rust };
const ComplexityKinds& complexity_kinds(ComplexityLanguage language);

struct Complexity {
  uint32_t branch_count = 0;
  uint32_t max_nesting = 0;
};
// Branches under `node` and their deepest nesting; nested functions skipped.
Complexity complexity_metrics(TSNode node, const ComplexityKinds& kinds);

// The same walk, handing every node it enters (`node` first, pre-order, the
// nodes of nested functions left out) to `visit(node, kind)`, or to
// `visit(node, kind, level)` with its level below `node` (0 for `node`): one
// pass for the metrics and whatever else a language gathers from the same
// nodes, such as calls.
template <class Visit>
Complexity complexity_walk(TSNode node, const ComplexityKinds& kinds, Visit&& visit) {
  Complexity out;
  const std::span<const uint8_t> flags = kinds.symbol_flags(ts_tree_language(node.tree));
  const std::span<const std::string_view> names = symbol_kinds(ts_tree_language(node.tree));
  // depth[level]: the nesting depth the nodes of that cursor level start at.
  std::vector<uint32_t> depth{0};
  walk_preorder(node, [&](TSNode n, uint32_t level) {
    const TSSymbol sym = ts_node_symbol(n);
    const uint8_t f = sym < flags.size() ? flags[sym] : 0;
    if (level > 0 && (f & ComplexityKinds::kNested)) return false;
    const std::string_view kind = sym < names.size() && names[sym].data() != nullptr ? names[sym] : node_kind(n);
    if constexpr (std::is_invocable_v<Visit&, TSNode, std::string_view, uint32_t>) {
      visit(n, kind, level);
    } else {
      visit(n, kind);
    }
    uint32_t d = depth[level];
    if (f & ComplexityKinds::kBranch) {
      ++out.branch_count;
      ++d;
      if (d > out.max_nesting) out.max_nesting = d;
    }
    if (depth.size() < level + 2) depth.resize(level + 2);
    depth[level + 1] = d;
    return true;
  });
  return out;
}

}  // namespace ombrix::code_tree
