/*
 * Turns one Java source into flat records: types, interfaces, enums, methods, fields, constants,
 * relations, plus one record for the file itself. `parse_source` settles the module name first,
 * since qualified names start from it, then hands each top-level declaration to
 * `walk_java_declaration`. There the extract functions append to the shared `ParseResult` through
 * `Walk`, and those for classes and interfaces also return the members to visit next, which is how
 * the chain of enclosing names grows. Nodes and text views borrow from the syntax tree and the
 * source, so both must outlive the walk. Two helpers near the end serve the C# parser as well.
 */
#include "code_tree/parsers/java.h"

#include <algorithm>

#include "code_tree/parsers/shared.h"
#include "common/text.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kExtensions[] = {
    "java",
};

constexpr Grammar kGrammarsUsed[] = {Grammar::Java};
constexpr std::string_view kBuiltinNames[] = {
    "toString", "equals", "hashCode", "compareTo", "getClass", "notify", "notifyAll", "wait",
    "clone", "finalize", "length", "size", "get", "set", "add", "remove", "contains", "isEmpty",
    "put", "keySet", "values", "entrySet", "iterator", "next", "hasNext", "clear", "stream", "map",
    "filter", "collect", "forEach", "reduce", "flatMap", "sorted", "distinct", "limit", "println",
    "printf", "print", "format", "read", "write", "close", "flush",
};

// The kinds a declared type (a return type, a field's type) is written as.
constexpr std::string_view kTypeKinds[] = {
    "void_type", "array_type", "boolean_type", "generic_type", "integral_type", "type_identifier",
    "floating_point_type", "scoped_type_identifier",
};

bool is_null(TSNode n) { return ts_node_is_null(n); }
// An owned copy, because the records outlive the source text that `node_text` gives views into.
std::string text_of(TSNode n, std::string_view src) { return std::string(node_text(n, src)); }
// Matches the whole kind, so "type_parameters" does not pass for a declared type: in `<T> List<T>
// of(T x)` the type found is `List<T>`.
bool is_type_kind(std::string_view kind) {
  return std::find(std::begin(kTypeKinds), std::end(kTypeKinds), kind) != std::end(kTypeKinds);
}

// The context handed to the extractors. It owns nothing: the source, the path and the result
// belong to the running `parse_source` call, so a `Walk` must not be kept beyond it.
struct Walk {
  std::string_view src;
  const std::string& file_path;
  ParseResult& out;
};

// --- declaration readers -----------------------------------------------------

// What the modifiers of a declaration say, read in one pass.
struct JavaModifiers {
  // From the keywords of the first modifiers child, never from its text: an
  // annotation argument such as "publicApi" must not make a member public.
  std::string visibility = "package-private";
  // The texts of the keywords and annotations of every modifiers child.
  std::vector<std::string_view> words;
  // The annotations without their '@', arguments kept as written.
  std::vector<std::string> annotations;

  // Compares whole words. An annotation is stored with its '@' and arguments, so it cannot be
  // mistaken for a keyword such as "static".
  bool has(std::string_view word) const { return std::find(words.begin(), words.end(), word) != words.end(); }
};

// Reads keywords and annotations from the direct "modifiers" children. For `@Deprecated public
// static`, `words` holds "@Deprecated", "public" and "static", `annotations` holds "Deprecated",
// and the visibility is "public". The entries of `words` are views into `src` and stay valid only
// as long as it does.
JavaModifiers java_modifiers(TSNode node, std::string_view src) {
  JavaModifiers out;
  bool first = true;
  // Flags for public, protected and private, in that order.
  bool seen[3] = {false, false, false};
  std::vector<TSNode> items;
  for (TSNode m : node_children(node)) {
    if (node_kind(m) != "modifiers") continue;
    node_children(m, items);
    for (TSNode c : items) {
      std::string_view k = node_kind(c);
      out.words.push_back(node_text(c, src));
      if (k == "marker_annotation" || k == "annotation") {
        std::string_view t = node_text(c, src);
        if (t.starts_with('@')) t.remove_prefix(1);
        out.annotations.emplace_back(t);
      } else if (first && !ts_node_is_named(c)) {
        if (k == "public") seen[0] = true;
        if (k == "protected") seen[1] = true;
        if (k == "private") seen[2] = true;
      }
    }
    // Reached only after a modifiers child, since other children are passed over above; later
    // modifiers still add words and annotations but no longer affect visibility.
    first = false;
  }
  // With several access keywords in broken source the widest one wins; with none the default
  // "package-private" stays.
  if (seen[0]) {
    out.visibility = "public";
  } else if (seen[1]) {
    out.visibility = "protected";
  } else if (seen[2]) {
    out.visibility = "private";
  }
  return out;
}

// Looks only at the named sibling directly before the declaration, so another comment between the
// Javadoc and the declaration leaves it without a docstring. Annotations do not get in the way, as
// they sit inside the declaration's own modifiers.
std::optional<std::string> java_docstring(TSNode node, std::string_view src) {
  TSNode prev = ts_node_prev_named_sibling(node);
  if (is_null(prev)) return std::nullopt;
  std::string_view k = node_kind(prev);
  if (k != "comment" && k != "block_comment") return std::nullopt;
  std::string_view t = trim_space(node_text(prev, src));
  if (!t.starts_with("/**")) return std::nullopt;
  return block_doc_text(t);
}

// A type name without its type arguments; nothing for a package-qualified
// name.
std::optional<std::string> simple_type_name(TSNode t, std::string_view src) {
  std::string_view k = node_kind(t);
  if (k == "type_identifier") return text_of(t, src);
  if (k == "generic_type") {
    // For `Base<String>` this gives "Base". In `a.b.Base<String>` the name is a scoped identifier,
    // not a direct type_identifier, so nothing is returned.
    TSNode id = first_child_of_kind(t, "type_identifier");
    if (!is_null(id)) return text_of(id, src);
  }
  return std::nullopt;
}

// Serves both classes (`implements`) and interfaces (`extends`), whose clauses have different
// kinds but the same list inside. Source order is kept, and package-qualified names are left out:
// `implements Comparable<T>, java.io.Serializable` gives just "Comparable".
std::vector<std::string> java_interface_names(TSNode node, std::string_view src) {
  std::vector<std::string> out;
  for (TSNode clause : node_children(node)) {
    std::string_view k = node_kind(clause);
    if (k != "super_interfaces" && k != "extends_interfaces") continue;
    for (TSNode list : node_children(clause)) {
      if (node_kind(list) != "type_list") continue;
      for (TSNode t : node_children(list)) {
        if (std::optional<std::string> name = simple_type_name(t, src)) out.push_back(std::move(*name));
      }
    }
  }
  return out;
}

// --- members and calls -------------------------------------------------------

// The call a node of a body's walk makes, if any (the walk leaves out the
// nested methods and lambdas, whose calls are their own): the receiver's last
// dotted part and the method name, or the name alone for calls on this, super
// or nothing.
void java_call_at(TSNode n, std::string_view kind, std::string_view src, std::vector<NameLine>& calls) {
  // A constructor call is recorded under the type as written, type arguments included: `new
  // ArrayList<String>()` gives "ArrayList<String>".
  if (kind == "object_creation_expression") {
    TSNode type = field_child(n, "type");
    if (!is_null(type)) calls.emplace_back(text_of(type, src), start_line(n));
  } else if (kind == "method_invocation") {
    TSNode name = field_child(n, "name");
    if (is_null(name)) return;
    TSNode object = field_child(n, "object");
    if (is_null(object)) {
      calls.emplace_back(text_of(name, src), start_line(n));
      return;
    }
    std::string_view obj = node_text(object, src);
    // For `this.repo.save(x)` the receiver is `this.repo`, its last part is `repo`, and the call
    // becomes "repo.save". A receiver without a dot is used whole.
    size_t dot = obj.rfind('.');
    std::string_view last = dot == std::string_view::npos ? obj : obj.substr(dot + 1);
    // Testing the last part also covers `Outer.this.run()`, which is recorded as plain "run".
    // `extract_java_method` relies on these bare names to detect recursion.
    if (last == "this" || last == "super") {
      calls.emplace_back(text_of(name, src), start_line(n));
    } else {
      calls.emplace_back(std::string(last) + "." + text_of(name, src), start_line(n));
    }
  }
}

// A local declared with its type (`Foo x = ...`, `var x = new Foo()`): the
// type a call on it reaches.
void java_local_at(TSNode n, std::string_view kind, std::string_view src,
                   std::vector<std::pair<std::string, std::string>>& locals) {
  if (kind != "local_variable_declaration") return;
  TSNode type = field_child(n, "type");
  if (is_null(type)) return;
  std::string written = text_of(type, src);
  // One declaration may introduce several locals: `Foo a, b;` gives both names the type "Foo".
  for (TSNode d : node_children(n)) {
    if (node_kind(d) != "variable_declarator") continue;
    TSNode name = field_child(d, "name");
    if (is_null(name)) continue;
    std::string t = written;
    // `var` names no type, so it is taken from a `new` expression: `var x = new Foo()` gives ("x",
    // "Foo"). With another initialiser, such as `var x = make()`, the local is left out, since its
    // type cannot be read from the syntax.
    if (t == "var") {
      TSNode value = field_child(d, "value");
      if (is_null(value) || node_kind(value) != "object_creation_expression") continue;
      TSNode created = field_child(value, "type");
      if (is_null(created)) continue;
      t = text_of(created, src);
    }
    locals.emplace_back(text_of(name, src), std::move(t));
  }
}

// Returns the parameters in source order. `String... args` becomes the name "args", type "String"
// and kind Variadic; other parameters are Positional. An entry without a readable name is dropped
// and so is not part of the method's `param_count` either.
std::vector<Parameter> java_parameters(TSNode node, std::string_view src) {
  std::vector<Parameter> out;
  TSNode list = first_child_of_kind(node, "formal_parameters");
  if (is_null(list)) return out;
  for (TSNode p : node_children(list)) {
    std::string_view pk = node_kind(p);
    if (pk != "formal_parameter" && pk != "spread_parameter") continue;
    std::optional<std::string> name;
    std::optional<std::string> type;
    for (TSNode c : node_children(p)) {
      std::string_view ck = node_kind(c);
      if (ck == "identifier") {
        if (!name) name = text_of(c, src);
      } else if (ck.find("type") != std::string_view::npos) {
        type = text_of(c, src);
      } else if (ck == "variable_declarator" && pk == "spread_parameter" && !name) {
        // The grammar puts a spread parameter's name in a declarator.
        name = identifier_child_text(c, src);
      }
    }
    if (!name) continue;
    Parameter param;
    param.name = std::move(*name);
    param.type_annotation = std::move(type);
    param.kind = pk == "spread_parameter" ? ParameterKind::Variadic : ParameterKind::Positional;
    out.push_back(std::move(param));
  }
  return out;
}

// Scans up to the method's name, as the return type stands before it. A constructor has no type
// there and gets none; `void` is returned like other types.
std::optional<std::string> java_return_type(TSNode node, std::string_view src) {
  for (TSNode c : node_children(node)) {
    std::string_view k = node_kind(c);
    if (k == "identifier") break;
    if (is_type_kind(k)) return text_of(c, src);
  }
  return std::nullopt;
}

// `owner` is the qualified name of the enclosing type.
FunctionInfo extract_java_method(TSNode node, std::string_view src, const std::string& owner,
                                 const std::string& file_path) {
  // Handles methods and constructors alike. A constructor carries its class's name, so in class
  // `p.A` it is qualified "p.A.A". Parameter types are not part of the qualified name, so
  // overloads share one.
  FunctionInfo f;
  f.name = identifier_child_text(node, src).value_or("unknown");
  f.qualified_name = owner + "." + f.name;
  // Visibility and annotations are moved out below, but `words` stays intact, which the later
  // `has` checks depend on.
  JavaModifiers mods = java_modifiers(node, src);
  f.visibility = std::move(mods.visibility);
  f.file_path = file_path;
  f.decorators = std::move(mods.annotations);
  // Stays a null node for a method without a body, such as an abstract or native one; such a
  // method gets no calls, local types or metrics.
  TSNode body{};
  std::string signature;
  // Joins the children ahead of the body with single spaces, modifiers and annotations included:
  // `public int size() { ... }` gives "public int size ()". The break keeps the body's text out of
  // the signature.
  for (TSNode c : node_children(node)) {
    std::string_view k = node_kind(c);
    if (k == "constructor_body" || k == "block") {
      body = c;
      break;
    }
    if (!signature.empty()) signature += ' ';
    signature += node_text(c, src);
  }
  f.signature = std::move(signature);
  if (mods.has("static")) f.metadata["is_static"] = true;
  if (mods.has("abstract")) f.metadata["is_abstract"] = true;
  if (mods.has("native")) {
    f.metadata["is_ffi"] = true;
    f.metadata["ffi_kind"] = "jni";
  }
  if (!is_null(body)) {
    // One walk for the calls and the metrics: both leave out the same nested
    // kinds.
    Complexity cx = complexity_walk(body, complexity_kinds(ComplexityLanguage::Java),
                                    [&](TSNode n, std::string_view kind) {
                                      java_call_at(n, kind, src, f.calls);
                                      java_local_at(n, kind, src, f.local_types);
                                    });
    f.branch_count = cx.branch_count;
    f.max_nesting = cx.max_nesting;
  }
  f.parameters = java_parameters(node, src);
  f.param_count = static_cast<uint32_t>(f.parameters.size());
  f.docstring = java_docstring(node, src);
  f.procedures = extract_procedure_names(f.docstring);
  f.return_type = java_return_type(node, src);
  f.type_parameters = child_text_of_kind(node, src, "type_parameters");
  f.line_number = start_line(node);
  f.end_line = end_line(node);
  f.is_method = true;
  // Must follow the body walk that fills `calls`. Matching is by name alone, so a bare call to an
  // overload counts as recursion, while "other.run" inside `run` does not.
  f.is_recursive = std::any_of(f.calls.begin(), f.calls.end(), [&](const NameLine& c) { return c.first == f.name; });
  return f;
}

// Makes one record per declared variable, all sharing the declaration's type, visibility and line.
// `static final int A = 1, B = 2;` yields two constants of type "int" with previews "1" and "2";
// without both keywords they become fields.
void extract_java_fields(TSNode node, const Walk& w, const std::string& owner) {
  const JavaModifiers mods = java_modifiers(node, w.src);
  const bool constant = mods.has("static") && mods.has("final");
  const std::string& visibility = mods.visibility;
  std::optional<std::string> type;
  for (TSNode c : node_children(node)) {
    if (is_type_kind(node_kind(c))) {
      type = text_of(c, w.src);
      break;
    }
  }
  const uint32_t line = start_line(node);
  for (TSNode d : node_children(node)) {
    if (node_kind(d) != "variable_declarator") continue;
    std::optional<std::string> name = identifier_child_text(d, w.src);
    if (!name) continue;
    std::optional<std::string> preview;
    for (TSNode v : node_children(d)) {
      std::string_view k = node_kind(v);
      // Steps over the name, the '=' and any array dimensions to reach the initialiser: for `int
      // a[] = {1}` the preview is "{1}". A variable without an initialiser keeps no preview.
      if (!ts_node_is_named(v) || k == "identifier" || k == "dimensions") continue;
      preview = take_chars(node_text(v, w.src), kPreviewChars);
      break;
    }
    // `type` is passed by reference and not moved, because the next variable of the same
    // declaration needs it too.
    append_member_variable(w.out, constant,
                           {std::move(*name), owner, visibility, w.file_path, type, std::move(preview), line});
  }
}

// --- type declarations -------------------------------------------------------

// Appends the method to `functions` and its copy to the owner's methods.
void add_method(TSNode node, const Walk& w, TypeFrame& owner) {
  // The clone has to be taken before the move, which leaves `f` without its contents.
  FunctionInfo f = extract_java_method(node, w.src, owner.qualified, w.file_path);
  owner.methods.push_back(f.clone());
  w.out.functions.push_back(std::move(f));
}

// `prefix` is the module, or the qualified name of the enclosing type.
OpenedBody extract_java_class(TSNode node, const Walk& w, const std::string& prefix) {
  // Appends the type and its relation records, then returns the qualified name and the body's
  // members for the walk to continue with. An unnamed declaration is kept under the name
  // "unknown".
  TypeInfo t;
  t.name = identifier_child_text(node, w.src).value_or("unknown");
  t.qualified_name = qualify_name(prefix, {}, t.name);
  t.kind = "class";
  JavaModifiers mods = java_modifiers(node, w.src);
  t.visibility = mods.visibility;
  t.file_path = w.file_path;
  std::optional<std::string> superclass;
  // Stops at the first superclass it can name. A package-qualified one, as in `extends a.b.Base`,
  // gives no name and so neither a base nor an "extends" record.
  for (TSNode s : node_children(node)) {
    if (superclass) break;
    if (node_kind(s) != "superclass") continue;
    for (TSNode c : node_children(s)) {
      std::string_view k = node_kind(c);
      if (k == "type_identifier" || k == "generic_type") {
        superclass = simple_type_name(c, w.src);
        if (superclass) break;
      }
    }
  }
  // `bases` holds only the superclass; implemented interfaces appear as relation records.
  if (superclass) t.bases.push_back(*superclass);
  std::vector<std::string> interfaces = java_interface_names(node, w.src);
  t.docstring = java_docstring(node, w.src);
  t.type_parameters = child_text_of_kind(node, w.src, "type_parameters");
  t.line_number = start_line(node);
  t.end_line = end_line(node);
  if (!mods.annotations.empty()) t.metadata["decorators"] = mods.annotations;
  if (mods.has("abstract")) t.metadata["is_abstract"] = true;
  // Both names are copied here because `t` is moved into the result before the relation records
  // that use them are built.
  const std::string simple = t.name;
  OpenedBody body{t.qualified_name, {}};
  w.out.types.push_back(std::move(t));
  if (superclass) w.out.impls.push_back(relation_record(simple, "extends", *superclass, body.qualified));
  for (std::string& i : interfaces) {
    w.out.impls.push_back(relation_record(simple, "implements", std::move(i), body.qualified));
  }
  for (TSNode b : node_children(node)) {
    if (node_kind(b) == "class_body") node_children(b, body.members);
  }
  return body;
}

// Only the methods of an interface body are walked.
OpenedBody extract_java_interface(TSNode node, const Walk& w, const std::string& prefix) {
  // Works like `extract_java_class`, but fills a `TraitInfo` and passes on method declarations
  // only, so constants and nested types in the interface body yield no records.
  TraitInfo t;
  t.name = identifier_child_text(node, w.src).value_or("unknown");
  t.qualified_name = qualify_name(prefix, {}, t.name);
  t.kind = "interface";
  t.visibility = java_modifiers(node, w.src).visibility;
  t.file_path = w.file_path;
  t.docstring = java_docstring(node, w.src);
  t.type_parameters = child_text_of_kind(node, w.src, "type_parameters");
  t.line_number = start_line(node);
  t.end_line = end_line(node);
  const std::string simple = t.name;
  OpenedBody body{t.qualified_name, list_items(node, "interface_body", "method_declaration")};
  w.out.traits.push_back(std::move(t));
  // Interfaces extend other interfaces, so the relation here is "extends", where a class with the
  // same kind of list gets "implements".
  for (std::string& i : java_interface_names(node, w.src)) {
    w.out.impls.push_back(relation_record(simple, "extends", std::move(i), body.qualified));
  }
  return body;
}

// Records the enum and the names of its constants, without their arguments or bodies. It returns
// no members to walk, so methods and fields declared in the enum give no records of their own.
void extract_java_enum(TSNode node, const Walk& w, const std::string& prefix) {
  EnumInfo e;
  e.name = identifier_child_text(node, w.src).value_or("unknown");
  e.qualified_name = qualify_name(prefix, {}, e.name);
  e.visibility = java_modifiers(node, w.src).visibility;
  e.file_path = w.file_path;
  for (TSNode c : list_items(node, "enum_body", "enum_constant")) {
    if (std::optional<std::string> v = identifier_child_text(c, w.src)) e.variants.push_back(std::move(*v));
  }
  e.docstring = java_docstring(node, w.src);
  e.line_number = start_line(node);
  e.end_line = end_line(node);
  w.out.enums.push_back(std::move(e));
}

// A top-level declaration and, through the stack of the walk, everything
// nested in it.
void walk_java_declaration(TSNode top, const Walk& w, const std::string& module) {
  // The callback returns a body for classes and interfaces, and nothing for declarations that are
  // finished at once. In package `p`, a method `m` in class `B` nested in class `A` is reached
  // through the frames of `A` and `B` and named "p.A.B.m".
  walk_type_bodies(top, w.out, [&](TSNode n, TypeFrame* owner) -> std::optional<OpenedBody> {
    // `owner` is null for the top-level declaration, which is therefore named from the module.
    const std::string& prefix = owner ? owner->qualified : module;
    std::string_view k = node_kind(n);
    if (k == "class_declaration") return extract_java_class(n, w, prefix);
    if (k == "interface_declaration") return extract_java_interface(n, w, prefix);
    if (k == "enum_declaration") {
      extract_java_enum(n, w, prefix);
    } else if (owner && (k == "method_declaration" || k == "constructor_declaration")) {
      add_method(n, w, *owner);
    } else if (owner && k == "field_declaration") {
      extract_java_fields(n, w, owner->qualified);
    }
    return std::nullopt;
  });
}

// --- file pass ---------------------------------------------------------------

bool is_java_test_file(std::string_view stem, std::string_view file_path) {
  // The suffix test is case-sensitive: "UserTest" and "UserTests" match, "TestUser" does not. The
  // directory is tested in two forms because a relative path such as "src/test/java/Util.java" has
  // no slash in front, while "core/src/test/java/Util.java" does.
  return stem.ends_with("Test") || stem.ends_with("Tests") || file_path.find("/src/test/") != std::string_view::npos ||
         file_path.starts_with("src/test/");
}

std::optional<std::string> java_package(TSNode root, std::string_view src) {
  for (TSNode c : node_children(root)) {
    if (node_kind(c) != "package_declaration") continue;
    for (TSNode n : node_children(c)) {
      std::string_view k = node_kind(n);
      // The name is a plain identifier in `package app;` and a scoped one in `package com.app;`;
      // the latter is returned whole, dots included.
      if (k == "identifier" || k == "scoped_identifier") return text_of(n, src);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> identifier_child_text(TSNode node, std::string_view source) {
  TSNode id = first_child_of_kind(node, "identifier");
  if (ts_node_is_null(id)) return std::nullopt;
  return std::string(node_text(id, source));
}

// Moves the name and the preview, which belong to this variable, and copies what `v` only refers
// to, as those values are shared by the other variables of the declaration. A constant has no
// separate owner set; it shows only in the qualified name.
void append_member_variable(ParseResult& out, bool constant, MemberVariable v) {
  if (constant) {
    ConstantInfo c;
    c.name = std::move(v.name);
    // Built from `c.name`, since `v.name` has already been moved from.
    c.qualified_name = v.owner + "." + c.name;
    c.kind = "constant";
    c.visibility = v.visibility;
    c.file_path = v.file_path;
    c.type_annotation = v.type;
    c.value_preview = std::move(v.value);
    c.line_number = v.line;
    out.constants.push_back(std::move(c));
    return;
  }
  FieldInfo f;
  f.name = std::move(v.name);
  f.qualified_name = v.owner + "." + f.name;
  f.owner = v.owner;
  f.visibility = v.visibility;
  f.file_path = v.file_path;
  f.type_annotation = v.type;
  f.default_value = std::move(v.value);
  f.line_number = v.line;
  out.fields.push_back(std::move(f));
}

// "src/app/Main.cs" gives "src.app" and "Main.cs" gives "Main". The root of an absolute path
// counts as a first part, so "/src/Main.cs" gives "/.src".
std::string dotted_directory_module(std::string_view file_path) {
  std::vector<std::string_view> parts = plain_components(file_path);
  std::string out;
  if (file_path.starts_with('/')) out = "/";
  // Drops the file name. The check matters because a path may have no components, and `pop_back`
  // on an empty vector is undefined.
  if (!parts.empty()) parts.pop_back();
  for (std::string_view p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  if (out.empty()) return std::string(file_stem(last_plain_component(file_path)));
  return out;
}

// These spans point at constant arrays with static lifetime, so callers may keep them.
std::span<const std::string_view> JavaParser::extensions() const { return kExtensions; }
std::span<const std::string_view> JavaParser::builtin_names() const { return kBuiltinNames; }
std::span<const Grammar> JavaParser::grammars() const { return kGrammarsUsed; }

ParseResult JavaParser::parse_source(const SourceFile& file) const {
  ParseResult out;
  const std::string_view src = file.text;
  const std::string_view stem = file_stem(file.filename);
  // A skipped file keeps its stem as module: the package is never read.
  FileInfo info = file_info(file, std::string(stem), is_java_test_file(stem, file.file_path));
  // When this returns true, `info` has already been moved into `out`, so nothing may touch it
  // afterwards.
  if (skipped_as_generated(file, info, out)) return out;
  TsTree tree = parse_tree(Grammar::Java, src);
  if (!tree) return out;
  // The root and the nodes reached from it borrow from `tree`, which must stay alive until the
  // last of them has been read.
  TSNode root = ts_tree_root_node(tree.get());
  std::optional<std::string> package = java_package(root, src);
  // A file without a package declaration is in the default package, which
  // has no name: its types are named by the type alone, whatever folder
  // holds the file.
  info.module = package ? std::move(*package) : std::string();
  Walk w{src, file.file_path, out};
  // Only direct children of the root are handled here; nested types are reached through the walk
  // of their enclosing declaration.
  for (TSNode c : node_children(root)) {
    std::string_view k = node_kind(c);
    if (k == "class_declaration" || k == "interface_declaration" || k == "enum_declaration") {
      walk_java_declaration(c, w, info.module);
    } else if (k == "import_declaration") {
      // `import java.util.List;` gives "java.util.List". In `import java.util.*;` the asterisk
      // lies outside the scoped name, so "java.util" is recorded.
      TSNode name = first_child_of_kind(c, "scoped_identifier");
      if (!is_null(name)) info.imports.push_back(text_of(name, src));
    }
  }
  info.annotations = extract_annotations(root, src, kCommentKinds);
  // Moved in last, once the module, imports and annotations have been filled in.
  out.files.push_back(std::move(info));
  return out;
}

}  // namespace ombrix::code_tree
