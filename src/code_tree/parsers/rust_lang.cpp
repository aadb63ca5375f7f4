/*
 * Turns one Rust source file into functions, types, fields, enums, traits, impl blocks, constants
 * and imports by walking its tree-sitter syntax tree. The parser entry at the end builds the
 * module path and the tree, then one function goes through the items, hands each kind to its own
 * extractor and calls itself for inline modules with a longer path. The extractors append to one
 * shared result and file record, while a function's body is read in a single pass for calls,
 * references and metrics. Attributes and doc comments are earlier siblings of an item, so they are
 * found by walking backwards from it. Whether code is test-only is passed down from modules and
 * blocks to the functions inside them.
 */
#include "code_tree/parsers/rust_lang.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "code_tree/parsers/shared.h"
#include "common/text.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kExtensions[] = {
    "rs",
};

constexpr Grammar kGrammarsUsed[] = {Grammar::Rust};
constexpr std::string_view kBuiltinNames[] = {
    "len", "is_empty", "contains", "get", "insert", "remove", "push", "pop", "clear", "extend",
    "iter", "next", "collect", "map", "filter", "with_capacity", "reserve", "clone", "to_string",
    "to_owned", "from", "into", "as_ref", "as_mut", "new", "default", "fmt", "eq", "ne", "cmp",
    "partial_cmp", "hash", "deref", "drop", "unwrap", "expect", "ok", "err", "map_err",
    "unwrap_or", "unwrap_or_else", "unwrap_or_default", "write", "writeln", "set",
};

using Attributes = std::vector<std::string>;

bool is_null(TSNode n) { return ts_node_is_null(n); }
bool contains(std::string_view text, std::string_view marker) { return text.find(marker) != std::string_view::npos; }
bool any_contains(const Attributes& attrs, std::string_view marker) {
  return std::any_of(attrs.begin(), attrs.end(), [&](const std::string& a) { return contains(a, marker); });
}

// --- declaration helpers ---------------------------------------------------

// Whether an attribute leaves its item out of every build but the tests':
// `#[cfg(test)]`, or `#[cfg(all(test, ...))]` with `test` among the terms
// that must all hold.
bool is_test_only_cfg(std::string_view attr) {
  // `#[cfg(not(test))]` does not contain this run of characters, so code built only outside the
  // tests does not match.
  if (contains(attr, "cfg(test)")) return true;
  std::string t;
  for (char c : attr) {
    // Whitespace is dropped so that the fixed prefix and the comparison with `test` below hold
    // however the attribute is spaced or broken over lines.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') t += c;
  }
  constexpr std::string_view kAll = "#[cfg(all(";
  if (!t.starts_with(kAll)) return false;
  // Splits the terms of `all(...)` at its own commas. For `#[cfg(all(unix, test))]` the comma ends
  // the term `unix`, start moves to `test`, and the closing parenthesis ends that term with a
  // match.
  int depth = 0;
  size_t start = kAll.size();
  for (size_t i = start; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '(') {
      // Commas inside a nested group must not split terms. In `all(any(test, unix), windows)` the
      // first term is the whole of `any(test,unix)`, which is not `test`, so the item is not
      // test-only.
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if ((c == ',' || c == ')') && depth == 0) {
      if (std::string_view(t).substr(start, i - start) == "test") return true;
      // At depth 0 this parenthesis closes `all(`, and nothing after it is a term.
      if (c == ')') return false;
      start = i + 1;
    }
  }
  return false;
}

bool any_test_only_cfg(const Attributes& attrs) { return std::any_of(attrs.begin(), attrs.end(), is_test_only_cfg); }

// Callers decide what absence means: functions, structs, enums and traits fall back to "unknown",
// while modules, enum variants and constants without a name are passed over.
std::optional<std::string> first_child_text_of_kind(TSNode node, std::string_view src, std::string_view kind) {
  TSNode c = first_child_of_kind(node, kind);
  if (is_null(c)) return std::nullopt;
  return std::string(node_text(c, src));
}

// The outer attributes written before an item, in source order; line
// comments between them are passed over.
Attributes preceding_attributes(TSNode node, std::string_view src) {
  Attributes out;
  for (TSNode s = ts_node_prev_named_sibling(node); !is_null(s); s = ts_node_prev_named_sibling(s)) {
    std::string_view kind = node_kind(s);
    if (kind == "line_comment") continue;
    // Any other named node ends the run, which keeps the attributes of the previous item from
    // being taken for this one's.
    if (kind != "attribute_item") break;
    out.emplace_back(node_text(s, src));
  }
  // The walk met the attributes nearest first.
  std::reverse(out.begin(), out.end());
  return out;
}

// `pub(crate)` and `pub(in crate::net)` both contain `crate` and give "pub(crate)"; `pub(super)`
// gives plain "pub".
std::string visibility_of_modifier(std::string_view modifier_text) {
  return contains(modifier_text, "crate") ? "pub(crate)" : "pub";
}

// Rust writes no modifier on trait methods, so those come out as "private" here as well.
std::string rust_visibility(TSNode node, std::string_view src) {
  TSNode v = first_child_of_kind(node, "visibility_modifier");
  return is_null(v) ? std::string("private") : visibility_of_modifier(node_text(v, src));
}

std::optional<std::string> rust_doc_comment(TSNode node, std::string_view src) {
  std::vector<std::string> entries;
  bool any = false;
  for (TSNode s = ts_node_prev_named_sibling(node); !is_null(s); s = ts_node_prev_named_sibling(s)) {
    std::string_view kind = node_kind(s);
    if (kind == "attribute_item") continue;
    if (kind == "line_comment") {
      std::string_view t = trim_space(node_text(s, src));
      // An ordinary `//` comment ends the run, so doc lines above it are not joined to the ones
      // below.
      if (!t.starts_with("///")) break;
      t.remove_prefix(3);
      // Just one space is removed, so the deeper indentation of an example inside the docs
      // survives.
      if (t.starts_with(' ')) t.remove_prefix(1);
      entries.emplace_back(t);
      any = true;
      continue;
    }
    if (kind == "block_comment") {
      std::string_view t = trim_space(node_text(s, src));
      if (t.starts_with("/**")) {
        if (std::optional<std::string> e = block_doc_text(t)) {
          entries.push_back(std::move(*e));
          any = true;
        }
      }
    }
    break;
  }
  if (!any) return std::nullopt;
  std::string out;
  // The entries are stored bottom up: for `/// a` above `/// b` they are b, a. Reading them in
  // reverse restores source order, with a newline between them.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it != entries.rbegin()) out += '\n';
    out += *it;
  }
  return out;
}

// Gives the bare last name of a type without its path or type arguments: `fmt::Display` gives
// `Display` and `Vec<T>` gives `Vec`. Tuples, slices, references and other kinds give nullopt, and
// callers must handle that.
std::optional<std::string> simple_type_name(TSNode node, std::string_view src) {
  std::string_view kind = node_kind(node);
  if (kind == "type_identifier") return std::string(node_text(node, src));
  if (kind == "scoped_type_identifier") {
    std::optional<std::string> last;
    for (TSNode c : node_children(node)) {
      // The last match wins because the name stands after its path.
      if (node_kind(c) == "type_identifier") last = std::string(node_text(c, src));
    }
    return last;
  }
  if (kind == "generic_type") {
    // The type arguments sit inside a child node of their own, so the `T` of `Vec<T>` is not a
    // direct child and cannot be mistaken for the name.
    for (TSNode c : node_children(node)) {
      std::string_view ck = node_kind(c);
      if (ck == "scoped_type_identifier") return simple_type_name(c, src);
      if (ck == "type_identifier") return std::string(node_text(c, src));
    }
  }
  return std::nullopt;
}

// The prefix picks the kind of attribute to look in. A matching attribute that holds no name does
// not end the search, so a later one can still supply it.
std::optional<std::string> python_name_from_attributes(const Attributes& attrs, std::string_view prefix) {
  for (const std::string& a : attrs) {
    if (!contains(a, prefix)) continue;
    if (std::optional<std::string> name = py_name_in(a)) return name;
  }
  return std::nullopt;
}

// --- calls and references --------------------------------------------------

std::string_view after_last(std::string_view t, std::string_view sep) {
  // Text without the separator comes back whole, so a bare name passes through unchanged. The
  // result views the same bytes as the argument.
  size_t at = t.rfind(sep);
  return at == std::string_view::npos ? t : t.substr(at + sep.size());
}

// Records a call under a bare name, or under the last two parts of its path or receiver joined by
// a dot. `load()` gives `load`, `a::B::new()` gives `B.new`, `self.run()` gives `run` and
// `self.db.get()` gives `db.get`. Other callee shapes, such as a closure in parentheses, record
// nothing.
void record_call(TSNode callee, uint32_t line, std::string_view src, std::vector<NameLine>& calls) {
  std::string_view kind = node_kind(callee);
  if (kind == "identifier") {
    calls.emplace_back(std::string(node_text(callee, src)), line);
  } else if (kind == "scoped_identifier") {
    std::string_view t = node_text(callee, src);
    std::vector<std::string_view> pieces;
    size_t i = 0;
    // Splits the path at each `::`; `a::B::new` becomes a, B, new. The last piece is pushed before
    // the loop ends, so there is at least one piece and front() and back() below are valid.
    for (;;) {
      size_t j = t.find("::", i);
      if (j == std::string_view::npos) {
        pieces.push_back(t.substr(i));
        break;
      }
      pieces.push_back(t.substr(i, j - i));
      i = j + 2;
    }
    // `Self` is dropped so that `Self::walk()` is recorded as `walk`, the same as `self.walk()`.
    // The recursion check in extract_rust_function compares against that bare name.
    if (pieces.size() == 1 || pieces.front() == "Self") {
      calls.emplace_back(std::string(pieces.back()), line);
    } else {
      calls.emplace_back(std::string(pieces[pieces.size() - 2]) + "." + std::string(pieces.back()), line);
    }
  } else if (kind == "field_expression") {
    TSNode field = field_child(callee, "field");
    if (is_null(field)) field = first_child_of_kind(callee, "field_identifier");
    if (is_null(field)) return;
    std::string method(node_text(field, src));
    TSNode value = field_child(callee, "value");
    if (is_null(value)) {
      calls.emplace_back(std::move(method), line);
      return;
    }
    // Works on the raw source text of the receiver: `self.cache` becomes `cache` and
    // `config::STORE` becomes `STORE`. A receiver that is itself a call keeps its argument text,
    // so `a.b().c()` is recorded as `b().c`.
    std::string_view receiver = after_last(after_last(node_text(value, src), "."), "::");
    if (receiver == "self" || receiver == "Self") {
      calls.emplace_back(std::move(method), line);
    } else {
      calls.emplace_back(std::string(receiver) + "." + method, line);
    }
  } else if (kind == "generic_function") {
    // `parse::<u32>()` wraps the real callee together with its type arguments, so the callee is
    // unwrapped and recorded by its own kind. None of the three kinds accepted here recurses
    // again, which limits the recursion to one level.
    for (TSNode c : node_children(callee)) {
      std::string_view ck = node_kind(c);
      if (ck == "scoped_identifier" || ck == "field_expression" || ck == "identifier") {
        record_call(c, line, src, calls);
        return;
      }
    }
  }
}

// The call-shaped runs `name(...)` of a macro's token trees, with an explicit
// stack of (children, position) frames in place of recursion.
void collect_macro_calls(TSNode tree, std::string_view src, std::vector<NameLine>& calls) {
  struct Frame {
    std::vector<TSNode> kids;
    size_t i = 0;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{node_children(tree)});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.i >= f.kids.size()) {
      stack.pop_back();
      continue;
    }
    TSNode c = f.kids[f.i];
    std::string_view kind = node_kind(c);
    // The grammar leaves a macro's arguments as loose tokens, so a call is told by its shape: a
    // name directly followed by a tree that opens with a parenthesis. In `println!("{}", size(x))`
    // that finds `size`. A method call is recorded by its bare name, since the receiver and the
    // dot are separate tokens.
    if ((kind == "identifier" || kind == "scoped_identifier" || kind == "generic_function") &&
        f.i + 1 < f.kids.size() && node_kind(f.kids[f.i + 1]) == "token_tree" &&
        node_text(f.kids[f.i + 1], src).starts_with("(")) {
      TSNode args = f.kids[f.i + 1];
      // Passes both the name and its arguments. The position must move before the push, because
      // growing the stack can move the frames and leave `f` dangling.
      f.i += 2;
      record_call(c, start_line(c), src, calls);
      stack.push_back(Frame{node_children(args)});
    } else {
      f.i += 1;
      // Groups that are not call arguments, such as `[...]` and `{...}`, are searched as well,
      // since calls may stand inside them.
      if (kind == "token_tree") stack.push_back(Frame{node_children(c)});
    }
  }
}

// Judges by spelling alone: capitals, digits and underscores, with at least one letter. `MAX_LEN`
// and `X2` pass; `T` is too short, `_1` has no letter and `Max` has lower case. A type or variant
// written wholly in capitals passes too.
bool is_constant_like_name(std::string_view t) {
  if (t.size() < 2) return false;
  bool letter = false;
  for (char c : t) {
    if (c >= 'A' && c <= 'Z') {
      letter = true;
    } else if (!(c >= '0' && c <= '9') && c != '_') {
      return false;
    }
  }
  return letter;
}

// What a body's walk gathers (calls, constants referenced, functions passed
// as values) and its metrics, in one pass. All four leave out nested
// functions; the calls leave out a macro's subtree once its token trees are
// read, the constant references a scoped identifier's once its last part is
// read. Each list keeps the pre-order of a walk of its own.
Complexity walk_rust_body(TSNode body, std::string_view src, FunctionInfo& f) {
  // The largest level means that nothing is being left out.
  constexpr uint32_t kAll = std::numeric_limits<uint32_t>::max();
  // The level of the node whose subtree the calls (the constants) leave out.
  uint32_t calls_below = kAll, constants_below = kAll;
  // Scratch lists shared by the visits, so a visit must not count on what an earlier one left in
  // them.
  std::vector<TSNode> kids;
  std::vector<TSNode> trees;
  auto visit = [&](TSNode n, std::string_view kind, uint32_t level) {
    // In pre-order, a node at the same level or a lower one lies outside the subtree being left
    // out. A macro at level 3 sets calls_below to 3; nodes at level 4 and deeper stay skipped, and
    // the next node at level 3 or less ends the skip. This reset must come before the tests below.
    if (level <= calls_below) calls_below = kAll;
    if (level <= constants_below) constants_below = kAll;
    const bool call = kind == "call_expression";
    if (calls_below == kAll) {
      if (kind == "macro_invocation") {
        node_children(n, kids);
        trees.clear();
        for (TSNode c : kids) {
          if (node_kind(c) == "token_tree") trees.push_back(c);
        }
        for (TSNode t : trees) collect_macro_calls(t, src, f.calls);
        // collect_macro_calls has already gone through the token trees, so calls met further down
        // must not be recorded again.
        calls_below = level;
      } else if (call) {
        TSNode callee = field_child(n, "function");
        // In a call expression the callee is written first, so the first child serves when the
        // grammar gives no `function` field.
        if (is_null(callee) && ts_node_child_count(n) > 0) callee = ts_node_child(n, 0);
        if (!is_null(callee)) record_call(callee, start_line(n), src, f.calls);
      }
    }
    if (constants_below == kAll) {
      if (kind == "scoped_identifier") {
        std::string_view last = after_last(node_text(n, src), "::");
        if (is_constant_like_name(last)) f.references.emplace_back(std::string(last), start_line(n));
        // Set even when the last part is not constant-like. For `CONFIG::load` this keeps the
        // inner identifier `CONFIG` from being recorded on its own, and for `limits::MAX_LEN` it
        // keeps `MAX_LEN` from being counted twice.
        constants_below = level;
      } else if (kind == "identifier") {
        std::string_view t = node_text(n, src);
        if (is_constant_like_name(t)) f.references.emplace_back(std::string(t), start_line(n));
      }
    }
    // Looks for functions passed as values, as `parse_line` in `lines.map(parse_line)`. A plain
    // variable looks the same in the tree, so these are candidates rather than proven functions.
    // Neither of the two skips above applies here.
    if (call) {
      TSNode args = field_child(n, "arguments");
      if (!is_null(args)) {
        node_children(args, kids);
        for (TSNode c : kids) {
          std::string_view ck = node_kind(c);
          std::string_view t;
          if (ck == "scoped_identifier") {
            t = after_last(node_text(c, src), "::");
          } else if (ck == "identifier") {
            t = node_text(c, src);
          } else {
            continue;
          }
          // The length test drops one-letter variables such as `x`, and the lower-case start drops
          // constructors such as `Some` as well as constants.
          if (t.size() >= 2 && t[0] >= 'a' && t[0] <= 'z') f.references_fn.emplace_back(std::string(t), start_line(c));
        }
      }
    }
  };
  return complexity_walk(body, complexity_kinds(ComplexityLanguage::Rust), visit);
}

void sort_unique(std::vector<NameLine>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// --- functions -------------------------------------------------------------

struct FunctionContext {
  // The strings behind these views belong to the caller and must outlive the context. Callers fill
  // the struct by position, so reordering the fields changes what they pass.
  std::string_view module_path;
  std::string_view file_path;
  bool is_method = false;
  // The bare name of the impl's type or of the trait, used in the qualified name and as the
  // receiver's type; empty for a free function.
  std::optional<std::string_view> owner;
  // Set for a block under `#[pymethods]`, whose methods are exposed without an attribute of their
  // own.
  bool in_pymethods = false;
  // Inherited from the enclosing module or block, because a helper inside `#[cfg(test)] mod tests`
  // carries no mark itself.
  bool in_test_module = false;
};

// Builds the record of a free function, a method or a trait's signature without a body. The
// attributes decide the test, Python and C marks, and the body walk writes calls and references
// straight into the record. The recursion check needs those calls, so it has to come after the
// walk.
FunctionInfo extract_rust_function(TSNode node, std::string_view src, const FunctionContext& ctx) {
  FunctionInfo f;
  f.name = first_child_text_of_kind(node, src, "identifier").value_or("unknown");
  // With module path `crate::net`, owner `Client` and name `send`, this gives
  // `crate::net::Client::send`.
  f.qualified_name = std::string(ctx.module_path) + "::";
  if (ctx.owner) f.qualified_name += std::string(*ctx.owner) + "::";
  f.qualified_name += f.name;
  const Attributes attrs = preceding_attributes(node, src);
  TSNode body = first_child_of_kind(node, "block");

  // `#[pyfunction` is left unclosed so that the form with arguments, `#[pyfunction(...)]`, matches
  // as well.
  const bool python_exposed = ctx.in_pymethods || any_contains(attrs, "#[pyfunction") || any_contains(attrs, "#[new]");
  const bool exported_to_c = any_contains(attrs, "#[no_mangle]");
  // Test code: a test, or code only the tests' build compiles (whose
  // functions nothing outside the tests can call).
  const bool is_test = ctx.in_test_module || any_test_only_cfg(attrs) ||
                       std::any_of(attrs.begin(), attrs.end(), [](const std::string& a) {
                         // The plain attributes are compared whole, while the last two are matched
                         // as open prefixes because they can take arguments, as in
                         // `#[tokio::test(flavor = "multi_thread")]`.
                         return a == "#[test]" || a == "#[bench]" || contains(a, "#[tokio::test") ||
                                contains(a, "#[rstest");
                       });
  const bool is_pymodule = any_contains(attrs, "#[pymodule]");

  f.visibility = rust_visibility(node, src);
  // A function private in Rust can still be reached from Python once it is exposed. A visibility
  // written in the source is kept.
  if (python_exposed && f.visibility == "private") f.visibility = "pub(py)";
  // Written for each function, false included, and also true for a `#[pyfunction]`. The other
  // marks are present only when they hold, so readers of the metadata must allow for missing keys.
  f.metadata["is_pymethod"] = python_exposed;
  if (is_test) f.metadata["is_test"] = true;
  if (python_exposed || exported_to_c) {
    f.metadata["is_ffi"] = true;
    // Python takes precedence when a function is exposed both ways.
    f.metadata["ffi_kind"] = python_exposed ? "pyo3" : "extern_c";
    if (std::optional<std::string> py_name = python_name_from_attributes(attrs, "#[pyfunction")) {
      f.metadata["py_name"] = *py_name;
    }
  }
  // A module initialiser need not carry any of the attributes tested above, so its marks are set
  // separately, replacing an earlier "extern_c".
  if (is_pymodule) {
    f.metadata["is_pymodule"] = true;
    f.metadata["is_ffi"] = true;
    f.metadata["ffi_kind"] = "pyo3";
  }

  // Stays empty for a signature without a body, which then keeps the default branch count and
  // nesting.
  std::optional<Complexity> metrics;
  if (!is_null(body)) {
    metrics = walk_rust_body(body, src, f);
    // The two reference lists are sorted and lose their repeats, while the calls keep the order of
    // the walk and their repeats.
    sort_unique(f.references);
    sort_unique(f.references_fn);
  }

  TSNode params = first_child_of_kind(node, "parameters");
  if (!is_null(params)) {
    std::vector<TSNode> parts;
    bool receiver_done = false;
    for (TSNode p : node_children(params)) {
      std::string_view kind = node_kind(p);
      if (kind == "variadic_parameter") {
        f.parameters.push_back(Parameter{"...", std::nullopt, std::nullopt, ParameterKind::Variadic});
      } else if (kind == "parameter") {
        node_children(p, parts);
        std::optional<std::string> name, type;
        for (TSNode c : parts) {
          std::string_view ck = node_kind(c);
          if (ck == "identifier" && !name) name = std::string(node_text(c, src));
          // Type nodes are told by the name of their kind: type_identifier, primitive_type,
          // reference_type and generic_type all contain "type".
          if (contains(ck, "type")) type = std::string(node_text(c, src));
        }
        // A parameter that destructures, such as `(a, b): (u8, u8)`, has no identifier child of
        // its own and is neither listed nor counted.
        if (name) f.parameters.push_back(Parameter{std::move(*name), std::move(type), std::nullopt, ParameterKind::Positional});
      } else if (kind == "self_parameter" && ctx.is_method && ctx.owner && !receiver_done) {
        receiver_done = true;
        std::string_view t = node_text(p, src);
        // For owner `Client`, `&mut self` gives `&mut Client`, `&self` gives `&Client` and `self`
        // gives `Client`. `&mut` must be tested first because it also contains `&`.
        std::string type = contains(t, "&mut") ? "&mut " + std::string(*ctx.owner)
                           : contains(t, "&")  ? "&" + std::string(*ctx.owner)
                                               : std::string(*ctx.owner);
        f.parameters.insert(f.parameters.begin(),
                            Parameter{"self", std::move(type), std::nullopt, ParameterKind::Receiver});
      }
    }
  }
  uint32_t count = 0;
  // The receiver is left out, so `fn send(&self, data: &[u8])` counts 1. A variadic `...` counts
  // as one parameter.
  for (const Parameter& p : f.parameters) count += p.kind != ParameterKind::Receiver;
  f.param_count = count;

  if (metrics) {
    f.branch_count = metrics->branch_count;
    f.max_nesting = metrics->max_nesting;
  }
  // A bare match is enough because record_call strips `self` and `Self`. `other.walk()` is
  // recorded as `other.walk` and so does not make `walk` recursive.
  f.is_recursive = std::any_of(f.calls.begin(), f.calls.end(), [&](const NameLine& c) { return c.first == f.name; });
  f.docstring = rust_doc_comment(node, src);
  f.procedures = extract_procedure_names(f.docstring);

  // The list includes unnamed tokens, without which the `->` below could not be found.
  std::vector<TSNode> children = node_children(node);
  for (TSNode c : children) {
    if (node_kind(c) != "function_modifiers") continue;
    for (TSNode m : node_children(c)) {
      if (node_kind(m) == "async") f.is_async = true;
    }
  }
  // Joins the parts before the body with single spaces, so `fn add(a: i32) -> i32` reads `fn add
  // (a: i32) -> i32`. Without a body the loop runs to the last child.
  for (TSNode c : children) {
    if (node_kind(c) == "block") break;
    if (!f.signature.empty()) f.signature += ' ';
    f.signature += node_text(c, src);
  }
  // The arrow is an unnamed token, and the first child after it is the return type. Stopping there
  // keeps a `where` clause out. With no arrow, return_type stays unset.
  for (size_t i = 0; i < children.size(); ++i) {
    if (ts_node_is_named(children[i]) || node_text(children[i], src) != "->") continue;
    for (size_t j = i + 1; j < children.size(); ++j) {
      if (node_kind(children[j]) != "block") {
        f.return_type = std::string(node_text(children[j], src));
        break;
      }
    }
    break;
  }
  f.type_parameters = child_text_of_kind(node, src, "type_parameters");
  f.file_path = std::string(ctx.file_path);
  f.line_number = start_line(node);
  f.end_line = end_line(node);
  f.is_method = ctx.is_method;
  return f;
}

// --- items -----------------------------------------------------------------

struct Walk {
  std::string_view src;
  std::string_view file_path;
  // References, so that the extractors all append to the same two objects; the caller must keep
  // both alive for the whole walk.
  FileInfo& file;
  ParseResult& out;
};

// A field declaration's name, visibility and type ("pub(crate)", "pub" or
// "private").
struct FieldParts {
  // Absent when no identifier stands before the colon; callers skip such a field.
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::string visibility = "private";
};

// Reads the children from left to right with the colon as the divide: the identifier before it is
// the name, the first named node after it the type. `pub(crate) id: u32` gives "pub(crate)", `id`
// and `u32`.
FieldParts field_parts(TSNode decl, std::string_view src) {
  FieldParts p;
  bool after_colon = false;
  for (TSNode c : node_children(decl)) {
    std::string_view kind = node_kind(c);
    if (!ts_node_is_named(c)) {
      if (node_text(c, src) == ":") after_colon = true;
      continue;
    }
    if (kind == "visibility_modifier") {
      p.visibility = visibility_of_modifier(node_text(c, src));
    } else if (!after_colon && (kind == "identifier" || kind == "field_identifier")) {
      p.name = std::string(node_text(c, src));
    } else if (after_colon && !p.type) {
      p.type = std::string(node_text(c, src));
    }
  }
  return p;
}

void extract_rust_items(TSNode node, const Walk& w, const std::string& module_path, bool in_test_module);

// Records the struct, then one entry for each named field under the struct's qualified name: field
// `id` of `crate::db::Row` becomes `crate::db::Row::id`. A tuple struct or unit struct has no
// field_declaration_list and adds no fields.
void struct_item(TSNode child, const Walk& w, const std::string& module_path) {
  TypeInfo t;
  t.name = first_child_text_of_kind(child, w.src, "type_identifier").value_or("unknown");
  t.qualified_name = module_path + "::" + t.name;
  const Attributes attrs = preceding_attributes(child, w.src);
  const bool pyclass = any_contains(attrs, "#[pyclass");
  t.visibility = rust_visibility(child, w.src);
  if (pyclass && t.visibility == "private") t.visibility = "pub(py)";
  t.kind = "struct";
  t.file_path = std::string(w.file_path);
  t.docstring = rust_doc_comment(child, w.src);
  t.type_parameters = child_text_of_kind(child, w.src, "type_parameters");
  t.line_number = start_line(child);
  t.end_line = end_line(child);
  t.metadata["is_pyclass"] = pyclass;
  if (pyclass) {
    if (std::optional<std::string> py_name = python_name_from_attributes(attrs, "#[pyclass")) {
      t.metadata["py_name"] = *py_name;
    }
  }
  // Copied before the struct's record is moved into the result, because the fields below still
  // need the name.
  const std::string owner = t.qualified_name;
  w.out.types.push_back(std::move(t));
  TSNode list = first_child_of_kind(child, "field_declaration_list");
  if (is_null(list)) return;
  for (TSNode decl : node_children(list)) {
    if (node_kind(decl) != "field_declaration") continue;
    FieldParts p = field_parts(decl, w.src);
    if (!p.name) continue;
    FieldInfo f;
    // Must come before the next line, which moves the name away.
    f.qualified_name = owner + "::" + *p.name;
    f.name = std::move(*p.name);
    f.owner = owner;
    f.visibility = std::move(p.visibility);
    f.file_path = std::string(w.file_path);
    f.type_annotation = std::move(p.type);
    f.line_number = start_line(decl);
    w.out.fields.push_back(std::move(f));
  }
}

// Fills two parallel lists, the variant names and a JSON object describing each variant's shape.
// In `enum Shape { Empty, Circle(f64), Rect { w: f64 } }` the kinds are unit, tuple and struct;
// the field of `Circle` has just a type, that of `Rect` a name and a type.
void enum_item(TSNode child, const Walk& w, const std::string& module_path) {
  EnumInfo e;
  e.name = first_child_text_of_kind(child, w.src, "type_identifier").value_or("unknown");
  e.qualified_name = module_path + "::" + e.name;
  e.visibility = rust_visibility(child, w.src);
  e.file_path = std::string(w.file_path);
  e.docstring = rust_doc_comment(child, w.src);
  e.line_number = start_line(child);
  e.end_line = end_line(child);
  std::vector<nlohmann::json> details;
  for (TSNode list : node_children(child)) {
    if (node_kind(list) != "enum_variant_list") continue;
    for (TSNode variant : node_children(list)) {
      if (node_kind(variant) != "enum_variant") continue;
      std::optional<std::string> name = first_child_text_of_kind(variant, w.src, "identifier");
      if (!name) continue;
      nlohmann::json d = nlohmann::json::object();
      d["name"] = *name;
      // Holds unless a child below shows fields; an explicit value such as `A = 1` leaves it
      // unchanged.
      d["kind"] = "unit";
      for (TSNode c : node_children(variant)) {
        std::string_view kind = node_kind(c);
        if (kind == "ordered_field_declaration_list") {
          d["kind"] = "tuple";
          nlohmann::json fields = nlohmann::json::array();
          for (TSNode fc : node_children(c)) {
            // Parentheses and commas are unnamed and a modifier is no type, so these are dropped
            // and the types remain.
            if (!ts_node_is_named(fc) || node_kind(fc) == "visibility_modifier") continue;
            fields.push_back(nlohmann::json{{"type", std::string(node_text(fc, w.src))}});
          }
          d["fields"] = std::move(fields);
        } else if (kind == "field_declaration_list") {
          d["kind"] = "struct";
          nlohmann::json fields = nlohmann::json::array();
          for (TSNode fc : node_children(c)) {
            if (node_kind(fc) != "field_declaration") continue;
            FieldParts p = field_parts(fc, w.src);
            if (!p.name) continue;
            nlohmann::json fo = nlohmann::json::object();
            fo["name"] = *p.name;
            if (p.type) fo["type"] = *p.type;
            fields.push_back(std::move(fo));
          }
          d["fields"] = std::move(fields);
        }
      }
      // Both lists grow together, so the same index means the same variant in each. The name was
      // copied into the JSON object above and can be moved here.
      e.variants.push_back(std::move(*name));
      details.push_back(std::move(d));
    }
  }
  // An enum without variants leaves json_values unset rather than holding an empty list.
  if (!details.empty()) e.json_values = std::move(details);
  w.out.enums.push_back(std::move(e));
}

// Records the trait and files its methods under an inherent group that bears the trait's qualified
// name. Each method is stored twice, as a copy in the group and as the original in the function
// list. Required methods without a body are included.
void trait_item(TSNode child, const Walk& w, const std::string& module_path, bool in_test_module) {
  TraitInfo t;
  t.name = first_child_text_of_kind(child, w.src, "type_identifier").value_or("unknown");
  t.qualified_name = module_path + "::" + t.name;
  t.kind = "trait";
  t.visibility = rust_visibility(child, w.src);
  t.file_path = std::string(w.file_path);
  t.docstring = rust_doc_comment(child, w.src);
  t.type_parameters = child_text_of_kind(child, w.src, "type_parameters");
  t.line_number = start_line(child);
  t.end_line = end_line(child);
  // Copied before the record is moved away. The context below also views `name`, so this copy has
  // to live until the methods are done.
  const std::string name = t.name, qualified = t.qualified_name;
  w.out.traits.push_back(std::move(t));
  ImplInfo group;
  group.type_name = qualified;
  group.kind = "inherent";
  TSNode body = first_child_of_kind(child, "declaration_list");
  if (!is_null(body)) {
    FunctionContext ctx{module_path, w.file_path, true, std::string_view(name), false, in_test_module};
    for (TSNode m : node_children(body)) {
      std::string_view kind = node_kind(m);
      if (kind != "function_item" && kind != "function_signature_item") continue;
      FunctionInfo f = extract_rust_function(m, w.src, ctx);
      group.methods.push_back(f.clone());
      w.out.functions.push_back(std::move(f));
    }
  }
  // A trait without methods adds no group, whereas impl_item records even an empty block.
  if (!group.methods.empty()) w.out.impls.push_back(std::move(group));
}

// The name of the type an impl block is written for, seen through any
// references and raw pointers; a primitive type is named by its own text.
// Absent for types without a bare name (tuples, slices, arrays, `dyn`).
std::optional<std::string> implemented_type_name(TSNode type, std::string_view src) {
  while (!is_null(type) && (node_kind(type) == "reference_type" || node_kind(type) == "pointer_type")) {
    // Going by the field steps over a lifetime and `mut`: `&'a mut Node` leads to `Node` in one
    // turn, `&&Node` in two. A missing field gives a null node, which ends the loop.
    type = field_child(type, "type");
  }
  if (is_null(type)) return std::nullopt;
  // simple_type_name gives nullopt for primitives, so `str` and `u32` are answered here.
  if (node_kind(type) == "primitive_type") return std::string(node_text(type, src));
  return simple_type_name(type, src);
}

// Looks through the item's own type parameters, which the tree may hold plain, as `T`, or with a
// bound, as `R: Read`. Other kinds, such as lifetimes, become a zeroed node that counts as null
// and is passed over.
bool is_type_parameter_of(TSNode item, std::string_view name, std::string_view src) {
  TSNode params = first_child_of_kind(item, "type_parameters");
  if (is_null(params)) return false;
  for (TSNode p : node_children(params)) {
    std::string_view kind = node_kind(p);
    TSNode ident = kind == "type_parameter"               ? field_child(p, "name")
                   : kind == "constrained_type_parameter" ? field_child(p, "left")
                   : kind == "type_identifier"            ? p
                                                          : TSNode{};
    if (!is_null(ident) && node_text(ident, src) == name) return true;
  }
  return false;
}

// Works out the type a block is written for and the trait, if there is one, then records the block
// with its methods. `impl fmt::Display for Node<T>` gives type `Node`, target `Display` and kind
// "implements"; `impl Node` gives `Node` and "inherent".
void impl_item(TSNode child, const Walk& w, const std::string& module_path, bool in_test_module) {
  const bool in_pymethods = any_contains(preceding_attributes(child, w.src), "#[pymethods]");
  // The nameable types on each side of the `for` token. Type parameters, a `where` clause,
  // references and tuples are of other kinds and enter neither list, which is why an empty `after`
  // falls back on the `type` field below.
  std::vector<TSNode> before, after;
  bool has_for = false;
  for (TSNode c : node_children(child)) {
    if (!ts_node_is_named(c)) {
      if (node_text(c, w.src) == "for") has_for = true;
      continue;
    }
    std::string_view kind = node_kind(c);
    if (kind == "type_identifier" || kind == "scoped_type_identifier" || kind == "generic_type") {
      (has_for ? after : before).push_back(c);
    }
  }
  std::optional<std::string> type_name, trait_name;
  if (has_for) {
    // `impl Display for &Node` and `impl Sealed for str` belong to Node and
    // str, never to the trait.
    type_name = implemented_type_name(after.empty() ? field_child(child, "type") : after.front(), w.src);
    // A blanket implementation (`impl<R: Read> Read for &mut R`) is written
    // for a type parameter, which is no entity of the tree.
    if (type_name && is_type_parameter_of(child, *type_name, w.src)) type_name.reset();
    // Set only when the type has a name. Otherwise the fallback below takes the trait as the type,
    // and an empty trait_name makes the block "inherent".
    if (type_name && !before.empty()) trait_name = simple_type_name(before.front(), w.src);
  }
  if (!type_name && !before.empty()) {
    // No "for", or nothing nameable after it (`impl Trait for (A, B)`), or a
    // blanket implementation: the block reads as if it had no "for".
    type_name = simple_type_name(before.front(), w.src);
  }
  // With no name to file it under, as for `impl dyn Shape`, the block and its methods are left
  // out.
  if (!type_name) return;
  ImplInfo impl;
  impl.type_name = *type_name;
  impl.kind = trait_name ? "implements" : "inherent";
  impl.target = trait_name;
  // The name the type has if it is declared in the block's own module; type_name itself stays
  // bare.
  impl.local_name = module_path + "::" + *type_name;
  impl.file_path = std::string(w.file_path);
  TSNode body = first_child_of_kind(child, "declaration_list");
  if (!is_null(body)) {
    // The context views type_name, so that string is copied into the record above, not moved.
    FunctionContext ctx{module_path, w.file_path, true, std::string_view(*type_name), in_pymethods, in_test_module};
    for (TSNode m : node_children(body)) {
      // Associated constants and types are passed over.
      if (node_kind(m) != "function_item") continue;
      FunctionInfo f = extract_rust_function(m, w.src, ctx);
      impl.methods.push_back(f.clone());
      w.out.functions.push_back(std::move(f));
    }
  }
  w.out.impls.push_back(std::move(impl));
}

// Handles `const`, `static` and `type` items by reading their parts from left to right, with `:`
// and `=` as markers. `const MAX: u32 = 10;` gives annotation `u32` and preview `10`. For `type Id
// = u64;` the part after `=` becomes the annotation, and there is no preview.
void value_item(TSNode child, const Walk& w, const std::string& module_path) {
  const bool is_type = node_kind(child) == "type_item";
  std::optional<std::string> name =
      first_child_text_of_kind(child, w.src, is_type ? "type_identifier" : "identifier");
  if (!name) return;
  ConstantInfo c;
  std::optional<std::string> type, value;
  bool after_colon = false, after_eq = false;
  for (TSNode part : node_children(child)) {
    if (!ts_node_is_named(part)) {
      std::string_view t = node_text(part, w.src);
      if (t == ":") after_colon = true;
      if (t == "=") after_eq = true;
      continue;
    }
    if (after_eq) {
      // The first named node after `=` is the whole value. The length limit applies to an alias's
      // target too, since it goes through the same variable.
      value = take_chars(node_text(part, w.src), kPreviewChars);
      break;
    }
    if (after_colon && !type && !is_type) type = std::string(node_text(part, w.src));
  }
  c.qualified_name = module_path + "::" + *name;
  c.name = std::move(*name);
  c.visibility = rust_visibility(child, w.src);
  c.file_path = std::string(w.file_path);
  c.line_number = start_line(child);
  if (is_type) {
    c.kind = "type_alias";
    c.type_annotation = std::move(value);
  } else {
    c.kind = node_kind(child) == "const_item" ? "constant" : "static";
    c.type_annotation = std::move(type);
    c.value_preview = std::move(value);
  }
  w.out.constants.push_back(std::move(c));
}

// Handles the direct children of a file's root or of an inline module's body. Function bodies are
// not searched for items, so a struct declared inside a function is not recorded. Once the test
// flag is set it stays set for everything nested below.
void extract_rust_items(TSNode node, const Walk& w, const std::string& module_path, bool in_test_module) {
  for (TSNode child : node_children(node)) {
    std::string_view kind = node_kind(child);
    if (kind == "mod_item") {
      std::optional<std::string> name = first_child_text_of_kind(child, w.src, "identifier");
      if (!name) continue;
      TSNode body = first_child_of_kind(child, "declaration_list");
      const bool test = in_test_module || any_test_only_cfg(preceding_attributes(child, w.src));
      if (is_null(body)) {
        // The file of a test-only module is test code, which the builder
        // tells once it knows the module's file.
        if (test) w.file.test_submodules.push_back(*name);
        // Takes each `mod name;` without a body, test-only or not. It has to come last, since it
        // moves the name away.
        w.file.submodules.push_back(std::move(*name));
        continue;
      }
      // `mod b { ... }` met under `crate::a` is walked with the path `crate::a::b`.
      extract_rust_items(body, w, module_path + "::" + *name, test);
    } else if (kind == "use_declaration") {
      // Keeps the path node alone, without `pub`, `use` or the semicolon: `pub use a::{b, c};` is
      // stored as `a::{b, c}`.
      TSNode last{};
      for (TSNode c : node_children(child)) {
        std::string_view ck = node_kind(c);
        if (ck == "identifier" || ck == "scoped_identifier" || ck == "scoped_use_list" || ck == "use_wildcard") {
          last = c;
        }
      }
      if (!is_null(last)) w.file.imports.emplace_back(node_text(last, w.src));
    } else if (kind == "function_item") {
      // The function's own attributes are read by extract_rust_function, so just the inherited
      // test flag is passed on.
      FunctionContext ctx{module_path, w.file_path, false, std::nullopt, false, in_test_module};
      w.out.functions.push_back(extract_rust_function(child, w.src, ctx));
    } else if (kind == "struct_item") {
      struct_item(child, w, module_path);
    } else if (kind == "enum_item") {
      enum_item(child, w, module_path);
    } else if (kind == "trait_item" || kind == "impl_item") {
      // A block under `#[cfg(test)]` holds test code only.
      const bool test = in_test_module || any_test_only_cfg(preceding_attributes(child, w.src));
      if (kind == "trait_item") {
        trait_item(child, w, module_path, test);
      } else {
        impl_item(child, w, module_path, test);
      }
    } else if (kind == "const_item" || kind == "static_item" || kind == "type_item") {
      value_item(child, w, module_path);
    }
  }
}

// Goes by names alone: `parser_test.rs` matches by its stem and `crates/x/tests/api.rs` by its
// directory. A relative path such as `tests/api.rs` has no slash before the directory, hence the
// separate tests at the start of the path.
bool is_rust_test_file(std::string_view filename, std::string_view file_path) {
  size_t dot = filename.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? filename : filename.substr(0, dot);
  return stem == "tests" || stem.ends_with("_test") || stem.ends_with("_tests") || stem.starts_with("test_") ||
         contains(file_path, "/tests/") || contains(file_path, "/benches/") || file_path.starts_with("tests/") ||
         file_path.starts_with("benches/");
}

}  // namespace

// Turns a path into a module path: under `crate`, `net/http.rs` gives `crate::net::http`,
// `net/mod.rs` gives `crate::net` and `lib.rs` gives `crate`. An empty path gives the crate name
// alone.
std::string rust_module_path(std::string_view crate_module, std::string_view path) {
  std::vector<std::string_view> parts = plain_components(path);
  if (!parts.empty()) {
    std::string_view& last = parts.back();
    if (last.ends_with(".rs")) {
      // Shortens the element inside the vector, since `last` is a reference to it; after pop_back
      // that reference must not be used.
      last.remove_suffix(3);
      if (last == "mod" || last == "lib") parts.pop_back();
    }
  }
  std::string out(crate_module);
  for (std::string_view p : parts) {
    // The root of an absolute path names no module.
    if (p == "/") continue;
    out += "::";
    out += p;
  }
  return out;
}

std::span<const std::string_view> RustParser::extensions() const { return kExtensions; }
std::span<const std::string_view> RustParser::builtin_names() const { return kBuiltinNames; }
std::span<const Grammar> RustParser::grammars() const { return kGrammarsUsed; }

ParseResult RustParser::parse_source(const SourceFile& file) const {
  ParseResult out;
  const std::string_view src = file.text;
  // Under a crate's source root the path below it is the module path; the
  // builder, which reads Cargo.toml, names a workspace member's modules after
  // its crate.
  FileInfo info = file_info(file, rust_module_path("crate", file.module_path),
                            is_rust_test_file(file.filename, file.file_path));
  if (skipped_as_generated(file, info, out)) return out;
  // The nodes point into this tree and their text is cut from src, so both must stay alive until
  // the items and annotations have been read.
  TsTree tree = parse_tree(Grammar::Rust, src);
  // Without a tree the function returns before any item is read, and no file record is added here.
  if (!tree) return out;
  TSNode root = ts_tree_root_node(tree.get());
  Walk w{src, file.file_path, info, out};
  extract_rust_items(root, w, info.module, info.is_test);
  info.annotations = extract_annotations(root, src, kCommentKinds);
  // Comes last because the walk and the annotations still write into the record; after the move,
  // the reference held in `w` must not be used.
  out.files.push_back(std::move(info));
  return out;
}

}  // namespace ombrix::code_tree
