/*
 * Turns an HTML page into one file record, element records and the code found in its inline
 * scripts. `parse_source` parses the text and `walk_html_node` visits the tree with an explicit
 * stack, sending scripts to `handle_script` and elements to `handle_element`. Elements that earn a
 * record pass their qualified name down as the parent of what lies below them. Inline scripts go
 * through the JavaScript parser as a temporary file, and their results are renamed and shifted
 * onto page lines. The functions share a `Walk`, which refers to the result and file record that
 * `parse_source` owns.
 */
#include "code_tree/parsers/html.h"

#include <unistd.h>

#include <limits>

#include "code_tree/parsers/shared.h"
#include "code_tree/parsers/typescript.h"
#include "common/fs.h"
#include "common/text.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kExtensions[] = {
    "html", "htm",
};

// JavaScript reads the inline scripts.
constexpr Grammar kGrammarsUsed[] = {Grammar::Html, Grammar::JavaScript};
// Two limits apply in turn: collecting heading text stops once it exceeds 200 bytes, then the
// joined words are cut to 100 for the name.
constexpr size_t kHeadingBytes = 100;
constexpr size_t kHeadingTextBytes = 200;
constexpr size_t kSlugChars = 60;

bool is_null(TSNode n) { return ts_node_is_null(n); }
std::string text_of(TSNode n, std::string_view src) { return std::string(node_text(n, src)); }

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Looks at direct children only and returns the first match. Without one it returns a zeroed node,
// which `is_null` recognises, so callers must test before using it.
TSNode html_named_child_of_kind(TSNode node, std::string_view kind) {
  for (TSNode c : named_children(node)) {
    if (node_kind(c) == kind) return c;
  }
  return TSNode{};
}

struct HtmlAttribute {
  std::string name;
  std::string value;
};
using Attributes = std::vector<HtmlAttribute>;

// Names are lowered so that lookups can use lower-case literals; values stay as written. An
// attribute without a value, such as `hidden`, is kept with an empty string, so presence and
// emptiness can be told apart.
Attributes collect_html_attributes(TSNode tag, std::string_view src) {
  Attributes out;
  for (TSNode a : named_children(tag)) {
    if (node_kind(a) != "attribute") continue;
    std::optional<std::string> name, value;
    for (TSNode c : named_children(a)) {
      std::string_view k = node_kind(c);
      if (k == "attribute_name") {
        name = ascii_lower(node_text(c, src));
      } else if (k == "attribute_value") {
        if (!value) value = text_of(c, src);
      } else if (k == "quoted_attribute_value") {
        TSNode v = html_named_child_of_kind(c, "attribute_value");
        if (!is_null(v)) value = text_of(v, src);
      }
    }
    if (name) out.push_back({std::move(*name), value.value_or("")});
  }
  return out;
}

// With a repeated attribute the first one wins. The pointer leads into `attrs` and is valid only
// while that vector lives unchanged.
const HtmlAttribute* find_attribute(const Attributes& attrs, std::string_view name) {
  for (const HtmlAttribute& a : attrs) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// The text pieces under a heading, in order, until more than 200 bytes are
// collected; two pieces the source separates by white space get a blank
// between them ("Hello <b>World</b>" reads "Hello World").
std::string collect_html_text(TSNode node, std::string_view src) {
  std::string out;
  uint32_t last_end = 0;
  bool have = false;
  walk_preorder(node, [&](TSNode n, uint32_t) {
    // Tested before a piece is added, so the last piece is taken whole and the result may run past
    // the limit.
    if (out.size() > kHeadingTextBytes) return false;
    std::string_view k = node_kind(n);
    // Returning true lets the walk go down into inline tags such as `<b>` to reach their text.
    if (k != "text" && k != "raw_text") return true;
    uint32_t start = ts_node_start_byte(n);
    if (have && start > last_end) {
      // The gap runs from the end of the last piece to the start of this one, tags included. For
      // "Hello <b>World</b>" it holds the blank before `<b>`, so one blank is added; for
      // "Hel<b>lo</b>" it is just `<b>` and the pieces join directly.
      std::string_view gap = src.substr(last_end, start - last_end);
      bool spaced = false;
      for (char c : gap) spaced = spaced || c == ' ' || (c >= '\t' && c <= '\r');
      if (spaced) out += ' ';
    }
    out += node_text(n, src);
    last_end = ts_node_end_byte(n);
    have = true;
    return false;
  });
  return out;
}

// At most 100 bytes, cut at a character boundary, then an ellipsis.
std::string heading_name(std::string_view text) {
  std::string words = join_words(text);
  if (words.size() <= kHeadingBytes) return words;
  // UTF-8 continuation bytes have the form 10xxxxxx, so the cut moves back until it stands on the
  // first byte of a character. If a three-byte character fills bytes 98 to 100, the cut goes from
  // 100 to 98 and the whole character is dropped. The ellipsis is added on top of the 100 bytes.
  size_t cut = kHeadingBytes;
  while (cut > 0 && (static_cast<unsigned char>(words[cut]) & 0xC0) == 0x80) --cut;
  words.resize(cut);
  words += "\u2026";
  return words;
}

// The temporary file is called "block.js", so names from it can start with "block."; that prefix
// gives way to the script's label. "block.init" in the first script of "a.html" becomes
// "a.html:script_1.init".
std::string script_qualified_name(std::string_view label, std::string_view name) {
  if (name.size() >= 6 && name.starts_with("block.")) name.remove_prefix(6);
  std::string out(label);
  out += '.';
  out += name;
  return out;
}

// Adds in 64 bits and stops at the largest 32-bit value, so a huge line number cannot wrap round
// to a small one.
uint32_t shifted(uint32_t line, uint32_t by) {
  uint64_t sum = uint64_t{line} + by;
  return sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(sum);
}

// A function of an inline script in the page: renamed, in the page's file
// and on page lines (its calls and references too).
void move_into_page(FunctionInfo& f, std::string_view label, const std::string& file_path, uint32_t by) {
  f.qualified_name = script_qualified_name(label, f.qualified_name);
  f.file_path = file_path;
  f.line_number = shifted(f.line_number, by);
  if (f.end_line) f.end_line = shifted(*f.end_line, by);
  // Calls and references carry line numbers of their own; left alone they would point at lines of
  // the script instead of the page.
  for (auto* list : {&f.calls, &f.references, &f.references_fn}) {
    for (NameLine& c : *list) c.second = shifted(c.second, by);
  }
}

// State of one page's walk. It borrows the source text, path, result and file record, so it must
// not outlive the `parse_source` call that made it. `scripts` counts the inline scripts that have
// content.
struct Walk {
  std::string_view src;
  const std::string& file_path;
  ParseResult& out;
  FileInfo& info;
  uint32_t scripts = 0;
};

// Writes the script to "block.js" in a private directory of its own, parses
// it as JavaScript and removes both again (the ScratchDir does, on every
// path); an empty result when any step fails.
ParseResult parse_inline_script(std::string_view script, uint32_t n) {
  // The process id and script number keep the directory names of different processes and of one
  // page's scripts apart.
  std::string prefix = "ombrix-html-script-" + std::to_string(::getpid()) + "-" + std::to_string(n) + "-";
  Result<fs::ScratchDir> dir = fs::ScratchDir::create(fs::temp_directory(), prefix);
  if (!dir) return {};
  fs::Path file = dir->path() / "block.js";
  {
    // The inner scope ends the descriptor's life before the parser opens the file by its path.
    Result<fs::UniqueFd> fd = fs::create_new_file(file, fs::kDataFileMode);
    if (!fd) return {};
    if (!fs::write_all(fd->get(), script.data(), script.size())) return {};
  }
  // The scratch directory is passed as the root along with the file inside it, so the names are
  // formed from "block.js" and not from the temporary path.
  ParseResult got = TypeScriptParser::javascript().parse_file(file.native(), dir->path().native());
  (void)dir->remove();
  return got;
}

void handle_script(TSNode element, Walk& w) {
  TSNode tag = html_named_child_of_kind(element, "start_tag");
  if (is_null(tag)) return;
  Attributes attrs = collect_html_attributes(tag, w.src);
  // A script with a `src` attribute is external: HTML ignores its inline text, so the function
  // returns here even when the value is empty and nothing is imported.
  if (const HtmlAttribute* src = find_attribute(attrs, "src")) {
    if (!src->value.empty()) w.info.imports.push_back(src->value);
    return;
  }
  TSNode raw = html_named_child_of_kind(element, "raw_text");
  if (is_null(raw)) return;
  std::string_view script = node_text(raw, w.src);
  if (trim_space(script).empty()) return;
  // Counted only after the checks above, so external and blank scripts take no number. A page with
  // one external script followed by one inline script labels the inline one "script_1". A script
  // that fails to parse still uses up its number.
  const uint32_t n = ++w.scripts;
  const std::string label = w.file_path + ":script_" + std::to_string(n);
  ParseResult got = parse_inline_script(script, n);
  // Line 1 of the script is the line its text starts on, where the start
  // tag ends.
  const uint32_t by = ts_node_start_point(raw).row;
  for (FunctionInfo& f : got.functions) {
    move_into_page(f, label, w.file_path, by);
    w.out.functions.push_back(std::move(f));
  }
  for (TypeInfo& t : got.types) {
    t.qualified_name = script_qualified_name(label, t.qualified_name);
    t.file_path = w.file_path;
    t.line_number = shifted(t.line_number, by);
    if (t.end_line) t.end_line = shifted(*t.end_line, by);
    w.out.types.push_back(std::move(t));
  }
  for (ConstantInfo& c : got.constants) {
    c.qualified_name = script_qualified_name(label, c.qualified_name);
    c.file_path = w.file_path;
    c.line_number = shifted(c.line_number, by);
    w.out.constants.push_back(std::move(c));
  }
  for (ImplInfo& i : got.impls) {
    // Renamed by the same rule as the types above, so an impl still matches the type it belongs
    // to.
    i.type_name = script_qualified_name(label, i.type_name);
    if (i.target) i.target = script_qualified_name(label, *i.target);
    for (FunctionInfo& m : i.methods) move_into_page(m, label, w.file_path, by);
    w.out.impls.push_back(std::move(i));
  }
}

// One element: its record, when it is a heading, a form with an action or
// an element with an id; the qualified name its children get as parent.
std::optional<std::string> handle_element(TSNode element, Walk& w, const std::optional<std::string>& parent,
                                          bool& walk_children) {
  walk_children = true;
  // A self-closing tag ("<img id=x />") is read like a start tag.
  TSNode tag = html_named_child_of_kind(element, "start_tag");
  if (is_null(tag)) tag = html_named_child_of_kind(element, "self_closing_tag");
  // Without a tag there is nothing to record; the children are still walked and keep the outer
  // parent.
  if (is_null(tag)) return parent;
  TSNode tag_name = html_named_child_of_kind(tag, "tag_name");
  const std::string name = is_null(tag_name) ? std::string() : text_of(tag_name, w.src);
  const std::string lower = ascii_lower(name);
  Attributes attrs = collect_html_attributes(tag, w.src);
  // A stylesheet link becomes an import of the page. The whole `rel` value must be "stylesheet" in
  // any letter case, and an empty `href` adds nothing. Either way the link leaves no element
  // record and its children are not visited.
  if (lower == "link") {
    walk_children = false;
    const HtmlAttribute* rel = find_attribute(attrs, "rel");
    const HtmlAttribute* href = find_attribute(attrs, "href");
    if (rel && ascii_lower(rel->value) == "stylesheet" && href && !href->value.empty()) {
      w.info.imports.push_back(href->value);
    }
    return parent;
  }
  const HtmlAttribute* id = find_attribute(attrs, "id");
  const uint32_t line = start_line(element);
  ElementInfo e;
  std::string slug_source;
  // The order of the cases matters: a heading with an id is recorded as a heading, not as a
  // section. The digit test keeps other two-letter tags such as `hr` out.
  if (lower.size() == 2 && lower[0] == 'h' && lower[1] >= '1' && lower[1] <= '6') {
    e.kind = "heading";
    e.name = heading_name(collect_html_text(element, w.src));
    slug_source = id ? id->value : e.name;
    e.qualified_name = w.file_path + ":" + name + ":" + std::to_string(line) + ":" + slugify(slug_source, kSlugChars);
  } else if (lower == "form") {
    const HtmlAttribute* action = find_attribute(attrs, "action");
    if (!action) return parent;
    e.kind = "form";
    e.name = action->value;
    e.action = action->value;
    if (const HtmlAttribute* method = find_attribute(attrs, "method")) e.method = method->value;
    e.qualified_name = w.file_path + ":form:" + std::to_string(line) + ":" + slugify(action->value, kSlugChars);
  } else if (id) {
    e.kind = "section";
    e.name = id->value;
    // The line number keeps elements with equal tags and slugs on different lines apart. The tag
    // appears as the source spells it, not lowered.
    e.qualified_name = w.file_path + ":" + name + ":" + std::to_string(line) + ":" + slugify(id->value, kSlugChars);
  } else {
    return parent;
  }
  if (id) e.html_id = id->value;
  e.tag = name;
  e.parent = parent;
  e.file_path = w.file_path;
  e.line_number = line;
  e.end_line = end_line(element);
  // Copied before the record is moved away, because the caller hands this name to the children as
  // their parent.
  std::optional<std::string> qualified = e.qualified_name;
  w.out.elements.push_back(std::move(e));
  return qualified;
}

// The page, element trees of any depth, on a stack, in document order.
void walk_html_node(TSNode root, Walk& w) {
  struct Item {
    TSNode node;
    std::optional<std::string> parent;
  };
  std::vector<Item> stack{{root, std::nullopt}};
  while (!stack.empty()) {
    // Moved out before the pop, which destroys the stack's own entry.
    Item item = std::move(stack.back());
    stack.pop_back();
    std::string_view k = node_kind(item.node);
    if (k == "script_element") {
      handle_script(item.node, w);
      continue;
    }
    // Style sheets inside the page are skipped with everything below them.
    if (k == "style_element") continue;
    std::optional<std::string> parent = std::move(item.parent);
    // Nodes of other kinds, the root among them, get no record and pass the parent they received
    // on to their children.
    if (k == "element") {
      bool walk_children = true;
      parent = handle_element(item.node, w, parent, walk_children);
      if (!walk_children) continue;
    }
    std::vector<TSNode> kids = named_children(item.node);
    // Pushed last to first, so the first child is popped next and its whole subtree is finished
    // before its sibling. Script numbers and record order depend on this.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, parent});
  }
}

}  // namespace

std::span<const std::string_view> HtmlParser::extensions() const { return kExtensions; }
std::span<const std::string_view> HtmlParser::builtin_names() const { return no_builtin_names(); }
std::span<const Grammar> HtmlParser::grammars() const { return kGrammarsUsed; }

ParseResult HtmlParser::parse_source(const SourceFile& file) const {
  ParseResult out;
  TsTree tree = parse_tree(Grammar::Html, file.text);
  // Without a tree the result stays empty and does not even hold a file record.
  if (!tree) return out;
  FileInfo info = file_info(file, file.file_path,
                            is_test_file(file.file_path, file.filename, {}));
  Walk w{file.text, file.file_path, out, info};
  // Nodes point into the tree, so `tree` has to stay alive until the walk is over.
  walk_html_node(ts_tree_root_node(tree.get()), w);
  // Moved only after the walk, which adds imports to `info` through the reference in `Walk`.
  out.files.push_back(std::move(info));
  return out;
}

}  // namespace ombrix::code_tree
