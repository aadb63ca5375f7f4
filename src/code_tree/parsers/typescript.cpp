#include "code_tree/parsers/typescript.h"

#include <algorithm>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "code_tree/parsers/shared.h"
#include "common/text.h"

// Where the grammars put what this parser reads, when it is not where a
// plain reading of the node names suggests (the tests check that every kind
// read occurs in sample trees):
//
// - class heritage: TypeScript nests extends_clause and implements_clause in
//   class_heritage; in JavaScript class_heritage holds the extended
//   expression itself. An interface's extended types sit in
//   extends_type_clause, and `implements a.B` is a nested_type_identifier.
// - `function () {}` as a value is a function_expression; "function" is only
//   the keyword token.
// - decorators: a class's are children of the class node in both grammars
//   (those written before `export` are its siblings in the export
//   statement); a member's are its previous siblings in TypeScript and its
//   children in JavaScript.
// - a TypeScript `...rest` parameter is a required_parameter around a
//   rest_pattern; JavaScript has the bare rest_pattern.
// - class fields: public_field_definition (TypeScript), field_definition
//   (JavaScript); interface members sit in interface_body.
namespace ombrix::code_tree {

namespace {

constexpr std::string_view kTypeScriptExtensions[] = {"ts", "tsx"};
constexpr std::string_view kJavaScriptExtensions[] = {"js", "jsx", "mjs"};
constexpr Grammar kTypeScriptGrammars[] = {Grammar::TypeScript, Grammar::Tsx};
constexpr Grammar kJavaScriptGrammars[] = {Grammar::JavaScript};

// One list for both languages.
constexpr std::string_view kBuiltinNames[] = {
    "push", "pop", "shift", "unshift", "map", "filter", "reduce", "forEach", "find", "findIndex",
    "some", "every", "includes", "indexOf", "slice", "splice", "concat", "join", "flat", "flatMap",
    "sort", "reverse", "keys", "values", "entries", "assign", "freeze", "hasOwnProperty",
    "toString", "valueOf", "trim", "split", "replace", "match", "test", "search", "startsWith",
    "endsWith", "substring", "toLowerCase", "toUpperCase", "then", "catch", "finally", "resolve",
    "reject", "log", "warn", "error", "info", "debug", "addEventListener", "removeEventListener",
    "querySelector", "getElementById", "createElement",
};

constexpr std::string_view kTestSuffixes[] = {
    ".test.ts", ".spec.ts", ".test.tsx", ".spec.tsx", ".test.js",
    ".spec.js", ".test.jsx", ".spec.jsx", ".test.mjs", ".spec.mjs",
};

bool is_null(TSNode n) { return ts_node_is_null(n); }
bool is_any(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// A type annotation's text without its leading ':' (or all of them), trimmed.
std::optional<std::string> annotation_text(TSNode annotation, std::string_view src, bool all_colons) {
  std::string_view t = node_text(annotation, src);
  if (all_colons) {
    while (t.starts_with(':')) t.remove_prefix(1);
  } else if (t.starts_with(':')) {
    t.remove_prefix(1);
  }
  t = trim_space(t);
  if (t.empty() && all_colons) return std::nullopt;
  return std::string(t);
}

// The child right after the first anonymous "=" child.
TSNode value_after_equals(const std::vector<TSNode>& kids, std::string_view src) {
  for (size_t i = 0; i < kids.size(); ++i) {
    if (ts_node_is_named(kids[i]) || node_text(kids[i], src) != "=") continue;
    return i + 1 < kids.size() ? kids[i + 1] : TSNode{};
  }
  return TSNode{};
}

std::optional<std::string> preview_of(TSNode n, std::string_view src) {
  if (is_null(n)) return std::nullopt;
  return take_chars(node_text(n, src), kPreviewChars);
}

std::string_view after_last_dot(std::string_view t) {
  size_t dot = t.rfind('.');
  return dot == std::string_view::npos ? t : t.substr(dot + 1);
}

// --- function records --------------------------------------------------------

std::string_view ts_name_of(TSNode node, std::string_view src) {
  for (TSNode c : node_children(node)) {
    if (is_any(node_kind(c), {"property_identifier", "type_identifier", "identifier"})) return node_text(c, src);
  }
  return "unknown";
}

TSNode ts_body_of(TSNode node) {
  for (TSNode c : node_children(node)) {
    if (is_any(node_kind(c), {"class_body", "statement_block"})) return c;
  }
  return TSNode{};
}

// `in_export`: the node's parent is an export statement. The walk knows its
// parents, and asking the tree costs a descent from the root.
std::string ts_visibility(TSNode node, std::string_view src, bool in_export) {
  if (in_export) return "export";
  TSNode m = first_child_of_kind(node, "accessibility_modifier");
  if (is_null(m)) return "private";
  std::string_view t = node_text(m, src);
  if (t == "private" || t == "protected") return std::string(t);
  return "public";
}

// The named siblings before a node, nearest first. A walk that has the
// parent's children reads them from there: the tree finds a previous sibling
// by descending from the root to the parent and along its children again.
class EarlierNamed {
 public:
  // Asks the tree.
  explicit EarlierNamed(TSNode node) : node_(node) {}
  // `before`: the parent's children before the node, in order.
  explicit EarlierNamed(std::span<const TSNode> before) : before_(before), known_(true) {}
  // The nearest earlier named sibling not handed out yet; a null node when
  // there is none.
  TSNode next() {
    if (!known_) return node_ = is_null(node_) ? node_ : ts_node_prev_named_sibling(node_);
    while (!before_.empty()) {
      TSNode s = before_.back();
      before_ = before_.first(before_.size() - 1);
      if (ts_node_is_named(s)) return s;
    }
    return TSNode{};
  }

 private:
  TSNode node_{};
  std::span<const TSNode> before_;
  bool known_ = false;
};

// The earlier siblings of kids[i].
EarlierNamed earlier_than(const std::vector<TSNode>& kids, size_t i) {
  return EarlierNamed(std::span<const TSNode>(kids.data(), i));
}

std::optional<std::string> ts_doc_comment(EarlierNamed earlier, std::string_view src) {
  TSNode prev = earlier.next();
  if (is_null(prev) || node_kind(prev) != "comment") return std::nullopt;
  std::string_view t = trim_space(node_text(prev, src));
  if (t.size() <= 2 || !t.starts_with("/**")) return std::nullopt;
  return block_doc_text(t);
}

std::string decorator_text(TSNode d, std::string_view src) {
  std::string_view t = trim_space(node_text(d, src));
  if (t.starts_with('@')) t.remove_prefix(1);
  return std::string(t);
}

// The decorators written before a declaration (its previous siblings, comments
// between them passed over) and those the grammar makes children of the
// declaration itself (a class's in both grammars, a JavaScript method's), in
// source order.
std::vector<std::string> ts_decorators(TSNode node, EarlierNamed earlier, std::string_view src) {
  std::vector<std::string> out;
  for (TSNode s = earlier.next(); !is_null(s); s = earlier.next()) {
    std::string_view kind = node_kind(s);
    if (kind == "comment") continue;
    if (kind != "decorator") break;
    out.push_back(decorator_text(s, src));
  }
  std::reverse(out.begin(), out.end());
  for (TSNode c : node_children(node)) {
    if (node_kind(c) == "decorator") out.push_back(decorator_text(c, src));
  }
  return out;
}

// The call a node of a function body makes, if any.
void collect_ts_call(TSNode n, std::string_view kind, std::string_view src, std::vector<NameLine>& calls) {
  if (kind == "new_expression") {
    TSNode id = first_child_of_kind(n, "identifier");
    if (!is_null(id)) calls.emplace_back(std::string(node_text(id, src)), start_line(n));
    return;
  }
  if (kind != "call_expression" || ts_node_child_count(n) == 0) return;
  TSNode callee = ts_node_child(n, 0);
  std::string_view ck = node_kind(callee);
  if (ck == "identifier") {
    calls.emplace_back(std::string(node_text(callee, src)), start_line(n));
    return;
  }
  if (ck != "member_expression") return;
  TSNode property = field_child(callee, "property");
  if (is_null(property)) return;
  std::string prop(node_text(property, src));
  TSNode object = field_child(callee, "object");
  if (!is_null(object)) {
    std::string_view seg = after_last_dot(node_text(object, src));
    if (!is_any(seg, {"this", "super", "window", "console", "document"})) prop = std::string(seg) + "." + prop;
  }
  calls.emplace_back(std::move(prop), start_line(n));
}

// The locals of a body declared with a type (`const x: Foo = ...`) or made
// by `new` (`let x = new Foo()`): the type a call on them reaches.
void collect_ts_locals(TSNode node, std::string_view src, std::vector<std::pair<std::string, std::string>>& locals) {
  walk_preorder(node, [&](TSNode n, uint32_t) {
    if (node_kind(n) != "variable_declarator") return true;
    TSNode name = field_child(n, "name");
    if (is_null(name) || node_kind(name) != "identifier") return true;
    TSNode type = field_child(n, "type");
    if (!is_null(type)) {
      if (std::optional<std::string> t = annotation_text(type, src, true)) {
        locals.emplace_back(std::string(node_text(name, src)), std::move(*t));
      }
      return true;
    }
    TSNode value = field_child(n, "value");
    if (!is_null(value) && node_kind(value) == "new_expression") {
      TSNode made = field_child(value, "constructor");
      if (!is_null(made)) locals.emplace_back(std::string(node_text(name, src)), std::string(node_text(made, src)));
    }
    return true;
  });
}

// The calls made under `node`, in source order, closures included.
void collect_ts_calls(TSNode node, std::string_view src, std::vector<NameLine>& calls) {
  walk_preorder(node, [&](TSNode n, uint32_t) {
    collect_ts_call(n, node_kind(n), src, calls);
    return true;
  });
}

// A parameter named by the identifier under a rest pattern, or by the text
// after its dots.
std::string rest_name(TSNode rest, std::string_view src) {
  TSNode id = first_child_of_kind(rest, "identifier");
  if (!is_null(id)) return std::string(node_text(id, src));
  std::string_view t = node_text(rest, src);
  while (t.starts_with("...")) t.remove_prefix(3);
  return std::string(trim_space(t));
}

void collect_ts_parameters(TSNode params, std::string_view src, std::vector<Parameter>& out) {
  for (TSNode p : node_children(params)) {
    std::string_view kind = node_kind(p);
    if (kind == "identifier") {
      out.push_back(Parameter{std::string(node_text(p, src)), std::nullopt, std::nullopt, ParameterKind::Positional});
    } else if (kind == "rest_pattern") {
      std::string_view t = node_text(p, src);
      while (t.starts_with("...")) t.remove_prefix(3);
      out.push_back(Parameter{std::string(trim_space(t)), std::nullopt, std::nullopt, ParameterKind::Variadic});
    } else if (kind == "required_parameter" || kind == "optional_parameter") {
      Parameter param;
      TSNode id = first_child_of_kind(p, "identifier");
      TSNode rest = first_child_of_kind(p, "rest_pattern");
      if (!is_null(id)) {
        param.name = std::string(node_text(id, src));
      } else if (!is_null(rest)) {
        // TypeScript wraps `...rest: T[]` in a parameter of its own.
        param.name = rest_name(rest, src);
        param.kind = ParameterKind::Variadic;
      } else {
        continue;
      }
      TSNode type = first_child_of_kind(p, "type_annotation");
      if (!is_null(type)) param.type_annotation = annotation_text(type, src, true);
      std::string_view whole = node_text(p, src);
      size_t eq = whole.find('=');
      if (eq != std::string_view::npos) {
        std::string_view d = trim_space(whole.substr(eq + 1));
        if (!d.empty()) param.default_value = std::string(d);
      }
      out.push_back(std::move(param));
    }
  }
}

FunctionInfo build_ts_function(TSNode node, EarlierNamed earlier, std::string_view src, std::string_view module,
                               std::string_view file_path, bool is_method, std::optional<std::string_view> class_name,
                               bool in_export) {
  FunctionInfo f;
  // One pass over the children for everything read from them.
  TSNode name{}, body{}, params{}, ret{};
  bool async_decided = false;
  for (TSNode c : node_children(node)) {
    std::string_view kind = node_kind(c);
    if (!ts_node_is_named(c)) {
      std::string_view t = node_text(c, src);
      if (t == "static" && !f.metadata.contains("is_static")) f.metadata["is_static"] = true;
      if (!async_decided && (t == "async" || t == "(" || t == "function")) {
        f.is_async = t == "async";
        async_decided = true;
      }
    } else if (is_null(name) && is_any(kind, {"property_identifier", "type_identifier", "identifier"})) {
      name = c;
    } else if (is_null(params) && kind == "formal_parameters") {
      params = c;
    } else if (is_null(ret) && kind == "type_annotation") {
      ret = c;
    }
    if (is_null(body) && (kind == "class_body" || kind == "statement_block")) body = c;
    if (is_null(body)) {
      if (!f.signature.empty()) f.signature += ' ';
      f.signature += node_text(c, src);
    }
  }
  f.name = is_null(name) ? std::string("unknown") : std::string(node_text(name, src));
  std::string prefix(module);
  if (class_name) {
    prefix += '.';
    prefix += *class_name;
  }
  f.qualified_name = dot_join(prefix, f.name);
  if (!is_null(params)) collect_ts_parameters(params, src, f.parameters);
  f.param_count = static_cast<uint32_t>(std::count_if(f.parameters.begin(), f.parameters.end(), [](const Parameter& p) {
    return p.kind != ParameterKind::Receiver;
  }));
  if (!is_null(body)) {
    // The metrics leave out nested functions; the calls do not: an arrow
    // callback, a function expression or an inner function is no entity of
    // its own, so what it calls (`test("x", () => s.parse(v))`) is called by
    // the function it is written in.
    Complexity c =
        complexity_walk(body, complexity_kinds(ComplexityLanguage::TypeScript), [](TSNode, std::string_view) {});
    f.branch_count = c.branch_count;
    f.max_nesting = c.max_nesting;
    collect_ts_calls(body, src, f.calls);
    collect_ts_locals(body, src, f.local_types);
  } else if (node_kind(node) == "arrow_function") {
    // An arrow function with an expression body (`() => inject(key)`) has
    // no block, and no metrics, but makes the calls of its expression.
    TSNode expression = field_child(node, "body");
    if (!is_null(expression)) collect_ts_calls(expression, src, f.calls);
  }
  f.is_recursive = std::any_of(f.calls.begin(), f.calls.end(), [&](const NameLine& c) { return c.first == f.name; });
  f.docstring = ts_doc_comment(earlier, src);
  f.procedures = extract_procedure_names(f.docstring);
  f.visibility = ts_visibility(node, src, in_export);
  f.file_path = std::string(file_path);
  f.line_number = start_line(node);
  f.end_line = end_line(node);
  if (!is_null(ret)) f.return_type = annotation_text(ret, src, false);
  f.decorators = ts_decorators(node, earlier, src);
  f.type_parameters = child_text_of_kind(node, src, "type_parameters");
  f.is_method = is_method;
  return f;
}

// --- declarations ------------------------------------------------------------

using Walk = SourceWalk;

std::string qualified(const Walk& w, std::string_view name) { return dot_join(w.module, name); }

// Each member of one of `kinds` as a method of `owner_name`: the record goes
// to `functions`, a copy to `methods`.
void add_ts_methods(TSNode container, std::initializer_list<std::string_view> kinds, std::string_view owner_name,
                    const Walk& w, std::vector<FunctionInfo>& methods) {
  const std::vector<TSNode> members = node_children(container);
  for (size_t i = 0; i < members.size(); ++i) {
    TSNode m = members[i];
    if (!is_any(node_kind(m), kinds)) continue;
    FunctionInfo f =
        build_ts_function(m, earlier_than(members, i), w.src, w.module, w.file_path, true, owner_name, false);
    methods.push_back(f.clone());
    w.out.functions.push_back(std::move(f));
  }
}

// The fields every declaration record shares.
template <class Record>
void fill_ts_declaration(Record& r, TSNode node, EarlierNamed earlier, const Walk& w, const char* kind,
                         bool in_export) {
  r.name = std::string(ts_name_of(node, w.src));
  r.qualified_name = qualified(w, r.name);
  r.kind = kind;
  r.visibility = ts_visibility(node, w.src, in_export);
  r.file_path = std::string(w.file_path);
  r.docstring = ts_doc_comment(earlier, w.src);
  r.type_parameters = child_text_of_kind(node, w.src, "type_parameters");
  r.end_line = end_line(node);
  r.line_number = start_line(node);
}

void heritage_names(TSNode clause, std::string_view src, std::vector<std::string>& out) {
  for (TSNode c : node_children(clause)) {
    std::string_view kind = node_kind(c);
    if (is_any(kind, {"identifier", "type_identifier", "member_expression", "nested_type_identifier"})) {
      out.emplace_back(node_text(c, src));
    } else if (kind == "generic_type") {
      for (TSNode g : node_children(c)) {
        std::string_view gk = node_kind(g);
        if (gk == "type_identifier" || gk == "identifier") {
          out.emplace_back(node_text(g, src));
          break;
        }
      }
    }
  }
}

struct Heritage {
  std::vector<std::string> extends;
  std::vector<std::string> implements;
};

// The clauses sit inside a class's class_heritage (in JavaScript that node
// holds the extended expression itself) and an interface's
// extends_type_clause.
Heritage ts_heritage(TSNode node, std::string_view src) {
  Heritage h;
  for (TSNode c : node_children(node)) {
    std::string_view kind = node_kind(c);
    if (kind == "extends_clause" || kind == "extends_type_clause") {
      heritage_names(c, src, h.extends);
    } else if (kind == "implements_clause") {
      heritage_names(c, src, h.implements);
    } else if (kind == "class_heritage") {
      bool clauses = false;
      for (TSNode k : node_children(c)) {
        std::string_view kk = node_kind(k);
        if (kk == "extends_clause") {
          heritage_names(k, src, h.extends);
          clauses = true;
        } else if (kk == "implements_clause") {
          heritage_names(k, src, h.implements);
          clauses = true;
        }
      }
      if (!clauses) heritage_names(c, src, h.extends);
    }
  }
  return h;
}

// A relation belongs to the declaration it is written on (`owner`, in this
// file), not to every type of its simple name.
void push_heritage_impls(std::string_view name, const std::string& owner, const std::vector<std::string>& targets,
                         const char* kind, const Walk& w) {
  for (const std::string& t : targets) {
    ImplInfo impl = relation_record(std::string(name), kind, t, owner);
    impl.file_path = std::string(w.file_path);
    w.out.impls.push_back(std::move(impl));
  }
}

void parse_ts_class(TSNode node, EarlierNamed earlier, const Walk& w, bool in_export) {
  TypeInfo t;
  fill_ts_declaration(t, node, earlier, w, "class", in_export);
  Heritage h = ts_heritage(node, w.src);
  std::vector<std::string> decorators = ts_decorators(node, earlier, w.src);
  if (!decorators.empty()) t.metadata["decorators"] = decorators;
  t.bases = h.extends;
  const std::string name = t.name, owner = t.qualified_name;
  w.out.types.push_back(std::move(t));
  push_heritage_impls(name, owner, h.extends, "extends", w);
  push_heritage_impls(name, owner, h.implements, "implements", w);

  TSNode body = ts_body_of(node);
  if (is_null(body)) return;
  const std::vector<TSNode> members = node_children(body);
  std::vector<TSNode> parts;
  for (TSNode m : members) {
    if (!is_any(node_kind(m), {"field_definition", "property_declaration", "public_field_definition"})) continue;
    FieldInfo f;
    f.visibility = "private";
    std::optional<std::string> field_name;
    node_children(m, parts);
    for (TSNode c : parts) {
      std::string_view kind = node_kind(c);
      if (!field_name && (kind == "identifier" || kind == "property_identifier")) {
        field_name = std::string(node_text(c, w.src));
      } else if (kind == "type_annotation" && !f.type_annotation) {
        f.type_annotation = annotation_text(c, w.src, false);
      } else if (kind == "accessibility_modifier") {
        f.visibility = std::string(node_text(c, w.src));
      }
    }
    if (!field_name) continue;
    f.default_value = preview_of(value_after_equals(parts, w.src), w.src);
    f.qualified_name = owner + "." + *field_name;
    f.name = std::move(*field_name);
    f.owner = owner;
    f.file_path = std::string(w.file_path);
    f.line_number = start_line(m);
    w.out.fields.push_back(std::move(f));
  }
  std::vector<FunctionInfo> methods;
  add_ts_methods(body, {"function_declaration", "method_definition", "abstract_method_signature"}, name, w, methods);
  push_inherent_block(owner, std::move(methods), w.out);
}

void parse_ts_interface(TSNode node, EarlierNamed earlier, const Walk& w, bool in_export) {
  TraitInfo t;
  fill_ts_declaration(t, node, earlier, w, "interface", in_export);
  Heritage h = ts_heritage(node, w.src);
  const std::string name = t.name, owner = t.qualified_name;
  w.out.traits.push_back(std::move(t));
  push_heritage_impls(name, owner, h.extends, "extends", w);
  std::vector<FunctionInfo> methods;
  for (TSNode c : node_children(node)) {
    if (is_any(node_kind(c), {"object_type", "interface_body"})) {
      add_ts_methods(c, {"method_definition", "method_signature"}, name, w, methods);
    }
  }
  push_inherent_block(owner, std::move(methods), w.out);
}

void parse_ts_enum(TSNode node, EarlierNamed earlier, const Walk& w, bool in_export) {
  EnumInfo e;
  e.name = std::string(ts_name_of(node, w.src));
  e.qualified_name = qualified(w, e.name);
  e.visibility = ts_visibility(node, w.src, in_export);
  e.docstring = ts_doc_comment(earlier, w.src);
  TSNode body = ts_body_of(node);
  if (is_null(body)) body = first_child_of_kind(node, "enum_body");
  if (!is_null(body)) {
    for (TSNode c : node_children(body)) {
      std::string_view kind = node_kind(c);
      if (kind == "identifier") {
        e.variants.emplace_back(node_text(c, w.src));
      } else if (kind == "property_identifier" || kind == "enum_assignment") {
        std::string_view t = node_text(c, w.src);
        e.variants.emplace_back(trim_space(t.substr(0, t.find('='))));
      }
    }
  }
  e.file_path = std::string(w.file_path);
  e.end_line = end_line(node);
  e.line_number = start_line(node);
  w.out.enums.push_back(std::move(e));
}

void parse_ts_type_alias(TSNode node, const Walk& w, bool in_export) {
  ConstantInfo c;
  c.name = std::string(ts_name_of(node, w.src));
  c.qualified_name = qualified(w, c.name);
  c.visibility = ts_visibility(node, w.src, in_export);
  TSNode value = first_child_of_kind(node, "type_annotation");
  if (is_null(value)) value = value_after_equals(node_children(node), w.src);
  c.value_preview = preview_of(value, w.src);
  c.kind = "type_alias";
  c.file_path = std::string(w.file_path);
  c.line_number = start_line(node);
  w.out.constants.push_back(std::move(c));
}

void parse_ts_lexical(TSNode node, const Walk& w, bool in_export) {
  for (TSNode d : node_children(node)) {
    if (node_kind(d) != "variable_declarator") continue;
    TSNode name = field_child(d, "name");
    if (is_null(name)) continue;
    TSNode value = field_child(d, "value");
    // The grammars call `function () {}` a function_expression ("function"
    // is the keyword token); both are functions here.
    if (!is_null(value) && is_any(node_kind(value), {"function", "function_expression", "arrow_function"})) {
      FunctionInfo f =
          build_ts_function(value, EarlierNamed(value), w.src, w.module, w.file_path, false, std::nullopt, false);
      f.name = std::string(node_text(name, w.src));
      f.qualified_name = qualified(w, f.name);
      w.out.functions.push_back(std::move(f));
      continue;
    }
    ConstantInfo c;
    c.name = std::string(node_text(name, w.src));
    c.qualified_name = qualified(w, c.name);
    c.kind = "constant";
    c.visibility = ts_visibility(node, w.src, in_export);
    TSNode type = first_child_of_kind(d, "type_annotation");
    if (!is_null(type)) c.type_annotation = annotation_text(type, w.src, false);
    c.value_preview = preview_of(value, w.src);
    c.line_number = start_line(d);
    c.file_path = std::string(w.file_path);
    w.out.constants.push_back(std::move(c));
  }
}

void walk_ts_node(TSNode node, EarlierNamed earlier, const Walk& w, bool in_export);

bool is_function_value(TSNode value) {
  return !is_null(value) && is_any(node_kind(value), {"function", "function_expression", "arrow_function"});
}

// `exports` or `module.exports`.
bool is_exports_object(std::string_view text) { return text == "exports" || text == "module.exports"; }

// A function assigned at module level, named by the property it is assigned
// to (what callers write: `app.use(...)`, also when the function has a name
// of its own) and recorded under `scope`.
void push_assigned_function(TSNode value, std::string_view name, std::string_view scope, const Walk& w,
                            bool exported) {
  FunctionInfo f = build_ts_function(value, EarlierNamed(value), w.src, w.module, w.file_path, false, std::nullopt,
                                     exported);
  f.name = std::string(name);
  f.qualified_name = dot_join(scope, name);
  w.out.functions.push_back(std::move(f));
}

// A function the module declares, named in `module.exports = { f }`, is
// exported.
void mark_exported(std::string_view name, const Walk& w) {
  const std::string q = qualified(w, name);
  for (FunctionInfo& f : w.out.functions) {
    if (f.qualified_name == q) f.visibility = "export";
  }
  w.file.other_names.emplace_back(name);
}

// CommonJS: `exports.x = function () {}`, `module.exports.x = ...`,
// `module.exports = { f, g: function () {}, h() {} }`, and functions set on
// an object of the module (`app.use = function use() {}`,
// `A.prototype.m = ...`), which are the module's functions too.
void parse_ts_assignment(TSNode statement, const Walk& w) {
  TSNode assign = first_child_of_kind(statement, "assignment_expression");
  if (is_null(assign)) return;
  TSNode left = field_child(assign, "left"), right = field_child(assign, "right");
  if (is_null(left) || is_null(right) || node_kind(left) != "member_expression") return;
  TSNode object = field_child(left, "object"), property = field_child(left, "property");
  if (is_null(object) || is_null(property)) return;
  const std::string_view object_text = node_text(object, w.src);
  const std::string_view name = node_text(property, w.src);
  if (object_text == "module" && name == "exports") {
    if (node_kind(right) != "object") return;
    for (TSNode c : node_children(right)) {
      std::string_view kind = node_kind(c);
      if (kind == "shorthand_property_identifier") {
        mark_exported(node_text(c, w.src), w);
      } else if (kind == "method_definition") {
        FunctionInfo f =
            build_ts_function(c, EarlierNamed(c), w.src, w.module, w.file_path, false, std::nullopt, true);
        w.file.other_names.push_back(f.name);
        w.out.functions.push_back(std::move(f));
      } else if (kind == "pair") {
        TSNode key = field_child(c, "key"), value = field_child(c, "value");
        if (is_null(key) || is_null(value) || node_kind(key) != "property_identifier") continue;
        if (is_function_value(value)) {
          push_assigned_function(value, node_text(key, w.src), w.module, w, true);
          w.file.other_names.emplace_back(node_text(key, w.src));
        } else if (node_kind(value) == "identifier") {
          mark_exported(node_text(value, w.src), w);
        }
      }
    }
    return;
  }
  if (!is_function_value(right)) return;
  if (is_exports_object(object_text)) {
    push_assigned_function(right, name, w.module, w, true);
    w.file.other_names.emplace_back(name);
    return;
  }
  // A plain name or a chain of names (`this`, calls and indexing name no
  // object of the module); a prototype's functions are its owner's.
  std::vector<std::string_view> owner;  // innermost first
  for (TSNode o = object;;) {
    std::string_view kind = node_kind(o);
    if (kind == "identifier") {
      owner.push_back(node_text(o, w.src));
      break;
    }
    if (kind != "member_expression") return;
    TSNode part = field_child(o, "property");
    if (is_null(part)) return;
    if (node_text(part, w.src) != "prototype") owner.push_back(node_text(part, w.src));
    o = field_child(o, "object");
    if (is_null(o)) return;
  }
  std::string scope = w.module;
  for (auto it = owner.rbegin(); it != owner.rend(); ++it) scope = dot_join(scope, *it);
  push_assigned_function(right, name, scope, w, false);
}

// `namespace util { ... }` (and the older `module util { ... }`): its
// declarations are named inside it, `<module>.util.assertIs`, as a caller
// writes them. An ambient `declare module "name"` describes another
// package and is not walked.
void collect_module_calls(TSNode node, const Walk& w);

void walk_ts_namespace(TSNode node, const Walk& w) {
  TSNode name{}, body{};
  for (TSNode c : node_children(node)) {
    std::string_view kind = node_kind(c);
    if (is_null(name) && (kind == "identifier" || kind == "nested_identifier")) name = c;
    if (kind == "statement_block") body = c;
  }
  if (is_null(name) || is_null(body)) return;
  const std::string scope = dot_join(w.module, node_text(name, w.src));
  Walk inner{w.src, scope, w.file_path, w.file, w.out};
  const std::vector<TSNode> members = node_children(body);
  for (size_t i = 0; i < members.size(); ++i) {
    TSNode m = members[i];
    if (node_kind(m) == "export_statement") {
      // Exports of a namespace are its members, not names the file exports.
      const std::vector<TSNode> kids = node_children(m);
      for (size_t k = 0; k < kids.size(); ++k) walk_ts_node(kids[k], earlier_than(kids, k), inner, true);
    } else {
      walk_ts_node(m, earlier_than(members, i), inner, false);
    }
    // A namespace's own statements are code of the module it sits in.
    collect_module_calls(m, inner);
  }
}

void parse_ts_export(TSNode node, const Walk& w) {
  const std::vector<TSNode> kids = node_children(node);
  for (size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i];
    std::string_view kind = node_kind(c);
    if (kind == "export_clause") {
      for (TSNode spec : node_children(c)) {
        if (node_kind(spec) != "export_specifier") continue;
        TSNode id = first_child_of_kind(spec, "identifier");
        if (!is_null(id)) w.file.other_names.emplace_back(node_text(id, w.src));
      }
    } else if (is_any(kind, {"function_declaration", "class_declaration", "abstract_class_declaration",
                             "interface_declaration", "type_alias_declaration", "enum_declaration"})) {
      walk_ts_node(c, earlier_than(kids, i), w, true);
      std::string_view name = ts_name_of(c, w.src);
      if (name != "unknown") w.file.other_names.emplace_back(name);
    } else if (kind == "lexical_declaration") {
      walk_ts_node(c, earlier_than(kids, i), w, true);
      for (TSNode d : node_children(c)) {
        if (node_kind(d) != "variable_declarator") continue;
        TSNode name = field_child(d, "name");
        if (!is_null(name)) w.file.other_names.emplace_back(node_text(name, w.src));
      }
    } else if (kind == "internal_module" || kind == "module") {
      walk_ts_namespace(c, w);
    }
  }
}

void parse_ts_import(TSNode node, const Walk& w) {
  TSNode s = first_child_of_kind(node, "string");
  if (is_null(s)) return;
  std::string_view t = node_text(s, w.src);
  while (!t.empty() && (t.front() == '\'' || t.front() == '"')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\'' || t.back() == '"')) t.remove_suffix(1);
  if (t.starts_with('.')) return;
  w.file.imports.emplace_back(t);
}

void walk_ts_node(TSNode node, EarlierNamed earlier, const Walk& w, bool in_export) {
  std::string_view kind = node_kind(node);
  if (kind == "function_declaration" || kind == "function") {
    w.out.functions.push_back(
        build_ts_function(node, earlier, w.src, w.module, w.file_path, false, std::nullopt, in_export));
  } else if (kind == "class_declaration" || kind == "abstract_class_declaration") {
    parse_ts_class(node, earlier, w, in_export);
  } else if (kind == "interface_declaration") {
    parse_ts_interface(node, earlier, w, in_export);
  } else if (kind == "type_alias_declaration") {
    parse_ts_type_alias(node, w, in_export);
  } else if (kind == "enum_declaration") {
    parse_ts_enum(node, earlier, w, in_export);
  } else if (kind == "lexical_declaration") {
    parse_ts_lexical(node, w, in_export);
  } else if (kind == "export_statement") {
    parse_ts_export(node, w);
  } else if (kind == "import_statement") {
    parse_ts_import(node, w);
  } else if (kind == "internal_module" || kind == "module") {
    walk_ts_namespace(node, w);
  } else if (kind == "expression_statement") {
    // A statement-level `namespace x {}` is an expression statement.
    TSNode ns = first_child_of_kind(node, "internal_module");
    if (!is_null(ns)) {
      walk_ts_namespace(ns, w);
    } else {
      parse_ts_assignment(node, w);
    }
  }
}

// The calls of module-level code under one top-level node: statements and
// the values of constants, closures included (a test file's `describe(...,
// () => { it(...) })` is module code), but not the functions, classes and
// namespaces that are records of their own, which keep their calls.
void collect_module_calls(TSNode node, const Walk& w) {
  const std::string_view kind = node_kind(node);
  if (is_any(kind, {"function_declaration", "function", "class_declaration", "abstract_class_declaration",
                    "interface_declaration", "type_alias_declaration", "enum_declaration", "import_statement",
                    "internal_module", "module", "ambient_declaration", "comment"})) {
    return;
  }
  if (kind == "export_statement") {
    for (TSNode c : node_children(node)) {
      if (ts_node_is_named(c) && node_kind(c) != "export_clause" && node_kind(c) != "string") {
        collect_module_calls(c, w);
      }
    }
    return;
  }
  if (kind == "lexical_declaration") {
    for (TSNode d : node_children(node)) {
      if (node_kind(d) != "variable_declarator") continue;
      TSNode value = field_child(d, "value");
      if (!is_null(value) && !is_function_value(value)) collect_ts_calls(value, w.src, w.file.calls);
    }
    return;
  }
  if (kind == "expression_statement") {
    if (!is_null(first_child_of_kind(node, "internal_module"))) return;
    TSNode assign = first_child_of_kind(node, "assignment_expression");
    TSNode right = is_null(assign) ? TSNode{} : field_child(assign, "right");
    const bool exports_object = !is_null(right) && node_kind(right) == "object" &&
                                node_text(field_child(assign, "left"), w.src) == "module.exports";
    if (!is_null(right) && (is_function_value(right) || exports_object)) {
      // `x.f = function () {}` and `module.exports = { g() {}, h: () => 0 }`
      // are functions of the module (records of their own); the other values
      // of the object are module code.
      collect_ts_calls(field_child(assign, "left"), w.src, w.file.calls);
      if (is_function_value(right)) return;
      for (TSNode c : node_children(right)) {
        const std::string_view ck = node_kind(c);
        if (ck == "method_definition") continue;
        TSNode value = ck == "pair" ? field_child(c, "value") : TSNode{};
        if (!is_null(value) && is_function_value(value)) continue;
        collect_ts_calls(c, w.src, w.file.calls);
      }
      return;
    }
  }
  collect_ts_calls(node, w.src, w.file.calls);
}

// The relative path's components joined with "/", one source ending removed
// and a last "index" below a folder dropped.
std::string ts_module_path(std::string_view file_path) {
  std::vector<std::string_view> parts;
  const bool absolute = file_path.starts_with('/');
  for (std::string_view p : plain_components(file_path)) parts.push_back(p);
  if (!parts.empty()) {
    std::string_view& last = parts.back();
    for (std::string_view ending : {".tsx", ".ts", ".jsx", ".mjs", ".js"}) {
      if (last.ends_with(ending)) {
        last.remove_suffix(ending.size());
        break;
      }
    }
    // A root index file keeps its own name: the folder above it is the
    // checkout's, not the module's.
    if (last == "index" && parts.size() > 1) parts.pop_back();
  }
  if (parts.empty()) return {};
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

TypeScriptParser TypeScriptParser::typescript() { return {"typescript", kTypeScriptExtensions}; }
TypeScriptParser TypeScriptParser::javascript() { return {"javascript", kJavaScriptExtensions}; }

std::span<const std::string_view> TypeScriptParser::builtin_names() const { return kBuiltinNames; }

std::span<const Grammar> TypeScriptParser::grammars() const {
  if (language_name_ == "javascript") return kJavaScriptGrammars;
  return kTypeScriptGrammars;
}

Grammar TypeScriptParser::grammar_for_file(std::string_view file_path) const {
  if (language_name_ == "javascript") return Grammar::JavaScript;
  return file_path.ends_with(".tsx") ? Grammar::Tsx : Grammar::TypeScript;
}

ParseResult TypeScriptParser::parse_source(const SourceFile& file) const {
  ParseResult out;
  const std::string_view src = file.text;
  FileInfo info = file_info(file, ts_module_path(file.file_path),
                            is_test_file(file.file_path, file.filename, kTestSuffixes));
  if (skipped_as_generated(file, info, out)) return out;
  TsTree tree = parse_tree(grammar_for_file(file.path), src);
  if (!tree) return out;
  TSNode root = ts_tree_root_node(tree.get());
  Walk w{src, info.module, file.file_path, info, out};
  const std::vector<TSNode> top = node_children(root);
  for (size_t i = 0; i < top.size(); ++i) {
    walk_ts_node(top[i], earlier_than(top, i), w, false);
    collect_module_calls(top[i], w);
  }
  info.annotations = extract_annotations(root, src, kCommentKinds);
  out.files.push_back(std::move(info));
  return out;
}

}  // namespace ombrix::code_tree
