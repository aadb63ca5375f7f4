#include "code_tree/parsers/shared.h"

#include <algorithm>
#include <array>
#include <memory>

#include <absl/container/flat_hash_set.h>
#include <re2/re2.h>

#include "code_tree/parsers/comment_markers.h"
#include "common/text.h"
#include "graph/languages/cypher/executor/scalar_functions.h"

namespace ombrix::code_tree {

// --- nodes -----------------------------------------------------------------

std::string_view node_text(TSNode node, std::string_view source) {
  const uint32_t b = ts_node_start_byte(node);
  const uint32_t e = ts_node_end_byte(node);
  if (b >= e || e > source.size()) return {};
  std::string_view s = source.substr(b, e - b);
  return is_valid_utf8(s) ? s : std::string_view();
}

void node_children(TSNode node, std::vector<TSNode>& out) {
  out.clear();
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      out.push_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
}

std::vector<TSNode> node_children(TSNode node) {
  std::vector<TSNode> out;
  node_children(node, out);
  return out;
}

std::vector<TSNode> named_children(TSNode node) {
  std::vector<TSNode> out;
  uint32_t n = ts_node_named_child_count(node);
  out.reserve(n);
  for (TSNode c : node_children(node)) {
    if (ts_node_is_named(c)) out.push_back(c);
  }
  return out;
}

TSNode first_child_of_kind(TSNode node, std::string_view kind) {
  TSNode found{};
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode c = ts_tree_cursor_current_node(&cursor);
      if (node_kind(c) == kind) {
        found = c;
        break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

TSNode field_child(TSNode node, std::string_view field) {
  return ts_node_child_by_field_name(node, field.data(), static_cast<uint32_t>(field.size()));
}

std::vector<TSNode> list_items(TSNode node, std::string_view list_kind, std::string_view item_kind) {
  std::vector<TSNode> out;
  std::vector<TSNode> items;
  for (TSNode list : node_children(node)) {
    if (node_kind(list) != list_kind) continue;
    node_children(list, items);
    for (TSNode c : items) {
      if (node_kind(c) == item_kind) out.push_back(c);
    }
  }
  return out;
}

ImplInfo relation_record(std::string type_name, std::string kind, std::string target, std::string local_name) {
  ImplInfo r;
  r.type_name = std::move(type_name);
  r.local_name = std::move(local_name);
  r.kind = std::move(kind);
  r.target = std::move(target);
  return r;
}

ImplInfo inherent_record(std::string type_name, std::vector<FunctionInfo> methods) {
  ImplInfo r;
  r.type_name = std::move(type_name);
  r.kind = "inherent";
  r.methods = std::move(methods);
  return r;
}

std::optional<std::string> child_text_of_kind(TSNode node, std::string_view source, std::string_view kind) {
  TSNode child = first_child_of_kind(node, kind);
  if (ts_node_is_null(child)) return std::nullopt;
  std::string_view t = trim_space(node_text(child, source));
  if (t.empty()) return std::nullopt;
  if (t.size() > 1 && ((t.front() == '[' && t.back() == ']') || (t.front() == '<' && t.back() == '>'))) {
    t = trim_space(t.substr(1, t.size() - 2));
    if (t.empty()) return std::nullopt;
  }
  return std::string(t);
}

// --- texts -----------------------------------------------------------------

std::string_view trim_space(std::string_view s) {
  auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  // Other white space is never ASCII: only then is the slower scan needed.
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)) {
    return cypher::unicode_trim(s, true, true);
  }
  return s;
}

bool is_space_char(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  std::string enc;
  append_utf8(enc, c);
  return cypher::unicode_trim(enc, true, true).empty();
}

std::string join_words(std::string_view s) {
  std::string out;
  bool gap = false;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    char32_t c = static_cast<unsigned char>(s[pos]) < 0x80 ? static_cast<unsigned char>(s[pos++]) : next_code_point(s, pos);
    if (is_space_char(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out.append(s.substr(start, pos - start));
  }
  return out;
}

std::string texts_before_kind(TSNode node, std::string_view source, std::string_view stop_kind) {
  std::string out;
  for (TSNode c : node_children(node)) {
    if (node_kind(c) == stop_kind) break;
    if (!out.empty()) out += ' ';
    out += node_text(c, source);
  }
  return out;
}

std::string slugify(std::string_view text, size_t max_chars) {
  std::string out;
  bool dash = false;
  size_t pos = 0;
  for (size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    char32_t c = static_cast<unsigned char>(text[pos]) < 0x80 ? static_cast<unsigned char>(text[pos++])
                                                               : next_code_point(text, pos);
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (word) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      dash = false;
    } else if (!out.empty() && !dash) {
      out += '-';
      dash = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::optional<std::string> block_doc_text(std::string_view t) {
  t.remove_prefix(3);
  if (t.size() > 1 && t.ends_with("*/")) t.remove_suffix(2);
  std::string joined;
  size_t i = 0;
  while (i <= t.size()) {
    size_t j = t.find('\n', i);
    if (j == std::string_view::npos) j = t.size();
    std::string_view line = trim_space(t.substr(i, j - i));
    if (line.starts_with("* ")) {
      line.remove_prefix(2);
    } else if (line.starts_with('*')) {
      line.remove_prefix(1);
    }
    if (i != 0) joined += '\n';
    joined += line;
    i = j + 1;
  }
  std::string_view doc = trim_space(joined);
  if (doc.empty()) return std::nullopt;
  return std::string(doc);
}

std::optional<std::string> line_doc_comment(TSNode node, std::string_view src, std::string_view marker,
                                            bool named_only, std::string_view skip_kind) {
  auto before = [named_only](TSNode n) { return named_only ? ts_node_prev_named_sibling(n) : ts_node_prev_sibling(n); };
  std::vector<std::string_view> lines;
  for (TSNode s = before(node); !ts_node_is_null(s); s = before(s)) {
    std::string_view k = ts_node_type(s);
    if (!skip_kind.empty() && k == skip_kind) continue;
    if (k != "comment") break;
    std::string_view t = trim_space(node_text(s, src));
    if (!t.starts_with(marker)) break;
    t.remove_prefix(marker.size());
    if (t.starts_with(' ')) t.remove_prefix(1);
    lines.push_back(t);
  }
  if (lines.empty()) return std::nullopt;
  std::string out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it != lines.rbegin()) out += '\n';
    out += *it;
  }
  return out;
}

// --- files and names -------------------------------------------------------

bool is_test_file(std::string_view path, std::string_view file_name, std::span<const std::string_view> suffixes) {
  for (std::string_view suffix : suffixes) {
    if (file_name.ends_with(suffix)) return true;
  }
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view piece = path.substr(i, j - i);
    if (piece == "test" || piece == "tests" || piece == "spec" || piece == "specs" || piece == "__tests__") {
      return true;
    }
    i = j + 1;
  }
  return false;
}

std::vector<std::string_view> plain_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

std::string_view last_plain_component(std::string_view path) {
  std::vector<std::string_view> parts = plain_components(path);
  if (parts.empty() || parts.back() == "..") return {};
  return parts.back();
}

std::string_view file_stem(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

std::string module_name_from_path(std::string_view path, std::string_view root, char separator) {
  std::string_view stem = file_stem(last_plain_component(path));
  if (!is_valid_utf8(stem)) stem = {};
  std::string_view root_name = last_plain_component(root);
  if (!is_valid_utf8(root_name)) root_name = {};
  if (root_name.empty()) return std::string(stem);
  if (stem.empty()) return std::string(root_name);
  std::string out(root_name);
  out += separator;
  out += stem;
  return out;
}

std::string qualify_name(std::string_view module, std::string_view scope, std::string_view name) {
  std::string_view prefix = scope.empty() ? module : scope;
  if (prefix.empty()) return std::string(name);
  std::string out(prefix);
  out += '.';
  out += name;
  return out;
}

std::string dot_join(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += '.';
  out += name;
  return out;
}

void push_inherent_block(std::string type_name, std::vector<FunctionInfo> methods, ParseResult& out) {
  if (methods.empty()) return;
  ImplInfo impl;
  impl.type_name = std::move(type_name);
  impl.kind = "inherent";
  impl.methods = std::move(methods);
  out.impls.push_back(std::move(impl));
}

bool is_constant_name(std::string_view name) {
  if (name.size() < 2) return false;
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!upper(name[0]) && name[0] != '_') return false;
  for (char c : name) {
    if (!upper(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

uint32_t count_lines(std::string_view text) {
  uint32_t n = 0;
  for (char c : text) n += c == '\n';
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

namespace {

bool is_comment_line(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || (line[i] >= '\t' && line[i] <= '\r'))) ++i;
  std::string_view rest = line.substr(i);
  for (std::string_view lead : {"//", "/*", "*", "#", "--", "<!--", ";"}) {
    if (rest.starts_with(lead)) return true;
  }
  return false;
}

bool generated_head(std::string_view source) {
  std::string_view head = source.substr(0, std::min<size_t>(source.size(), 4096));
  if (!is_valid_utf8(head)) return false;
  const re2::RE2& re = shared_patterns().generated;
  if (!re.ok()) return false;
  int non_blank = 0;
  size_t i = 0;
  while (i < head.size() && non_blank < 10) {
    size_t j = head.find('\n', i);
    if (j == std::string_view::npos) j = head.size();
    std::string_view line = head.substr(i, j - i);
    i = j + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim_space(line).empty()) continue;
    ++non_blank;
    if (is_comment_line(line) && re2::RE2::PartialMatch(line, re)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> skip_reason_for_source(std::string_view source) {
  if (source.empty()) return std::nullopt;
  if (generated_head(source)) return "generated";
  if (source.size() >= 1024 && source.find('\n') == std::string_view::npos) return "minified";
  uint64_t total = 0;
  uint32_t lines = 0;
  size_t i = 0;
  while (i < source.size()) {
    size_t j = source.find('\n', i);
    if (j == std::string_view::npos) j = source.size();
    if (j > i) {
      total += j - i;
      if (++lines == 50) return total / 50 > 500 ? std::optional<std::string_view>("minified") : std::nullopt;
    }
    i = j + 1;
  }
  if (lines < 5) return std::nullopt;
  if (total / lines > 500) return "minified";
  return std::nullopt;
}

// --- patterns --------------------------------------------------------------

namespace {

constexpr PatternText kPatternTexts[] = {
    {"GENERATED_RE",
     R"re((?i)(\bcode\s+generated\b|\bdo\s+not\s+edit\b|\bautomatically\s+generated\b|<\s*auto-generated\s*>|@generated\b|\bgenerated\s+by\s+openapi|^\s*(?://|#|/\*|\*|--|<!--)\s*Generated\s+by\b))re",
     "generated marker regex compiles"},
    {"CONSTANT_RE", R"re(^[A-Z][A-Z_0-9]+$)re", "constant regex compiles"},
    {"PY_NAME_RE", R"re(name\s*=\s*"([^"]+)")re", "py_name regex compiles"},
    // Markers count in upper case and followed by ':' or white space only:
    // "Note that", "type safety" and "bug report" are prose.
    {"ANNOTATION_RE", R"re(\b(TODO|FIXME|HACK|SAFETY|XXX|BUG|NOTE|WARNING)[:\s][:\s]*(.*))re",
     "annotation regex compiles"},
    {"PROCEDURE_RE", R"re((?m)^\s*@(?:cypher_)?procedure[:\s]+([a-zA-Z_][a-zA-Z0-9_]*))re",
     "procedure annotation regex compiles"},
};

struct CompiledPatterns {
  std::array<std::unique_ptr<re2::RE2>, std::size(kPatternTexts)> re;
  SharedPatterns view;

  static re2::RE2* compile(std::string_view text) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    return new re2::RE2(re2::StringPiece(text.data(), text.size()), options);
  }
  CompiledPatterns()
      : re{std::unique_ptr<re2::RE2>(compile(kPatternTexts[0].text)),
           std::unique_ptr<re2::RE2>(compile(kPatternTexts[1].text)),
           std::unique_ptr<re2::RE2>(compile(kPatternTexts[2].text)),
           std::unique_ptr<re2::RE2>(compile(kPatternTexts[3].text)),
           std::unique_ptr<re2::RE2>(compile(kPatternTexts[4].text))},
        view{*re[0], *re[1], *re[2], *re[3], *re[4]} {}
};

const CompiledPatterns& compiled_patterns() {
  static const CompiledPatterns patterns;
  return patterns;
}

}  // namespace

const SharedPatterns& shared_patterns() { return compiled_patterns().view; }
std::span<const PatternText> shared_pattern_texts() { return kPatternTexts; }

TextResult<void> check_shared_patterns() {
  const CompiledPatterns& p = compiled_patterns();
  for (size_t i = 0; i < p.re.size(); ++i) {
    if (!p.re[i]->ok()) return unexpected(std::string(kPatternTexts[i].message) + ": " + p.re[i]->error());
  }
  return {};
}

bool matches_constant_re(std::string_view name) {
  const re2::RE2& re = shared_patterns().constant;
  return re.ok() && re2::RE2::PartialMatch(name, re);
}

std::optional<std::string> py_name_in(std::string_view text) {
  const re2::RE2& re = shared_patterns().py_name;
  std::string name;
  if (re.ok() && re2::RE2::PartialMatch(text, re, &name)) return name;
  return std::nullopt;
}

// --- annotations and procedures -------------------------------------------

namespace {

// Every non-overlapping match of `re` in `text`, left to right, with its
// capture groups.
template <size_t Groups, class F>
void for_each_match(const re2::RE2& re, std::string_view text, F&& on_match) {
  if (!re.ok()) return;
  re2::StringPiece groups[Groups + 1];
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), re2::RE2::UNANCHORED, groups,
                  Groups + 1)) {
    on_match(groups);
    const size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
  }
}

std::string_view piece(re2::StringPiece p) { return {p.data(), p.size()}; }

}  // namespace

namespace {

bool is_ascii(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// The comment nodes under `root` (itself included) that hold a marker, in
// pre-order, found from the markers' places in the text instead of a walk
// of the whole tree; false when that cannot stand for the walk. In ASCII
// text the annotation pattern can only match where an ASCII marker stands;
// a marker never straddles a comment's edge (comments open and close with
// punctuation), so the comments holding one are found among the nodes
// around each marker. Comments nested in comments are left to the walk.
bool comments_with_markers(TSNode root, std::string_view source, std::span<const std::string_view, 3> comment_kinds,
                           std::vector<TSNode>& out) {
  if (!is_ascii(source)) return false;
  const uint32_t lo = ts_node_start_byte(root), hi = ts_node_end_byte(root);
  auto is_comment = [&](TSNode n) {
    std::string_view kind = node_kind(n);
    return kind == comment_kinds[0] || kind == comment_kinds[1] || kind == comment_kinds[2];
  };
  const bool searched = COMMENT_MARKER_SEARCHER().for_each_marker(source, [&](size_t begin, size_t end) {
    if (begin < lo || end > hi) return;
    TSNode n = ts_node_descendant_for_byte_range(root, static_cast<uint32_t>(begin), static_cast<uint32_t>(end));
    for (; !ts_node_is_null(n); n = ts_node_parent(n)) {
      if (is_comment(n)) out.push_back(n);
      if (ts_node_eq(n, root)) break;
    }
  });
  if (!searched) return false;
  std::sort(out.begin(), out.end(), [](TSNode a, TSNode b) {
    const uint32_t as = ts_node_start_byte(a), bs = ts_node_start_byte(b);
    return as != bs ? as < bs : ts_node_end_byte(a) > ts_node_end_byte(b);
  });
  size_t kept = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (kept > 0) {
      TSNode prev = out[kept - 1];
      if (ts_node_eq(prev, out[i])) continue;
      if (ts_node_start_byte(out[i]) < ts_node_end_byte(prev)) return false;  // nested
    }
    out[kept++] = out[i];
  }
  out.resize(kept);
  return true;
}

}  // namespace

std::optional<std::vector<Annotation>> extract_annotations(TSNode root, std::string_view source,
                                                           std::span<const std::string_view, 3> comment_kinds) {
  if (!COMMENT_MARKER_SEARCHER().contains_any(source)) return std::nullopt;
  const re2::RE2& re = shared_patterns().annotation;
  std::vector<Annotation> out;
  auto scan = [&](TSNode n) {
    const uint32_t line = start_line(n);
    for_each_match<2>(re, node_text(n, source), [&](const re2::StringPiece* g) {
      Annotation a;
      for (char c : piece(g[1])) a.kind += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      a.text = take_chars(trim_space(piece(g[2])), 200);
      a.line = line;
      out.push_back(std::move(a));
    });
  };
  std::vector<TSNode> comments;
  if (comments_with_markers(root, source, comment_kinds, comments)) {
    for (TSNode n : comments) scan(n);
  } else {
    walk_preorder(root, [&](TSNode n, uint32_t) {
      std::string_view kind = node_kind(n);
      if (kind == comment_kinds[0] || kind == comment_kinds[1] || kind == comment_kinds[2]) scan(n);
      return true;
    });
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::string> extract_procedure_names(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  for_each_match<1>(shared_patterns().procedure, *text,
                    [&](const re2::StringPiece* g) { out.emplace_back(piece(g[1])); });
  return out;
}

// --- complexity ------------------------------------------------------------

struct ComplexityKinds::Sets {
  absl::flat_hash_set<std::string_view> branch;
  absl::flat_hash_set<std::string_view> nested;
};

ComplexityKinds::ComplexityKinds(std::span<const std::string_view> branch_kinds,
                                 std::span<const std::string_view> nested_kinds)
    : sets_(new Sets{{branch_kinds.begin(), branch_kinds.end()}, {nested_kinds.begin(), nested_kinds.end()}}) {}
ComplexityKinds::~ComplexityKinds() { delete sets_; }
bool ComplexityKinds::is_branch(std::string_view kind) const { return sets_->branch.contains(kind); }
bool ComplexityKinds::is_nested_function(std::string_view kind) const { return sets_->nested.contains(kind); }

std::span<const std::string_view> symbol_kinds(const TSLanguage* language) {
  struct Table {
    const TSLanguage* language;
    std::vector<std::string_view> names;
  };
  // One entry per grammar a thread walks, never evicted.
  thread_local std::vector<std::unique_ptr<Table>> tables;
  for (const auto& t : tables) {
    if (t->language == language) return t->names;
  }
  auto t = std::make_unique<Table>(Table{language, {}});
  t->names.resize(ts_language_symbol_count(language));
  for (uint32_t sym = 0; sym < t->names.size(); ++sym) {
    if (const char* name = ts_language_symbol_name(language, static_cast<TSSymbol>(sym))) t->names[sym] = name;
  }
  tables.push_back(std::move(t));
  return tables.back()->names;
}

std::span<const uint8_t> ComplexityKinds::symbol_flags(const TSLanguage* language) const {
  struct Table {
    const ComplexityKinds* kinds;
    const TSLanguage* language;
    std::vector<uint8_t> flags;
  };
  // A handful of entries per thread (one per grammar a language parser
  // walks), never evicted; each table's storage stays where it is.
  thread_local std::vector<std::unique_ptr<Table>> tables;
  for (const auto& t : tables) {
    if (t->kinds == this && t->language == language) return t->flags;
  }
  auto t = std::make_unique<Table>(Table{this, language, {}});
  t->flags.resize(ts_language_symbol_count(language));
  for (uint32_t sym = 0; sym < t->flags.size(); ++sym) {
    const char* name = ts_language_symbol_name(language, static_cast<TSSymbol>(sym));
    if (name == nullptr) continue;
    t->flags[sym] = static_cast<uint8_t>((is_branch(name) ? kBranch : 0) | (is_nested_function(name) ? kNested : 0));
  }
  tables.push_back(std::move(t));
  return tables.back()->flags;
}

namespace {

using K = std::string_view;
constexpr K kTsBranch[] = {"if_statement", "while_statement", "for_statement", "for_in_statement", "for_of_statement",
                           "do_statement", "switch_case", "catch_clause", "ternary_expression"};
constexpr K kTsNested[] = {"function_declaration", "function", "arrow_function", "method_definition",
                           "generator_function_declaration"};
constexpr K kGoBranch[] = {"if_statement", "for_statement", "expression_case", "type_case", "communication_case"};
constexpr K kGoNested[] = {"function_declaration", "method_declaration", "func_literal"};
constexpr K kCppBranch[] = {"if_statement", "while_statement", "for_statement", "for_range_loop", "do_statement",
                            "case_statement", "catch_clause", "conditional_expression"};
constexpr K kCppNested[] = {"function_definition", "lambda_expression"};
constexpr K kDartBranch[] = {"if_statement", "while_statement", "for_statement", "do_statement",
                             "switch_statement_case", "switch_expression_case", "catch_clause",
                             "conditional_expression", "if_null_expression", "logical_and_expression",
                             "logical_or_expression", "if_element", "for_element"};
constexpr K kDartNested[] = {"function_expression", "local_function_declaration"};
constexpr K kJavaBranch[] = {"if_statement", "while_statement", "for_statement", "enhanced_for_statement",
                             "do_statement", "switch_label", "catch_clause", "ternary_expression"};
constexpr K kJavaNested[] = {"method_declaration", "constructor_declaration", "lambda_expression"};
// The grammar writes a foreach as foreach_statement; both spellings count.
constexpr K kCsBranch[] = {"if_statement", "while_statement", "for_statement", "for_each_statement",
                           "foreach_statement", "do_statement", "switch_section", "catch_clause",
                           "conditional_expression"};
constexpr K kCsNested[] = {"method_declaration", "constructor_declaration", "lambda_expression",
                           "local_function_statement"};
constexpr K kPyBranch[] = {"if_statement", "elif_clause", "while_statement", "for_statement", "except_clause",
                           "case_clause", "conditional_expression", "boolean_operator"};
constexpr K kPyNested[] = {"function_definition", "lambda", "decorated_definition"};
// The grammar has no while_let_expression (a `while let` is a
// while_expression); the kind stays in the table all the same.
constexpr K kRustBranch[] = {"if_expression", "while_expression", "while_let_expression", "for_expression",
                             "loop_expression", "match_arm", "try_expression"};
constexpr K kRustNested[] = {"function_item"};

}  // namespace

const ComplexityKinds& complexity_kinds(ComplexityLanguage language) {
  static const ComplexityKinds ts(kTsBranch, kTsNested), go(kGoBranch, kGoNested), cpp(kCppBranch, kCppNested),
      dart(kDartBranch, kDartNested), java(kJavaBranch, kJavaNested), cs(kCsBranch, kCsNested),
      py(kPyBranch, kPyNested), rust(kRustBranch, kRustNested);
  switch (language) {
    case ComplexityLanguage::TypeScript: return ts;
    case ComplexityLanguage::Go: return go;
    case ComplexityLanguage::Cpp: return cpp;
    case ComplexityLanguage::Dart: return dart;
    case ComplexityLanguage::Java: return java;
    case ComplexityLanguage::CSharp: return cs;
    case ComplexityLanguage::Python: return py;
    case ComplexityLanguage::Rust: return rust;
  }
  return py;
}

Complexity complexity_metrics(TSNode node, const ComplexityKinds& kinds) {
  return complexity_walk(node, kinds, [](TSNode, std::string_view) {});
}

}  // namespace ombrix::code_tree
