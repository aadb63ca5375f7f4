/*
 * Turns a C# syntax tree into records: types, interfaces, enums, methods, fields, properties and
 * base relations. parse_source settles the module name first, then gives the root's children in
 * source order to walk_csharp_declaration, which descends through namespaces and hands types and
 * enums to walk_csharp_type. That walk opens type bodies and sends their members to the extract_*
 * helpers, with the enclosing type's qualified name as owner. A Walk carries the source text, the
 * path, the FileInfo and the ParseResult to these steps. The FileInfo gathers imports during the
 * walk, so it moves into the result last.
 */
#include "code_tree/parsers/csharp.h"

#include <algorithm>

#include "code_tree/parsers/java.h"
#include "code_tree/parsers/shared.h"
#include "common/text.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kExtensions[] = {
    "cs",
};

constexpr Grammar kGrammarsUsed[] = {Grammar::CSharp};
constexpr std::string_view kBuiltinNames[] = {
    "ToString", "Equals", "GetHashCode", "CompareTo", "GetType", "ReferenceEquals",
    "MemberwiseClone", "Count", "Add", "Remove", "Contains", "Clear", "Insert", "ContainsKey",
    "TryGetValue", "Keys", "Values", "IndexOf", "CopyTo", "Any", "All", "Select", "Where",
    "FirstOrDefault", "First", "LastOrDefault", "Last", "Single", "SingleOrDefault", "ToList",
    "ToArray", "ToDictionary", "OrderBy", "OrderByDescending", "GroupBy", "Sum", "Max", "Min",
    "Average", "Aggregate", "Write", "WriteLine", "ReadLine", "Read", "Format", "Close", "Dispose",
    "Flush",
};

bool is_null(TSNode n) { return ts_node_is_null(n); }
std::string text_of(TSNode n, std::string_view src) { return std::string(node_text(n, src)); }

// The state shared by one parse. It holds references and a view, so it must not outlive the
// SourceFile, FileInfo and ParseResult it was built from in parse_source. Imports go to `file`,
// records to `out`.
struct Walk {
  std::string_view src;
  const std::string& file_path;
  FileInfo& file;
  ParseResult& out;
};

// The text of a grammar field's child; absent without one.
std::optional<std::string> field_text(TSNode node, std::string_view field, std::string_view src) {
  TSNode c = field_child(node, field);
  if (is_null(c)) return std::nullopt;
  return text_of(c, src);
}

// A declaration's name field; "unknown" without one.
std::string declared_name(TSNode node, std::string_view src) {
  return field_text(node, "name", src).value_or("unknown");
}

// The first named child after the "=" token (an initialiser or a default).
TSNode value_after_equals(TSNode node) {
  // The "=" is an unnamed token, so the scan needs unnamed children too. In `x = 5` it passes `x`,
  // sets `seen` at "=", and returns the node of `5`.
  bool seen = false;
  for (TSNode c : node_children(node)) {
    if (seen && ts_node_is_named(c)) return c;
    if (!ts_node_is_named(c) && node_kind(c) == "=") seen = true;
  }
  // A zeroed TSNode has no id, which is what ts_node_is_null tests, so callers can put the result
  // through is_null.
  return TSNode{};
}

// --- declaration helpers -----------------------------------------------------

std::vector<std::string> modifiers(TSNode node, std::string_view src) {
  // A modifier is a node of its own, so `public static` gives two entries, in source order.
  std::vector<std::string> out;
  for (TSNode c : node_children(node)) {
    if (node_kind(c) == "modifier") out.push_back(text_of(c, src));
  }
  return out;
}

bool csharp_has_modifier(TSNode node, std::string_view src, std::string_view word) {
  for (TSNode c : node_children(node)) {
    if (node_kind(c) == "modifier" && node_text(c, src) == word) return true;
  }
  return false;
}

// The two-word levels are tested before the single words, because the loop below stops at the
// first access word: `protected internal` would otherwise come out as "protected". The order in
// the source does not matter, so `internal protected` also gives "protected internal". The
// fallback applies when no access word is written; callers pass "private" for members and
// "internal" for types.
std::string csharp_visibility(TSNode node, std::string_view src, std::string_view fallback) {
  std::vector<std::string> mods = modifiers(node, src);
  auto has = [&](std::string_view w) { return std::find(mods.begin(), mods.end(), w) != mods.end(); };
  if (has("protected") && has("internal")) return "protected internal";
  if (has("private") && has("protected")) return "private protected";
  for (const std::string& m : mods) {
    if (m == "public" || m == "private" || m == "internal" || m == "protected") return m;
  }
  return std::string(fallback);
}

std::optional<std::string> csharp_doc_comment(TSNode node, std::string_view src) {
  return line_doc_comment(node, src, "///", true, "attribute_list");
}

// One list may hold several attributes: `[A, B]` adds two names to `out`. An attribute for which
// no identifier is found adds nothing.
void attribute_names(TSNode list, std::string_view src, std::vector<std::string>& out) {
  for (TSNode a : node_children(list)) {
    if (node_kind(a) != "attribute") continue;
    if (std::optional<std::string> name = identifier_child_text(a, src)) out.push_back(std::move(*name));
  }
}

// The names of the attributes on a declaration: the grammar makes its
// attribute lists children of the declaration; lists standing before it as
// siblings count too.
std::vector<std::string> csharp_attributes(TSNode node, std::string_view src) {
  std::vector<TSNode> before;
  // Goes backwards from the declaration. Comments between the lists are stepped over, and the
  // first node of another kind ends the run, so attributes of an earlier declaration are not
  // picked up.
  for (TSNode s = ts_node_prev_named_sibling(node); !is_null(s); s = ts_node_prev_named_sibling(s)) {
    std::string_view k = node_kind(s);
    if (k == "comment") continue;
    if (k != "attribute_list") break;
    before.push_back(s);
  }
  std::vector<std::string> out;
  // The sibling lists were collected nearest first; reading them in reverse restores source order.
  // The declaration's own lists follow.
  for (auto it = before.rbegin(); it != before.rend(); ++it) attribute_names(*it, src, out);
  for (TSNode c : node_children(node)) {
    if (node_kind(c) == "attribute_list") attribute_names(c, src, out);
  }
  return out;
}

// --- fields, properties and constants ----------------------------------------

void extract_csharp_fields(TSNode node, const Walk& w, const std::string& owner) {
  // `const`, or `static` together with `readonly`, makes the declaration a constant; `readonly` or
  // `static` alone leaves it an ordinary field. The answer holds for all names the declaration
  // declares.
  const bool constant = csharp_has_modifier(node, w.src, "const") ||
                        (csharp_has_modifier(node, w.src, "static") && csharp_has_modifier(node, w.src, "readonly"));
  const std::string visibility = csharp_visibility(node, w.src, "private");
  for (TSNode decl : node_children(node)) {
    if (node_kind(decl) != "variable_declaration") continue;
    std::optional<std::string> type = field_text(decl, "type", w.src);
    // One declaration can declare several names: `int a = 1, b;` gives two records that share the
    // type, the visibility and the declaration's start line, while the preview belongs to the
    // single declarator (`1` for `a`, none for `b`).
    for (TSNode v : node_children(decl)) {
      if (node_kind(v) != "variable_declarator") continue;
      std::optional<std::string> name = field_text(v, "name", w.src);
      if (!name) continue;
      std::optional<std::string> preview;
      TSNode value = value_after_equals(v);
      if (!is_null(value)) preview = take_chars(node_text(value, w.src), kPreviewChars);
      append_member_variable(w.out, constant, {std::move(*name), owner, visibility, w.file_path, type,
                                               std::move(preview), start_line(node)});
    }
  }
}

// A property is recorded as a field of its owner. Just the name, type, visibility and line are
// read; the accessors are not walked, so their calls are not recorded here.
void extract_csharp_property(TSNode node, const Walk& w, const std::string& owner) {
  std::optional<std::string> name = field_text(node, "name", w.src);
  if (!name) return;
  FieldInfo f;
  f.name = std::move(*name);
  f.qualified_name = owner + "." + f.name;
  f.owner = owner;
  f.visibility = csharp_visibility(node, w.src, "private");
  f.file_path = w.file_path;
  f.type_annotation = field_text(node, "type", w.src);
  f.line_number = start_line(node);
  w.out.fields.push_back(std::move(f));
}

// --- methods and calls -------------------------------------------------------

// The call a node of a body's walk makes, if any (the walk leaves out the
// nested methods, local functions and lambdas, whose calls are their own).
void csharp_call_at(TSNode n, std::string_view kind, std::string_view src, std::vector<NameLine>& calls) {
  // The callee is the invocation's first child. What is recorded depends on its form: a plain
  // identifier by its name, a member access by its receiver and name.
  if (kind == "invocation_expression" && ts_node_child_count(n) > 0) {
    TSNode callee = ts_node_child(n, 0);
    std::string_view ck = node_kind(callee);
    if (ck == "member_access_expression") {
      TSNode name = field_child(callee, "name");
      if (is_null(name)) return;
      TSNode expression = field_child(callee, "expression");
      if (is_null(expression)) {
        calls.emplace_back(text_of(name, src), start_line(n));
        return;
      }
      std::string_view r = node_text(expression, src);
      // Keeps the last segment of the receiver: for `this.repo.Save()` the expression `this.repo`
      // is cut to `repo`, and the call is recorded as `repo.Save`. A receiver that is just `this`
      // has no dot and stays whole for the test below.
      if (size_t dot = r.rfind('.'); dot != std::string_view::npos) r = r.substr(dot + 1);
      // A call through `this` or `base` is recorded by its bare name, like an unqualified call.
      // The bare form is also what extract_csharp_method compares with the method's name to set
      // is_recursive.
      if (r == "this" || r == "base") {
        calls.emplace_back(text_of(name, src), start_line(n));
      } else {
        calls.emplace_back(std::string(r) + "." + text_of(name, src), start_line(n));
      }
    } else if (ck == "identifier") {
      calls.emplace_back(text_of(callee, src), start_line(n));
    }
  } else if (kind == "object_creation_expression") {
    // An object creation counts as a call of the created type. The first child of one of these
    // kinds is taken with its whole text, so `new List<int>()` is recorded as `List<int>`, type
    // arguments included.
    for (TSNode c : node_children(n)) {
      std::string_view k = node_kind(c);
      if (k == "type_identifier" || k == "generic_name" || k == "identifier") {
        calls.emplace_back(text_of(c, src), start_line(n));
        break;
      }
    }
  }
}

// A local declared with its type (`Foo x = ...`, `var x = new Foo()`): the
// type a call on it reaches.
void csharp_local_at(TSNode n, std::string_view kind, std::string_view src,
                     std::vector<std::pair<std::string, std::string>>& locals) {
  if (kind != "variable_declaration") return;
  TSNode type = field_child(n, "type");
  if (is_null(type)) return;
  // `var` names no type, so the local's type has to come from its initialiser. That works for a
  // `new` expression that is a direct child of the declarator; `var x = Load()` adds no entry.
  const bool implicit = node_kind(type) == "implicit_type";
  for (TSNode d : node_children(n)) {
    if (node_kind(d) != "variable_declarator") continue;
    TSNode name = field_child(d, "name");
    if (is_null(name)) continue;
    // A written type wins over the initialiser: `IRepo r = new Repo()` is stored as `r` with
    // `IRepo`.
    if (!implicit) {
      locals.emplace_back(text_of(name, src), text_of(type, src));
      continue;
    }
    for (TSNode v : node_children(d)) {
      if (node_kind(v) != "object_creation_expression") continue;
      TSNode made = field_child(v, "type");
      if (!is_null(made)) locals.emplace_back(text_of(name, src), text_of(made, src));
    }
  }
}

// The parameters: "parameter" nodes, and `params T[] name`, which the
// grammar writes directly into the list as a type and a name field.
std::vector<Parameter> csharp_parameters(TSNode node, std::string_view src) {
  std::vector<Parameter> out;
  TSNode list = first_child_of_kind(node, "parameter_list");
  if (is_null(list)) return out;
  std::optional<std::string> params_type;
  bool in_params = false;
  // A cursor is used instead of node_children because the field name of the current child is
  // needed to tell the type from the name in the `params` form.
  TSTreeCursor cursor = ts_tree_cursor_new(list);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode c = ts_tree_cursor_current_node(&cursor);
      const char* field = ts_tree_cursor_current_field_name(&cursor);
      std::string_view f = field == nullptr ? std::string_view() : std::string_view(field);
      std::string_view k = node_kind(c);
      // For `params int[] xs` the token sets in_params, the type child stores `int[]`, and the
      // name child emits a variadic `xs` and ends the state. The type and name branches apply only
      // while in_params is set.
      if (!ts_node_is_named(c) && k == "params") {
        in_params = true;
      } else if (in_params && f == "type") {
        params_type = text_of(c, src);
      } else if (in_params && f == "name") {
        Parameter p;
        p.name = text_of(c, src);
        p.type_annotation = std::move(params_type);
        p.kind = ParameterKind::Variadic;
        out.push_back(std::move(p));
        in_params = false;
        // A moved-from optional still holds a value, so it is reset explicitly.
        params_type.reset();
      } else if (k == "parameter") {
        std::optional<std::string> name = field_text(c, "name", src);
        // In a do-while loop `continue` jumps to the condition, so the cursor still advances and
        // the loop cannot stall here.
        if (!name) continue;
        Parameter p;
        p.name = std::move(*name);
        p.type_annotation = field_text(c, "type", src);
        TSNode value = value_after_equals(c);
        if (!is_null(value)) p.default_value = text_of(value, src);
        // The other form of a variadic parameter: `params` as a modifier inside the parameter
        // node.
        for (TSNode m : node_children(c)) {
          std::string_view mk = node_kind(m);
          if ((mk == "parameter_modifier" || mk == "modifier") && node_text(m, src).find("params") != std::string_view::npos) {
            p.kind = ParameterKind::Variadic;
          }
        }
        out.push_back(std::move(p));
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  // The cursor owns memory of its own. The loop has no early return, and one added there would
  // have to delete the cursor first.
  ts_tree_cursor_delete(&cursor);
  return out;
}

// `owner` is the qualified name of the enclosing type.
FunctionInfo extract_csharp_method(TSNode node, const Walk& w, const std::string& owner) {
  FunctionInfo f;
  f.name = declared_name(node, w.src);
  f.qualified_name = owner + "." + f.name;
  f.visibility = csharp_visibility(node, w.src, "private");
  f.file_path = w.file_path;
  // Stays null for a method without a block or arrow body, such as an abstract or extern one.
  // Calls, local types and the complexity figures then keep their initial values.
  TSNode body{};
  std::string signature;
  // The signature is the text of the children before the body, joined by single spaces: `public
  // int Get() => 1;` becomes `public int Get ()`. Attribute lists that are children of the
  // declaration are part of it too.
  for (TSNode c : node_children(node)) {
    std::string_view k = node_kind(c);
    if (k == "block" || k == "arrow_expression_clause") {
      body = c;
      break;
    }
    if (!signature.empty()) signature += ' ';
    signature += node_text(c, w.src);
  }
  f.signature = std::move(signature);
  f.decorators = csharp_attributes(node, w.src);
  if (csharp_has_modifier(node, w.src, "static")) f.metadata["is_static"] = true;
  if (csharp_has_modifier(node, w.src, "abstract")) f.metadata["is_abstract"] = true;
  if (csharp_has_modifier(node, w.src, "virtual")) f.metadata["is_virtual"] = true;
  if (csharp_has_modifier(node, w.src, "override")) f.metadata["is_override"] = true;
  // Needs f.decorators, filled just above. An extern method is marked as foreign either way; an
  // attribute whose name contains `DllImport` makes the kind "pinvoke", otherwise it is "extern".
  if (csharp_has_modifier(node, w.src, "extern")) {
    const bool dll = std::any_of(f.decorators.begin(), f.decorators.end(),
                                 [](const std::string& a) { return a.find("DllImport") != std::string::npos; });
    f.metadata["is_ffi"] = true;
    f.metadata["ffi_kind"] = dll ? "pinvoke" : "extern";
  }
  f.parameters = csharp_parameters(node, w.src);
  f.param_count = static_cast<uint32_t>(f.parameters.size());
  if (!is_null(body)) {
    // One walk for the calls and the metrics: both leave out the same nested
    // kinds.
    Complexity cx = complexity_walk(body, complexity_kinds(ComplexityLanguage::CSharp),
                                    [&](TSNode n, std::string_view kind) {
                                      csharp_call_at(n, kind, w.src, f.calls);
                                      csharp_local_at(n, kind, w.src, f.local_types);
                                    });
    f.branch_count = cx.branch_count;
    f.max_nesting = cx.max_nesting;
  }
  // A constructor has no such field, so its return type stays absent.
  f.return_type = field_text(node, "returns", w.src);
  f.docstring = csharp_doc_comment(node, w.src);
  // Derived from the docstring, so it must come after the line that sets it.
  f.procedures = extract_procedure_names(f.docstring);
  f.type_parameters = child_text_of_kind(node, w.src, "type_parameter_list");
  f.line_number = start_line(node);
  f.end_line = end_line(node);
  f.is_async = csharp_has_modifier(node, w.src, "async");
  f.is_method = true;
  // Depends on f.calls, so it must follow the body walk. The comparison is by exact text: inside
  // `Run`, the calls `Run()` and `this.Run()` match, while `other.Run()` is stored as `other.Run`
  // and does not.
  f.is_recursive = std::any_of(f.calls.begin(), f.calls.end(), [&](const NameLine& c) { return c.first == f.name; });
  return f;
}

// --- type declarations -------------------------------------------------------

std::vector<std::string> csharp_bases(TSNode node, std::string_view src) {
  // Returns the bases in source order, which extract_csharp_type relies on to tell the first from
  // the rest. Constructor arguments in the list are skipped, and type arguments are cut off:
  // `Repo<Item>` gives `Repo`.
  std::vector<std::string> out;
  for (TSNode list : node_children(node)) {
    if (node_kind(list) != "base_list") continue;
    for (TSNode b : node_children(list)) {
      if (!ts_node_is_named(b) || node_kind(b) == "argument_list") continue;
      std::string_view t = trim_space(node_text(b, src));
      if (size_t lt = t.find('<'); lt != std::string_view::npos) t = trim_space(t.substr(0, lt));
      if (!t.empty()) out.emplace_back(t);
    }
  }
  return out;
}

// Takes the member names in source order and leaves out their values. `prefix` is the namespace or
// module, or the enclosing type's qualified name for a nested enum.
void extract_csharp_enum(TSNode node, const Walk& w, const std::string& prefix) {
  EnumInfo e;
  e.name = declared_name(node, w.src);
  e.qualified_name = prefix + "." + e.name;
  e.visibility = csharp_visibility(node, w.src, "internal");
  e.file_path = w.file_path;
  for (TSNode m : list_items(node, "enum_member_declaration_list", "enum_member_declaration")) {
    if (std::optional<std::string> v = field_text(m, "name", w.src)) e.variants.push_back(std::move(*v));
  }
  e.docstring = csharp_doc_comment(node, w.src);
  e.line_number = start_line(node);
  e.end_line = end_line(node);
  w.out.enums.push_back(std::move(e));
}

// The kinds whose bodies are opened for members. Both walks test it, so a kind added here reaches
// extract_csharp_type, which records whatever is neither an interface nor a struct as "class".
// Enums are handled apart because they open no body.
bool is_type_declaration(std::string_view k) {
  return k == "class_declaration" || k == "struct_declaration" || k == "record_declaration" ||
         k == "interface_declaration";
}

// `prefix` is the namespace (or module), or the qualified name of the
// enclosing type.
OpenedBody extract_csharp_type(TSNode node, const Walk& w, const std::string& prefix) {
  const std::string_view kind = node_kind(node);
  const std::string name = declared_name(node, w.src);
  // The qualified name becomes the scope of everything nested in the type; the members are filled
  // in at the end.
  OpenedBody body{prefix + "." + name, {}};
  const std::vector<std::string> bases = csharp_bases(node, w.src);
  const std::string visibility = csharp_visibility(node, w.src, "internal");
  if (kind == "interface_declaration") {
    TraitInfo t;
    t.name = name;
    t.qualified_name = body.qualified;
    t.kind = "interface";
    t.visibility = visibility;
    t.file_path = w.file_path;
    t.docstring = csharp_doc_comment(node, w.src);
    t.type_parameters = child_text_of_kind(node, w.src, "type_parameter_list");
    t.line_number = start_line(node);
    t.end_line = end_line(node);
    w.out.traits.push_back(std::move(t));
    // An interface can inherit only from interfaces, so all its bases are recorded as "extends".
    for (const std::string& b : bases) w.out.impls.push_back(relation_record(name, "extends", b, body.qualified));
  } else {
    TypeInfo t;
    t.name = name;
    t.qualified_name = body.qualified;
    // Records are stored as "class" as well.
    t.kind = kind == "struct_declaration" ? "struct" : "class";
    t.visibility = visibility;
    t.file_path = w.file_path;
    if (!bases.empty()) t.bases.push_back(bases.front());
    t.docstring = csharp_doc_comment(node, w.src);
    t.type_parameters = child_text_of_kind(node, w.src, "type_parameter_list");
    t.line_number = start_line(node);
    t.end_line = end_line(node);
    std::vector<std::string> attributes = csharp_attributes(node, w.src);
    if (!attributes.empty()) t.metadata["decorators"] = attributes;
    if (csharp_has_modifier(node, w.src, "abstract")) t.metadata["is_abstract"] = true;
    if (csharp_has_modifier(node, w.src, "sealed")) t.metadata["is_sealed"] = true;
    if (csharp_has_modifier(node, w.src, "partial")) t.metadata["is_partial"] = true;
    w.out.types.push_back(std::move(t));
    // The syntax does not say whether a base is a class or an interface, so the position decides,
    // as C# requires a base class to come first. `class A : B, IC` gives A extends B and A
    // implements IC.
    for (size_t i = 0; i < bases.size(); ++i) {
      w.out.impls.push_back(relation_record(name, i == 0 ? "extends" : "implements", bases[i], body.qualified));
    }
  }
  // A type without a declaration list, such as `record P(int X);`, returns with no members and the
  // walk has nothing to enter.
  for (TSNode b : node_children(node)) {
    if (node_kind(b) == "declaration_list") node_children(b, body.members);
  }
  return body;
}

// A type or enum and, through the stack of the walk, everything nested in
// it.
void walk_csharp_type(TSNode top, const Walk& w, const std::string& prefix) {
  walk_type_bodies(top, w.out, [&](TSNode n, TypeFrame* owner) -> std::optional<OpenedBody> {
    // `owner` is null for the top node, which is why the prefix stands in. For a nested type or
    // enum the scope is the enclosing type's qualified name, so names chain: `App.Outer.Inner`.
    const std::string& scope = owner ? owner->qualified : prefix;
    std::string_view k = node_kind(n);
    if (is_type_declaration(k)) return extract_csharp_type(n, w, scope);
    if (k == "enum_declaration") {
      extract_csharp_enum(n, w, scope);
    } else if (owner && (k == "method_declaration" || k == "constructor_declaration")) {
      FunctionInfo f = extract_csharp_method(n, w, owner->qualified);
      // The method is kept twice, under its type and in the flat function list. The clone has to
      // come before the move, which leaves `f` spent.
      owner->methods.push_back(f.clone());
      w.out.functions.push_back(std::move(f));
    } else if (owner && k == "field_declaration") {
      extract_csharp_fields(n, w, owner->qualified);
    } else if (owner && k == "property_declaration") {
      extract_csharp_property(n, w, owner->qualified);
    }
    // Enums, members and node kinds not handled here open no body, so the walk goes no deeper into
    // them.
    return std::nullopt;
  });
}

// --- file pass ---------------------------------------------------------------

bool is_namespace(std::string_view k) {
  // Both forms are accepted: with a braced body, and ended by a semicolon.
  return k == "namespace_declaration" || k == "file_scoped_namespace_declaration";
}

// The namespace's own name as written.
std::optional<std::string> namespace_name(TSNode node, std::string_view src) {
  // The first matching child is the name, and a dotted name is one node: `namespace App.Core`
  // gives `App.Core` whole.
  for (TSNode c : node_children(node)) {
    std::string_view k = node_kind(c);
    if (k == "identifier" || k == "qualified_name") return text_of(c, src);
  }
  return std::nullopt;
}

// An alias directive (using Json = Newtonsoft.Json;) imports its target.
void using_directive(TSNode node, const Walk& w) {
  TSNode alias = field_child(node, "name");
  for (TSNode c : node_children(node)) {
    std::string_view k = node_kind(c);
    if (k != "identifier" && k != "qualified_name") continue;
    // The alias is told apart by node identity, not by text, so a target spelled like its alias
    // would still be imported.
    if (!is_null(alias) && ts_node_eq(c, alias)) continue;
    w.file.imports.push_back(text_of(c, w.src));
    return;
  }
}

// `prefix` is the enclosing namespace chain (nested namespaces keep the
// whole chain: Outer.Inner), or the module outside any namespace. A stack
// instead of recursion, in the order a recursive walk takes.
void walk_csharp_declaration(TSNode top, const Walk& w, const std::string& prefix, bool in_namespace) {
  // Each entry carries its own prefix, since entries waiting on the stack can belong to different
  // namespaces.
  struct Item {
    TSNode node;
    std::string prefix;
    bool in_namespace;
  };
  std::vector<Item> stack{{top, prefix, in_namespace}};
  std::vector<Item> children;
  while (!stack.empty()) {
    // Moved out before the pop, because the pop destroys the entry and the later pushes may
    // reallocate the stack.
    Item item = std::move(stack.back());
    stack.pop_back();
    const TSNode node = item.node;
    std::string_view k = node_kind(node);
    children.clear();
    if (k == "using_directive") {
      using_directive(node, w);
    } else if (k == "enum_declaration" || is_type_declaration(k)) {
      walk_csharp_type(node, w, item.prefix);
    } else if (is_namespace(k)) {
      std::optional<std::string> own;
      std::string inner = item.prefix;
      for (TSNode c : node_children(node)) {
        std::string_view ck = node_kind(c);
        if (!own && (ck == "identifier" || ck == "qualified_name")) {
          own = text_of(c, w.src);
          // The first namespace replaces the module prefix and deeper ones extend it. For
          // `namespace Outer { namespace Inner {` the prefix goes from the module to `Outer`, then
          // to `Outer.Inner`.
          inner = item.in_namespace ? item.prefix + "." + *own : *own;
        } else if (ck == "declaration_list") {
          // Braces and other children that match no branch are pushed as well; they do nothing
          // when popped.
          for (TSNode d : node_children(c)) children.push_back({d, inner, true});
        } else if (own && ts_node_is_named(c)) {
          children.push_back({c, inner, true});
        }
      }
    } else if (k == "global_statement") {
      for (TSNode c : node_children(node)) {
        if (ts_node_is_named(c)) children.push_back({c, item.prefix, item.in_namespace});
      }
    }
    // Pushed in reverse because the stack pops the last entry first: children A, B go on as B, A,
    // and A is handled next.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
}

// Goes by the file name or the directory, with case taken into account: `OrderTests` and
// `src/Tests/Order.cs` count as tests. A lower-case `tests/` counts at the start of the path.
bool is_csharp_test_file(std::string_view stem, std::string_view p) {
  return stem.ends_with("Test") || stem.ends_with("Tests") || p.find("/Tests/") != std::string_view::npos ||
         p.find("/.Tests/") != std::string_view::npos || p.starts_with("Tests/") || p.starts_with("tests/");
}

}  // namespace

std::span<const std::string_view> CSharpParser::extensions() const { return kExtensions; }
std::span<const std::string_view> CSharpParser::builtin_names() const { return kBuiltinNames; }
std::span<const Grammar> CSharpParser::grammars() const { return kGrammarsUsed; }

ParseResult CSharpParser::parse_source(const SourceFile& file) const {
  ParseResult out;
  const std::string_view src = file.text;
  const std::string_view stem = file_stem(file.filename);
  FileInfo info = file_info(file, std::string(stem), is_csharp_test_file(stem, file.file_path));
  if (skipped_as_generated(file, info, out)) return out;
  // The tree owns the memory behind the nodes used below, so `tree` must stay alive until the
  // annotations have been read.
  TsTree tree = parse_tree(Grammar::CSharp, src);
  // Without a tree the function returns before the walk and before the file's own record is added.
  if (!tree) return out;
  TSNode root = ts_tree_root_node(tree.get());
  // A first pass over the root's children, because the module must be known before the walk: it is
  // the prefix for types that stand outside a namespace.
  std::optional<std::string> first_namespace;
  for (TSNode c : node_children(root)) {
    if (!is_namespace(node_kind(c))) continue;
    first_namespace = namespace_name(c, src);
    if (first_namespace) break;
  }
  // A file starting with `namespace App.Core` gets the module `App.Core`; one without a named
  // top-level namespace gets a dotted name made from its directory.
  info.module = first_namespace && !first_namespace->empty() ? std::move(*first_namespace)
                                                             : dotted_directory_module(file.file_path);
  Walk w{src, file.file_path, info, out};
  // The grammar closes a file-scoped namespace at its ';': the declarations
  // after it are its siblings, and belong to it.
  std::string prefix = info.module;
  // False means that `prefix` is still the module, which a namespace replaces; true means it is a
  // namespace, which a nested one extends.
  bool in_namespace = false;
  for (TSNode c : node_children(root)) {
    // The namespace node is walked with the prefix from before it, since the walk adds the
    // namespace's own name. The prefix for the following siblings changes afterwards: after
    // `namespace A;` a sibling `class B` becomes `A.B`.
    walk_csharp_declaration(c, w, prefix, in_namespace);
    if (node_kind(c) != "file_scoped_namespace_declaration") continue;
    if (std::optional<std::string> name = namespace_name(c, src)) {
      prefix = in_namespace ? prefix + "." + *name : *name;
      in_namespace = true;
    }
  }
  info.annotations = extract_annotations(root, src, kCommentKinds);
  // Has to come after the walk and the annotations: `w.file` refers to `info`, and the move
  // empties it.
  out.files.push_back(std::move(info));
  return out;
}

}  // namespace ombrix::code_tree
