#include "code_tree/parsers/php.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code_tree/parsers/shared.h"
#include "common/text.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kExtensions[] = {
    "php",
};

constexpr Grammar kGrammarsUsed[] = {Grammar::Php};
constexpr std::string_view kBuiltinNames[] = {
    "array", "count", "strlen", "isset", "empty", "unset", "print", "echo", "var_dump", "print_r",
    "gettype", "is_array", "is_string", "is_int", "is_bool", "is_null", "is_object", "is_callable",
    "trim", "explode", "implode", "str_replace", "preg_match", "json_encode", "json_decode",
    "in_array", "array_keys", "array_values", "array_map", "array_filter", "array_merge",
    "sprintf", "printf", "fopen", "fclose", "fread", "fwrite", "file_get_contents",
    "file_put_contents",
};
constexpr std::string_view kTestSuffixes[] = {"Test.php"};

bool is_null(TSNode n) { return ts_node_is_null(n); }
std::string text_of(TSNode n, std::string_view src) { return std::string(node_text(n, src)); }

bool is_name_kind(std::string_view k) { return k == "name" || k == "namespace_name" || k == "qualified_name"; }
bool is_type_name_kind(std::string_view k) { return k == "qualified_name" || k == "relative_name" || k == "name"; }

TSNode first_named_of(TSNode node, bool (*want)(std::string_view)) {
  for (TSNode c : named_children(node)) {
    if (want(node_kind(c))) return c;
  }
  return TSNode{};
}

// prefix + '\' + name, or the name alone under an empty prefix.
std::string php_join(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string out(prefix);
  out += '\\';
  out += name;
  return out;
}

struct Walk {
  std::string_view src;
  const std::string& file_path;
  ParseResult& out;
  FileInfo& info;
};

// The namespace declarations are read in, with the class names its `use`
// declarations bring in so far (alias -> fully qualified name).
struct Scope {
  std::string prefix;
  std::map<std::string, std::string, std::less<>> aliases;
};

// A class name as PHP resolves it where it is written: `\A\B` is already
// full, `namespace\B` is in the current namespace, a first segment that a
// `use` brought in is replaced by what it names, anything else is in the
// current namespace (class names do not fall back to the global one).
std::string php_resolve_class_name(std::string_view name, const Scope& scope) {
  if (name.starts_with('\\')) return std::string(name.substr(1));
  if (name.starts_with("namespace\\")) return php_join(scope.prefix, name.substr(10));
  size_t bs = name.find('\\');
  std::string_view head = bs == std::string_view::npos ? name : name.substr(0, bs);
  if (auto it = scope.aliases.find(head); it != scope.aliases.end()) {
    return bs == std::string_view::npos ? it->second : it->second + std::string(name.substr(bs));
  }
  return php_join(scope.prefix, name);
}

std::string php_visibility(TSNode node, std::string_view src) {
  TSNode v = first_child_of_kind(node, "visibility_modifier");
  return is_null(v) ? std::string("public") : text_of(v, src);
}

bool is_php_call(std::string_view k) {
  return k == "function_call_expression" || k == "member_call_expression" || k == "scoped_call_expression" ||
         k == "nullsafe_member_call_expression";
}

// Every call in the subtree, outer calls before those in their callee and
// arguments: the callee's last name after any namespace and class scope.
void collect_php_calls(TSNode node, std::string_view src, std::vector<NameLine>& calls) {
  walk_preorder(node, [&](TSNode n, uint32_t) {
    if (!is_php_call(node_kind(n))) return true;
    TSNode callee = field_child(n, "name");
    if (is_null(callee)) callee = field_child(n, "function");
    if (is_null(callee)) callee = ts_node_named_child(n, 0);
    if (is_null(callee)) return true;
    std::string_view t = node_text(callee, src);
    if (size_t bs = t.rfind('\\'); bs != std::string_view::npos) t.remove_prefix(bs + 1);
    t = trim_space(t);
    if (size_t sc = t.rfind("::"); sc != std::string_view::npos) t.remove_prefix(sc + 2);
    if (is_plain_callee(t)) calls.emplace_back(std::string(t), start_line(n));
    return true;
  });
}

// The attributes of a declaration as written: the name, then the argument
// list with its parentheses.
std::vector<std::string> php_decorators(TSNode node, std::string_view src) {
  std::vector<std::string> out;
  TSNode attrs = field_child(node, "attributes");
  if (is_null(attrs)) return out;
  for (TSNode group : named_children(attrs)) {
    if (node_kind(group) != "attribute_group") continue;
    for (TSNode attr : named_children(group)) {
      if (node_kind(attr) != "attribute") continue;
      TSNode name = first_named_of(attr, is_type_name_kind);
      if (is_null(name)) continue;
      std::string d = text_of(name, src);
      TSNode params = field_child(attr, "parameters");
      if (!is_null(params)) d += node_text(params, src);
      out.push_back(std::move(d));
    }
  }
  return out;
}

// A function or method, named inside `scope`: the qualified name of the
// enclosing class, trait or interface for a method, the namespace for a
// top-level function.
void extract_php_function(TSNode node, const Walk& w, std::string_view scope, bool is_method,
                          std::vector<FunctionInfo>* methods) {
  TSNode name = field_child(node, "name");
  if (is_null(name)) return;
  FunctionInfo f;
  f.name = text_of(name, w.src);
  f.qualified_name = php_join(scope, f.name);
  f.visibility = php_visibility(node, w.src);
  f.signature = texts_before_kind(node, w.src, "compound_statement");
  f.file_path = w.file_path;
  f.decorators = php_decorators(node, w.src);
  collect_php_calls(node, w.src, f.calls);
  TSNode ret = field_child(node, "return_type");
  if (!is_null(ret)) f.return_type = text_of(ret, w.src);
  f.end_line = end_line(node);
  if (!is_null(first_child_of_kind(node, "static_modifier"))) f.metadata["is_static"] = true;
  f.line_number = start_line(node);
  f.is_method = is_method;
  if (methods != nullptr) methods->push_back(f.clone());
  w.out.functions.push_back(std::move(f));
}

void extract_php_constants(TSNode node, const Walk& w, std::string_view prefix, std::string_view owner) {
  const std::string visibility = php_visibility(node, w.src);
  std::optional<std::string> type;
  if (TSNode t = field_child(node, "type"); !is_null(t)) type = text_of(t, w.src);
  const uint32_t line = start_line(node);
  for (TSNode el : named_children(node)) {
    if (node_kind(el) != "const_element") continue;
    TSNode name = first_child_of_kind(el, "name");
    if (is_null(name)) continue;
    ConstantInfo c;
    c.name = text_of(name, w.src);
    c.qualified_name = !owner.empty() ? std::string(owner) + "::" + c.name : php_join(prefix, c.name);
    c.kind = "constant";
    c.visibility = visibility;
    c.file_path = w.file_path;
    c.type_annotation = type;
    c.value_preview = take_chars(node_text(el, w.src), kPreviewChars);
    c.line_number = line;
    w.out.constants.push_back(std::move(c));
  }
}

// The "extends" and "implements" clauses among the declaration's children,
// each name resolved as PHP reads it there. The records carry the
// declaration's qualified name as the place they are written on, so the
// relation starts from this declaration and not from a type elsewhere that
// shares its simple name.
void php_relations(TSNode node, const Walk& w, const Scope& scope, const std::string& qualified) {
  for (TSNode c : named_children(node)) {
    std::string_view k = node_kind(c);
    const char* relation = k == "base_clause" ? "extends" : k == "class_interface_clause" ? "implements" : nullptr;
    if (relation == nullptr) continue;
    for (TSNode base : named_children(c)) {
      if (!is_type_name_kind(node_kind(base))) continue;
      w.out.impls.push_back(
          relation_record(qualified, relation, php_resolve_class_name(node_text(base, w.src), scope), qualified));
    }
  }
}

void extract_php_class(TSNode node, const Walk& w, const Scope& scope, const char* kind) {
  TSNode name = field_child(node, "name");
  if (is_null(name)) return;
  TypeInfo t;
  t.name = text_of(name, w.src);
  t.qualified_name = php_join(scope.prefix, t.name);
  t.kind = kind;
  t.visibility = php_visibility(node, w.src);
  t.file_path = w.file_path;
  t.end_line = end_line(node);
  t.line_number = start_line(node);
  const std::string qualified = t.qualified_name;
  w.out.types.push_back(std::move(t));
  php_relations(node, w, scope, qualified);
  TSNode body = field_child(node, "body");
  if (is_null(body)) return;
  std::vector<FunctionInfo> methods;
  for (TSNode m : named_children(body)) {
    std::string_view k = node_kind(m);
    if (k == "method_declaration") extract_php_function(m, w, qualified, true, &methods);
    if (k == "const_declaration") extract_php_constants(m, w, scope.prefix, qualified);
  }
  if (!methods.empty()) w.out.impls.push_back(inherent_record(qualified, std::move(methods)));
}

// An interface, with the interfaces it extends: interface inheritance, which
// the graph shows as IMPLEMENTS between the two.
void extract_php_interface(TSNode node, const Walk& w, const Scope& scope) {
  TSNode name = field_child(node, "name");
  if (is_null(name)) return;
  TraitInfo t;
  t.name = text_of(name, w.src);
  t.qualified_name = php_join(scope.prefix, t.name);
  t.kind = "interface";
  t.visibility = php_visibility(node, w.src);
  t.file_path = w.file_path;
  t.end_line = end_line(node);
  t.line_number = start_line(node);
  const std::string qualified = t.qualified_name;
  w.out.traits.push_back(std::move(t));
  php_relations(node, w, scope, qualified);
  TSNode body = field_child(node, "body");
  if (is_null(body)) return;
  for (TSNode m : named_children(body)) {
    if (node_kind(m) == "method_declaration") extract_php_function(m, w, qualified, true, nullptr);
  }
}

bool has_anonymous_child(TSNode node, std::string_view kind) {
  for (TSNode c : node_children(node)) {
    if (!ts_node_is_named(c) && node_kind(c) == kind) return true;
  }
  return false;
}

// One `use` clause: its target under the group's `prefix`, and the class
// alias it brings in unless the declaration imports functions or constants.
void php_use_clause(TSNode clause, std::string_view prefix, bool of_classes, const Walk& w, Scope& scope,
                    bool record_import) {
  TSNode target = first_named_of(clause, is_name_kind);
  if (is_null(target)) return;
  std::string t = text_of(target, w.src);
  if (t.empty()) return;
  if (record_import) w.info.imports.push_back(t);
  if (!of_classes || has_anonymous_child(clause, "function") || has_anonymous_child(clause, "const")) return;
  std::string full = prefix.empty() ? t : std::string(prefix) + "\\" + t;
  if (full.starts_with('\\')) full.erase(0, 1);
  TSNode alias = field_child(clause, "alias");
  std::string key;
  if (!is_null(alias) && !ts_node_eq(alias, target)) {
    key = text_of(alias, w.src);
  } else {
    size_t bs = full.rfind('\\');
    key = bs == std::string::npos ? full : full.substr(bs + 1);
  }
  if (!key.empty()) scope.aliases.insert_or_assign(std::move(key), std::move(full));
}

// The file's imports as written, and the class aliases of the scope.
void php_imports(TSNode node, const Walk& w, Scope& scope) {
  const bool of_classes = !has_anonymous_child(node, "function") && !has_anonymous_child(node, "const");
  std::string group_prefix;
  for (TSNode c : named_children(node)) {
    std::string_view k = node_kind(c);
    if (is_name_kind(k)) {
      std::string t = text_of(c, w.src);
      if (!t.empty()) w.info.imports.push_back(t);
      group_prefix = std::move(t);
    } else if (k == "namespace_use_clause") {
      php_use_clause(c, {}, of_classes, w, scope, true);
    } else if (k == "namespace_use_group") {
      // `use A\{B, C as D}`: only the group's prefix is the file's import.
      for (TSNode g : named_children(c)) {
        if (node_kind(g) == "namespace_use_clause") php_use_clause(g, group_prefix, of_classes, w, scope, false);
      }
    }
  }
}

// The declarations of the root and of namespace blocks, in document order,
// on a stack of open blocks (the grammar nests blocks that PHP would
// reject, to any depth). A statement-form `namespace X;` opens the scope of
// what follows it; a block opens one for its body. A namespace declaration
// always writes the full name, and a block without a name is the global
// namespace, so no scope takes its name from an enclosing one. Top-level
// functions and constants are named inside their namespace, as PHP itself
// names them.
void walk_php_declarations(TSNode root, const Walk& w) {
  struct Block {
    std::vector<TSNode> children;
    size_t next = 0;
    Scope scope;
  };
  std::vector<Block> blocks;
  blocks.push_back({named_children(root), 0, {}});
  while (!blocks.empty()) {
    if (blocks.back().next == blocks.back().children.size()) {
      blocks.pop_back();
      continue;
    }
    Block& b = blocks.back();
    TSNode c = b.children[b.next++];
    std::string_view k = node_kind(c);
    if (k == "namespace_use_declaration") {
      php_imports(c, w, b.scope);
    } else if (k == "namespace_definition") {
      TSNode name = field_child(c, "name");
      std::string n = is_null(name) ? std::string() : text_of(name, w.src);
      TSNode body = field_child(c, "body");
      if (is_null(body)) {
        b.scope = Scope{std::move(n), {}};
        continue;
      }
      blocks.push_back({named_children(body), 0, Scope{std::move(n), {}}});
    } else if (k == "class_declaration") {
      extract_php_class(c, w, b.scope, "class");
    } else if (k == "trait_declaration") {
      extract_php_class(c, w, b.scope, "trait");
    } else if (k == "interface_declaration") {
      extract_php_interface(c, w, b.scope);
    } else if (k == "function_definition") {
      extract_php_function(c, w, b.scope.prefix, false, nullptr);
    } else if (k == "const_declaration") {
      extract_php_constants(c, w, b.scope.prefix, {});
    }
  }
}

// The statement-form namespace (namespace X;): the first one decides.
std::optional<std::string> php_file_namespace(TSNode root, std::string_view src) {
  for (TSNode c : named_children(root)) {
    if (node_kind(c) != "namespace_definition" || !is_null(field_child(c, "body"))) continue;
    TSNode name = field_child(c, "name");
    if (is_null(name)) return std::nullopt;
    return text_of(name, src);
  }
  return std::nullopt;
}

}  // namespace

std::span<const std::string_view> PhpParser::extensions() const { return kExtensions; }
std::span<const std::string_view> PhpParser::builtin_names() const { return kBuiltinNames; }
std::span<const Grammar> PhpParser::grammars() const { return kGrammarsUsed; }

ParseResult PhpParser::parse_source(const SourceFile& file) const {
  ParseResult out;
  TsTree tree = parse_tree(Grammar::Php, file.text);
  if (!tree) return out;
  TSNode root = ts_tree_root_node(tree.get());
  // A file without a namespace statement is in the global namespace, which
  // has no name: its declarations are named as PHP names them, whatever
  // folder holds the file.
  std::string module = php_file_namespace(root, file.text).value_or(std::string());
  FileInfo info = file_info(file, module, is_test_file(file.file_path, file.filename, kTestSuffixes));
  Walk w{file.text, file.file_path, out, info};
  walk_php_declarations(root, w);
  out.files.push_back(std::move(info));
  return out;
}

}  // namespace ombrix::code_tree
