/*
 * Turns one Go source file into records of its functions, types, fields, constants, imports and
 * calls by walking the syntax tree. parse_source sets the module name first, since qualified names
 * are built on it, then hands each top-level declaration to the handler for its kind. The handlers
 * share one Walk, which carries the source text, the module and the path, and they append to the
 * same ParseResult and FileInfo through it. Functions and methods go through build_go_function,
 * which reads the signature and parameters and then walks the body for metrics, calls and local
 * types. Only the direct children of the root are dispatched, so a type declared inside a function
 * body gets no record.
 */
#include "code_tree/parsers/go.h"

#include <algorithm>
#include <optional>

#include "code_tree/parsers/shared.h"
#include "common/text.h"

// Where the grammar puts what this parser reads, when it is not where a
// plain reading of the node names suggests (the tests check that every kind
// read occurs in a sample tree):
//
// - an embedded `*Base` field is a field_declaration holding an anonymous "*"
//   and the type_identifier: there is no pointer_type node.
// - `type A = B` is a type_alias, not a type_spec.
// - a struct field's tag is the declaration's field "tag".
// - a generic receiver `*List[T]` is a pointer_type around a generic_type.
namespace ombrix::code_tree {

namespace {

constexpr std::string_view kExtensions[] = {
    "go",
};

constexpr Grammar kGrammarsUsed[] = {Grammar::Go};
// Go's predeclared functions stand here beside common method names and fmt and log style
// functions, all written without a package or receiver in front.
constexpr std::string_view kBuiltinNames[] = {
    "len", "cap", "append", "copy", "delete", "make", "new", "close", "panic", "recover", "print",
    "println", "Error", "String", "Format", "Sprintf", "Fprintf", "Errorf", "Printf", "Println",
    "Print", "Fprintln", "Fprint", "Fatal", "Fatalf", "Fatalln",
};

bool is_null(TSNode n) { return ts_node_is_null(n); }

// Looks at the first byte alone: `Serve` gives "exported", while `serve` and `_` give
// "unexported". The empty test has to come first, because an empty name has no name[0]; it counts
// as unexported.
std::string go_visibility(std::string_view name) {
  return !name.empty() && name[0] >= 'A' && name[0] <= 'Z' ? "exported" : "unexported";
}

// The first child of `kind`, type_identifier or field_identifier.
std::optional<std::string_view> go_child_name(TSNode node, std::string_view src, std::string_view kind) {
  // Only direct children are looked at, so for a method the names inside the receiver's parameter
  // list cannot be mistaken for the method's own. The first match wins, which matters because a
  // result type can be a type_identifier too and comes after the name.
  for (TSNode c : node_children(node)) {
    std::string_view k = node_kind(c);
    if (k == kind || k == "type_identifier" || k == "field_identifier") return node_text(c, src);
  }
  return std::nullopt;
}

// The "//" comments right before a declaration, in source order.
std::optional<std::string> go_doc_comment(TSNode node, std::string_view src) {
  return line_doc_comment(node, src, "//", false);
}

// Appends one Parameter per name, so `a, b int` yields a and b, both of type int. A null list adds
// nothing, which lets build_go_function pass the "receiver" field of a plain function without
// testing it.
void collect_go_parameters(TSNode list, std::string_view src, bool receiver, std::vector<Parameter>& out) {
  if (is_null(list)) return;
  std::vector<TSNode> parts;
  for (TSNode decl : node_children(list)) {
    std::string_view kind = node_kind(decl);
    ParameterKind pk;
    if (kind == "parameter_declaration") {
      pk = ParameterKind::Positional;
    } else if (kind == "variadic_parameter_declaration") {
      pk = ParameterKind::Variadic;
    } else {
      continue;
    }
    // A receiver is written as an ordinary parameter_declaration, so the node kind cannot tell it
    // apart; the caller's flag decides and overrides the kind chosen above.
    if (receiver) pk = ParameterKind::Receiver;
    std::vector<std::string_view> names;
    std::optional<std::string> type;
    node_children(decl, parts);
    for (TSNode c : parts) {
      std::string_view ck = node_kind(c);
      // The exact test for "identifier" takes the names; the types are then found by the substring
      // "type", which covers type_identifier, pointer_type, qualified_type and the like. In `args
      // ...int` the dots match neither test, so the type is kept as `int` and only the Variadic
      // kind marks the difference.
      if (ck == "identifier") {
        names.push_back(node_text(c, src));
      } else if (ck.find("type") != std::string_view::npos) {
        type = std::string(node_text(c, src));
      }
    }
    // A parameter given by type alone, as in `func(int, string)`, still needs an entry so that the
    // parameter count stays right; it is named "_".
    if (names.empty() && type) names.push_back("_");
    for (std::string_view n : names) out.push_back(Parameter{std::string(n), type, std::nullopt, pk});
  }
}

std::string_view after_last_dot(std::string_view t) {
  size_t dot = t.rfind('.');
  return dot == std::string_view::npos ? t : t.substr(dot + 1);
}

// The call a node of a function body makes, if any (the body walk is
// pre-order, so an outer call comes before the calls in its callee and
// arguments).
void collect_go_call(TSNode n, std::string_view kind, std::string_view src, std::vector<NameLine>& calls) {
  // The child count is tested because the callee is taken as child 0 just below.
  if (kind != "call_expression" || ts_node_child_count(n) == 0) return;
  TSNode callee = ts_node_child(n, 0);
  std::string_view ck = node_kind(callee);
  // Two callee shapes are recorded: a plain name and a selector. Others, such as a function
  // literal called on the spot, add nothing themselves, though the caller's walk still visits the
  // calls inside them.
  if (ck == "identifier") {
    calls.emplace_back(std::string(node_text(callee, src)), start_line(n));
  } else if (ck == "selector_expression") {
    TSNode field = field_child(callee, "field");
    TSNode operand = field_child(callee, "operand");
    if (!is_null(field)) {
      std::string name(node_text(field, src));
      // Only the last part of the operand is kept: `s.db.Query()` has the operand `s.db` and
      // becomes `db.Query`, while `fmt.Println()` stays `fmt.Println`. An operand without a dot is
      // used whole.
      if (!is_null(operand)) name = std::string(after_last_dot(node_text(operand, src))) + "." + name;
      calls.emplace_back(std::move(name), start_line(n));
    }
  }
}

// A local whose declaration names its type (`var x Foo`, `x := &Foo{}`,
// `x := Foo{}`): the type a call on it reaches.
void collect_go_local(TSNode n, std::string_view kind, std::string_view src,
                      std::vector<std::pair<std::string, std::string>>& locals) {
  // Gives the type written in a composite literal, looking through one unary operator so that
  // `&Foo{}` and `Foo{}` both give `Foo`. Other values, such as a call's result, give nothing
  // because their type is not spelled out.
  auto literal_type = [&](TSNode v) -> std::optional<std::string> {
    if (node_kind(v) == "unary_expression") v = field_child(v, "operand");
    if (is_null(v) || node_kind(v) != "composite_literal") return std::nullopt;
    TSNode t = field_child(v, "type");
    if (is_null(t)) return std::nullopt;
    return std::string(node_text(t, src));
  };
  if (kind == "var_spec") {
    TSNode type = field_child(n, "type");
    TSNode value = field_child(n, "value");
    // When a type is declared it applies to every name in the spec and the values are not
    // consulted; otherwise names and values are paired by position.
    std::vector<TSNode> values = is_null(value) ? std::vector<TSNode>{} : named_children(value);
    size_t i = 0;
    for (TSNode c : node_children(n)) {
      if (node_kind(c) != "identifier") continue;
      if (!is_null(type)) {
        locals.emplace_back(std::string(node_text(c, src)), std::string(node_text(type, src)));
      } else if (i < values.size()) {
        if (auto t = literal_type(values[i])) locals.emplace_back(std::string(node_text(c, src)), std::move(*t));
      }
      // Counts each name, including those that got no entry, to keep the pairing aligned: in `var
      // a, b = 1, Foo{}` the name a is skipped and b still meets `Foo{}` at index 1.
      ++i;
    }
  } else if (kind == "short_var_declaration") {
    TSNode left = field_child(n, "left");
    TSNode right = field_child(n, "right");
    if (is_null(left) || is_null(right)) return;
    std::vector<TSNode> names = named_children(left), values = named_children(right);
    // The loop stops at the shorter side, since `x, err := open()` has two names and one value.
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
      if (node_kind(names[i]) != "identifier") continue;
      if (auto t = literal_type(values[i])) locals.emplace_back(std::string(node_text(names[i], src)), std::move(*t));
    }
  }
}

using Walk = SourceWalk;

std::string qualified(std::string_view scope, std::string_view name) { return dot_join(scope, name); }

// Builds the record for functions and methods alike. The qualified name nests module, receiver and
// name when the receiver is known, and module and name otherwise, so is_method can be true while
// the name carries no receiver.
FunctionInfo build_go_function(TSNode node, const Walk& w, bool is_method, std::optional<std::string_view> receiver) {
  FunctionInfo f;
  f.name = std::string(go_child_name(node, w.src, "identifier").value_or("unknown"));
  f.qualified_name = receiver ? qualified(qualified(w.module, *receiver), f.name) : qualified(w.module, f.name);
  f.visibility = go_visibility(f.name);
  // Stays a null node when the declaration has no block, as Go allows for functions implemented
  // elsewhere; metrics, calls and local types are then left at their defaults.
  TSNode body{};
  for (TSNode c : node_children(node)) {
    if (node_kind(c) == "block") {
      body = c;
      break;
    }
    // The signature is made of the node's children before the body, joined by single spaces: `func
    // Add(a int) int { ... }` becomes `func Add (a int) int`. The break at the block keeps the
    // body out of it.
    if (!f.signature.empty()) f.signature += ' ';
    f.signature += node_text(c, w.src);
  }
  // The receiver is collected first and so comes first in the parameters, but it is left out of
  // param_count: `func (s *Server) Run(port int)` lists two parameters and counts one.
  collect_go_parameters(field_child(node, "receiver"), w.src, true, f.parameters);
  collect_go_parameters(field_child(node, "parameters"), w.src, false, f.parameters);
  f.param_count = static_cast<uint32_t>(std::count_if(f.parameters.begin(), f.parameters.end(), [](const Parameter& p) {
    return p.kind != ParameterKind::Receiver;
  }));
  if (!is_null(body)) {
    // The metrics leave out function literals; the calls do not: a func
    // literal is no entity of its own, so what a returned handler or a
    // goroutine calls (`return func(c *C) { c.JSON() }`) is called by the
    // function it is written in.
    Complexity c = complexity_walk(body, complexity_kinds(ComplexityLanguage::Go), [](TSNode, std::string_view) {});
    f.branch_count = c.branch_count;
    f.max_nesting = c.max_nesting;
    walk_preorder(body, [&](TSNode n, uint32_t) {
      collect_go_call(n, node_kind(n), w.src, f.calls);
      collect_go_local(n, node_kind(n), w.src, f.local_types);
      return true;
    });
  }
  // Has to follow the body walk that fills the calls. The comparison is with the function's bare
  // name, so `fact(n - 1)` inside `fact` matches.
  f.is_recursive = std::any_of(f.calls.begin(), f.calls.end(), [&](const NameLine& c) { return c.first == f.name; });
  f.docstring = go_doc_comment(node, w.src);
  f.procedures = extract_procedure_names(f.docstring);
  TSNode result = field_child(node, "result");
  if (!is_null(result)) f.return_type = std::string(node_text(result, w.src));
  f.type_parameters = child_text_of_kind(node, w.src, "type_parameter_list");
  f.file_path = std::string(w.file_path);
  f.line_number = start_line(node);
  f.end_line = end_line(node);
  f.is_method = is_method;
  return f;
}

// The receiver's type name: a plain or pointer type name; nothing for a
// generic receiver.
std::optional<std::string_view> receiver_type(TSNode method, std::string_view src) {
  // A method holds its receiver list before its ordinary parameter list, so the first
  // parameter_list is the receiver's. In `(s *Server)` the name `s` is an identifier and is passed
  // over, then the pointer type yields `Server`.
  TSNode list = first_child_of_kind(method, "parameter_list");
  if (is_null(list)) return std::nullopt;
  for (TSNode decl : node_children(list)) {
    if (node_kind(decl) != "parameter_declaration") continue;
    for (TSNode c : node_children(decl)) {
      std::string_view kind = node_kind(c);
      if (kind == "type_identifier") return node_text(c, src);
      if (kind == "pointer_type") {
        TSNode id = first_child_of_kind(c, "type_identifier");
        if (!is_null(id)) return node_text(id, src);
      }
    }
  }
  return std::nullopt;
}

// Records the method as a function and, when the receiver's type is known, also as an "inherent"
// block for that type. Each call pushes a block of its own with a single method, so a type with
// three such methods gets three blocks here.
void method_declaration(TSNode node, const Walk& w) {
  std::optional<std::string_view> receiver = receiver_type(node, w.src);
  FunctionInfo f = build_go_function(node, w, true, receiver);
  if (receiver) {
    ImplInfo impl;
    impl.type_name = std::string(*receiver);
    impl.kind = "inherent";
    // The block takes a clone because the record itself is moved into the function list on the
    // next line; swapping the two would clone a moved-from value.
    impl.methods.push_back(f.clone());
    w.out.functions.push_back(std::move(f));
    w.out.impls.push_back(std::move(impl));
    return;
  }
  w.out.functions.push_back(std::move(f));
}

// Adds one FieldInfo per name, all sharing the declaration's type and line: `X, Y int` gives X and
// Y, both `int`. `owner` is the struct's qualified name and becomes the prefix of the field's own.
void struct_fields(TSNode struct_type, const std::string& owner, const Walk& w) {
  TSNode list = first_child_of_kind(struct_type, "field_declaration_list");
  if (is_null(list)) return;
  for (TSNode decl : node_children(list)) {
    if (node_kind(decl) != "field_declaration") continue;
    std::vector<std::string_view> names;
    TSNode type{};
    for (TSNode c : node_children(decl)) {
      if (!ts_node_is_named(c)) continue;
      std::string_view kind = node_kind(c);
      if (kind == "field_identifier") {
        // The type is recognised by being the declaration's "type" field rather than by its kind,
        // so any type expression is accepted and a tag or comment is not taken for one.
        names.push_back(node_text(c, w.src));
      } else if (is_null(type) && kind != "comment" && !is_null(field_child(decl, "type")) &&
                 ts_node_eq(c, field_child(decl, "type"))) {
        type = c;
      }
    }
    std::optional<std::string> type_text;
    if (!is_null(type)) type_text = std::string(node_text(type, w.src));
    if (names.empty()) {
      if (is_null(type)) continue;
      // An embedded type: the grammar leaves a pointer's "*" outside the
      // type node, so the type is the declaration's text up to the type's
      // end, and the name that text without the star.
      const uint32_t b = ts_node_start_byte(decl), e = ts_node_end_byte(type);
      // The byte range is checked against the source before it is cut, and a bad range gives an
      // empty text. For `*Base` the type becomes `*Base` and the name `Base`; a tag after the type
      // lies beyond the cut.
      std::string_view whole = trim_space(b < e && e <= w.src.size() ? w.src.substr(b, e - b) : "");
      if (!is_valid_utf8(whole)) whole = {};
      type_text = std::string(whole);
      if (whole.starts_with('*')) whole.remove_prefix(1);
      names.push_back(trim_space(whole));
    }
    for (std::string_view n : names) {
      FieldInfo f;
      f.name = std::string(n);
      f.qualified_name = qualified(owner, n);
      f.owner = owner;
      f.visibility = go_visibility(n);
      f.file_path = std::string(w.file_path);
      f.type_annotation = type_text;
      f.line_number = start_line(decl);
      w.out.fields.push_back(std::move(f));
    }
  }
}

// Each method of the interface goes both to the function list and, as a clone, into one block for
// the owner. Embedded interfaces and type unions are not method_elem nodes and are passed over.
// Parameters and result remain in the signature text and are not split into fields.
void interface_methods(TSNode interface_type, const std::string& owner, const Walk& w) {
  std::vector<FunctionInfo> methods;
  for (TSNode elem : node_children(interface_type)) {
    if (node_kind(elem) != "method_elem") continue;
    std::optional<std::string_view> name = go_child_name(elem, w.src, "field_identifier");
    if (!name) continue;
    FunctionInfo f;
    f.name = std::string(*name);
    f.qualified_name = qualified(owner, *name);
    f.visibility = go_visibility(*name);
    f.signature = std::string(node_text(elem, w.src));
    f.file_path = std::string(w.file_path);
    f.end_line = end_line(elem);
    f.line_number = start_line(elem);
    f.is_method = true;
    methods.push_back(f.clone());
    w.out.functions.push_back(std::move(f));
  }
  push_inherent_block(owner, std::move(methods), w.out);
}

// The node kinds type_declaration accepts as the right-hand side of a type. A type_spec with no
// direct child of these kinds produces no record, so a kind added here also adds records.
constexpr std::string_view kTypeExpressionKinds[] = {
    "struct_type",  "interface_type", "map_type",      "slice_type",     "array_type",
    "pointer_type", "channel_type",   "function_type", "qualified_type", "type_identifier",
};

void type_declaration(TSNode decl, const Walk& w) {
  // In a grouped `type ( ... )` each type has its own lines and comment.
  bool grouped = false;
  for (TSNode c : node_children(decl)) grouped = grouped || node_kind(c) == "(";
  for (TSNode spec : node_children(decl)) {
    // For a single `type T ...` the comment stands before the whole declaration, so the docstring
    // and lines are taken from there; inside a group they come from the spec.
    const TSNode at = grouped ? spec : decl;
    if (node_kind(spec) != "type_spec") continue;
    std::optional<std::string_view> name = go_child_name(spec, w.src, "type_identifier");
    if (!name) continue;
    TSNode type{};
    bool seen_name = false;
    for (TSNode c : node_children(spec)) {
      std::string_view kind = node_kind(c);
      // The name and a plain right-hand side are both type_identifier nodes. In `type Celsius
      // Temp` the first is skipped as the name, and the second is then taken as the type; without
      // the flag the type would be `Celsius` itself. Type parameters lie between the two but their
      // kind is not in the list.
      if (!seen_name && kind == "type_identifier") {
        seen_name = true;
        continue;
      }
      if (std::find(std::begin(kTypeExpressionKinds), std::end(kTypeExpressionKinds), kind) !=
          std::end(kTypeExpressionKinds)) {
        type = c;
        break;
      }
    }
    if (is_null(type)) continue;
    const std::string q = qualified(w.module, *name);
    std::string_view kind = node_kind(type);
    // The fields a struct's and an interface's record share.
    auto fill = [&](auto& t, const char* record_kind) {
      t.name = std::string(*name);
      t.qualified_name = q;
      t.kind = record_kind;
      t.visibility = go_visibility(*name);
      t.file_path = std::string(w.file_path);
      t.docstring = go_doc_comment(at, w.src);
      t.type_parameters = child_text_of_kind(spec, w.src, "type_parameter_list");
      t.end_line = end_line(at);
      t.line_number = start_line(at);
    };
    if (kind == "struct_type") {
      TypeInfo t;
      fill(t, "struct");
      w.out.types.push_back(std::move(t));
      struct_fields(type, q, w);
    } else if (kind == "interface_type") {
      TraitInfo t;
      fill(t, "interface");
      w.out.traits.push_back(std::move(t));
      interface_methods(type, q, w);
    } else {
      // A named type that is neither struct nor interface is stored among the constants: `type
      // Names []string` gets the kind "type_alias" and the annotation `[]string`.
      ConstantInfo c;
      c.name = std::string(*name);
      c.qualified_name = q;
      c.kind = "type_alias";
      c.visibility = go_visibility(*name);
      c.file_path = std::string(w.file_path);
      c.type_annotation = std::string(node_text(type, w.src));
      c.line_number = start_line(at);
      w.out.constants.push_back(std::move(c));
    }
  }
}

void value_spec(TSNode spec, const Walk& w, const char* kind) {
  std::optional<std::string_view> name = go_child_name(spec, w.src, "identifier");
  if (!name) return;
  ConstantInfo c;
  c.name = std::string(*name);
  c.qualified_name = qualified(w.module, *name);
  c.kind = kind;
  c.visibility = go_visibility(*name);
  c.file_path = std::string(w.file_path);
  // Only a plain type name becomes the annotation; `[]string` or `pkg.T` has another node kind and
  // leaves it unset.
  TSNode type = first_child_of_kind(spec, "type_identifier");
  if (!is_null(type)) c.type_annotation = std::string(node_text(type, w.src));
  // The value can be absent, as for the later names of an iota group, and then there is no
  // preview. A present value is cut to kPreviewChars.
  TSNode value = first_child_of_kind(spec, "expression_list");
  if (!is_null(value)) c.value_preview = take_chars(node_text(value, w.src), kPreviewChars);
  c.line_number = start_line(spec);
  w.out.constants.push_back(std::move(c));
}

void value_declaration(TSNode decl, const Walk& w) {
  const bool is_const = node_kind(decl) == "const_declaration";
  const char* kind = is_const ? "constant" : "static";
  for (TSNode c : node_children(decl)) {
    std::string_view ck = node_kind(c);
    if (ck == (is_const ? "const_spec" : "var_spec")) {
      // Constants are read as direct children, grouped or not, while grouped variables sit one
      // level deeper in a var_spec_list, hence the second branch for var alone.
      value_spec(c, w, kind);
    } else if (!is_const && ck == "var_spec_list") {
      for (TSNode s : node_children(c)) {
        if (node_kind(s) == "var_spec") value_spec(s, w, kind);
      }
    }
  }
}

// Keeps the path without its quotes: `import web "net/http"` adds `net/http`, and the local name
// `web` is dropped because it is not a string literal.
void import_spec(TSNode spec, const Walk& w) {
  for (TSNode c : node_children(spec)) {
    if (node_kind(c) != "interpreted_string_literal") continue;
    std::string_view t = node_text(c, w.src);
    while (t.starts_with('"')) t.remove_prefix(1);
    while (t.ends_with('"')) t.remove_suffix(1);
    w.file.imports.emplace_back(t);
  }
}

// Handles both `import "fmt"`, where the spec is a direct child, and the parenthesised form, where
// the specs are inside a list.
void import_declaration(TSNode decl, const Walk& w) {
  for (TSNode c : node_children(decl)) {
    std::string_view kind = node_kind(c);
    if (kind == "import_spec") {
      import_spec(c, w);
    } else if (kind == "import_spec_list") {
      for (TSNode s : node_children(c)) {
        if (node_kind(s) == "import_spec") import_spec(s, w);
      }
    }
  }
}

std::string package_name(TSNode root, std::string_view src) {
  for (TSNode c : node_children(root)) {
    if (node_kind(c) != "package_clause") continue;
    TSNode id = first_child_of_kind(c, "package_identifier");
    if (!is_null(id)) return std::string(node_text(id, src));
  }
  // Without a readable package clause the file is treated as package main, so the module name is
  // not left without its first part.
  return "main";
}

// The package name, then the relative path's directories.
std::string go_module(std::string_view package, std::string_view file_path) {
  std::vector<std::string_view> parts = plain_components(file_path);
  std::string out(package);
  // The bound leaves out the last component, the file name: package `http` in `net/http/server.go`
  // gives `http/net/http`, and a file at the root gives the package name alone.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::span<const std::string_view> GoParser::extensions() const { return kExtensions; }
std::span<const std::string_view> GoParser::builtin_names() const { return kBuiltinNames; }
std::span<const Grammar> GoParser::grammars() const { return kGrammarsUsed; }

ParseResult GoParser::parse_source(const SourceFile& file) const {
  ParseResult out;
  const std::string_view src = file.text;
  FileInfo info = file_info(file, std::string(file_stem(file.filename)), file.filename.ends_with("_test.go"));
  if (skipped_as_generated(file, info, out)) return out;
  TsTree tree = parse_tree(Grammar::Go, src);
  // When no tree comes back the result is returned as it stands, without adding this file's info.
  if (!tree) return out;
  TSNode root = ts_tree_root_node(tree.get());
  // Must be set before the Walk is built, which is handed info.module and a reference to info;
  // import paths and package-level calls are then written into that same info.
  info.module = go_module(package_name(root, src), file.file_path);
  Walk w{src, info.module, file.file_path, info, out};
  for (TSNode child : node_children(root)) {
    std::string_view kind = node_kind(child);
    if (kind == "import_declaration") {
      import_declaration(child, w);
    } else if (kind == "function_declaration") {
      w.out.functions.push_back(build_go_function(child, w, false, std::nullopt));
    } else if (kind == "method_declaration") {
      method_declaration(child, w);
    } else if (kind == "type_declaration") {
      type_declaration(child, w);
    } else if (kind == "const_declaration" || kind == "var_declaration") {
      value_declaration(child, w);
      // A package-level value is computed by the package's own code: what
      // its initialiser calls (`var h = wrap(func() { setup() })`), the
      // package's module calls.
      walk_preorder(child, [&](TSNode n, uint32_t) {
        collect_go_call(n, node_kind(n), src, info.calls);
        return true;
      });
    }
  }
  info.annotations = extract_annotations(root, src, kCommentKinds);
  // The info is moved out last, after the handlers and the annotation scan have written to it;
  // nothing may use the Walk's file after this.
  out.files.push_back(std::move(info));
  return out;
}

}  // namespace ombrix::code_tree
