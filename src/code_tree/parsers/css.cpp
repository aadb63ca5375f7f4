/*
 * Reads a style sheet into selector, constant and import records. The parse builds a syntax tree
 * and walks its statements on an explicit stack, so deep nesting of at-rules costs no call depth.
 * A rule set yields one selector record and one constant per custom property declared directly in
 * its block; an import adds its target to the file record. The helpers share the source text, path
 * and both outputs through Walk. The file record is stored last, because the walk is still filling
 * it until then.
 */
#include "code_tree/parsers/css.h"

#include "code_tree/parsers/shared.h"
#include "common/text.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kExtensions[] = {
    "css",
};

constexpr Grammar kGrammarsUsed[] = {Grammar::Css};
// Cuts just the slug in a qualified name. The start line stands before it, so two long selectors
// that are cut to the same slug still differ when they start on different lines.
constexpr size_t kSelectorSlugChars = 80;

bool is_null(TSNode n) { return ts_node_is_null(n); }

// Looks at direct children and returns a null node when none matches, so callers test with is_null
// before use.
TSNode css_named_child_of_kind(TSNode node, std::string_view kind) {
  for (TSNode c : named_children(node)) {
    if (node_kind(c) == kind) return c;
  }
  return TSNode{};
}

// Trimmed, and one pair of matching quotes removed.
std::string css_strip_quotes(std::string_view text) {
  std::string_view t = trim_space(text);
  // The size test keeps a lone quote character from being taken as both ends of a pair.
  if (t.size() >= 2 && (t[0] == '\'' || t[0] == '"') && t.back() == t[0]) t = t.substr(1, t.size() - 2);
  return std::string(t);
}

// The target of an @import: a string, or the argument of url(...).
std::optional<std::string> css_import_target(TSNode import, std::string_view src) {
  // The first match in document order wins. For url(a.css) the path is call_expression, arguments,
  // plain_value, which gives a.css.
  for (TSNode c : named_children(import)) {
    std::string_view k = node_kind(c);
    if (k == "string_value") return css_strip_quotes(node_text(c, src));
    if (k != "call_expression") continue;
    for (TSNode a : named_children(c)) {
      std::string_view ak = node_kind(a);
      if (ak == "arguments") {
        for (TSNode v : named_children(a)) {
          std::string_view vk = node_kind(v);
          if (vk == "string_value" || vk == "plain_value") return css_strip_quotes(node_text(v, src));
        }
      } else if (ak == "string_value") {
        return css_strip_quotes(node_text(a, src));
      }
    }
  }
  return std::nullopt;
}

struct Walk {
  std::string_view src;
  const std::string& file_path;
  ParseResult& out;
  FileInfo& info;
};

// A rule set without selector text is dropped whole, its custom properties included. Its block is
// searched one level deep, for declarations alone.
void css_collect_rule_set(TSNode rule_set, const Walk& w) {
  TSNode selectors = css_named_child_of_kind(rule_set, "selectors");
  if (is_null(selectors)) return;
  std::string name = join_words(node_text(selectors, w.src));
  if (name.empty()) return;
  SelectorInfo s;
  s.qualified_name = w.file_path + ":" + std::to_string(start_line(rule_set)) + ":" + slugify(name, kSelectorSlugChars);
  s.name = std::move(name);
  s.kind = "rule";
  s.file_path = w.file_path;
  s.line_number = start_line(rule_set);
  s.end_line = end_line(rule_set);
  w.out.selectors.push_back(std::move(s));
  TSNode block = css_named_child_of_kind(rule_set, "block");
  if (is_null(block)) return;
  for (TSNode d : named_children(block)) {
    if (node_kind(d) != "declaration") continue;
    TSNode prop = css_named_child_of_kind(d, "property_name");
    if (is_null(prop)) continue;
    std::string_view p = node_text(prop, w.src);
    if (p.size() < 2 || !p.starts_with("--")) continue;
    ConstantInfo c;
    c.name = std::string(p);
    // The name holds neither line nor selector, so --gap declared in two rules of a.css gives two
    // records named a.css:custom_property:--gap, told apart by line_number.
    c.qualified_name = w.file_path + ":custom_property:" + c.name;
    c.kind = "css_custom_property";
    c.visibility = "public";
    c.file_path = w.file_path;
    // The preview shows the whole declaration, property name included, and is cut before it is
    // trimmed.
    c.value_preview = std::string(trim_space(take_chars(node_text(d, w.src), kPreviewChars)));
    c.line_number = start_line(d);
    w.out.constants.push_back(std::move(c));
  }
}

// The statements of the sheet and of @media and generic at-rule blocks, to
// any depth, on a stack, in document order.
void css_walk_statements(TSNode root, const Walk& w) {
  std::vector<TSNode> stack;
  auto push_children = [&](TSNode n) {
    std::vector<TSNode> kids = named_children(n);
    // Pushed in reverse so that the first child is popped first, which keeps the records in
    // document order.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  };
  push_children(root);
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    std::string_view k = node_kind(n);
    if (k == "rule_set") {
      css_collect_rule_set(n, w);
    } else if (k == "media_statement" || k == "at_rule") {
      TSNode block = css_named_child_of_kind(n, "block");
      if (!is_null(block)) push_children(block);
    } else if (k == "import_statement") {
      if (std::optional<std::string> target = css_import_target(n, w.src)) w.info.imports.push_back(std::move(*target));
    }
  }
}

}  // namespace

std::span<const std::string_view> CssParser::extensions() const { return kExtensions; }
std::span<const std::string_view> CssParser::builtin_names() const { return no_builtin_names(); }
std::span<const Grammar> CssParser::grammars() const { return kGrammarsUsed; }

ParseResult CssParser::parse_source(const SourceFile& file) const {
  ParseResult out;
  TsTree tree = parse_tree(Grammar::Css, file.text);
  // Without a tree the result stays empty, without even a file record.
  if (!tree) return out;
  FileInfo info = file_info(file, file.file_path,
                            is_test_file(file.file_path, file.filename, {}));
  Walk w{file.text, file.file_path, out, info};
  css_walk_statements(ts_tree_root_node(tree.get()), w);
  out.files.push_back(std::move(info));
  return out;
}

}  // namespace ombrix::code_tree
