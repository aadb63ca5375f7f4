#include "code_tree/parsers/php.h"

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

// A function or method; `owner` is the qualified name of the enclosing class,
// trait or interface (empty at the top, where a function is no method).
void extract_php_function(TSNode node, const Walk& w, const std::string& owner, std::vector<FunctionInfo>* methods) {
  TSNode name = field_child(node, "name");
  if (is_null(name)) return;
  FunctionInfo f;
  f.name = text_of(name, w.src);
  f.qualified_name = php_join(owner, f.name);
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
  f.is_method = !owner.empty();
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

void extract_php_class(TSNode node, const Walk& w, std::string_view prefix, const char* kind) {
  TSNode name = field_child(node, "name");
  if (is_null(name)) return;
  TypeInfo t;
  t.name = text_of(name, w.src);
  t.qualified_name = php_join(prefix, t.name);
  t.kind = kind;
  t.visibility = php_visibility(node, w.src);
  t.file_path = w.file_path;
  t.end_line = end_line(node);
  t.line_number = start_line(node);
  const std::string qualified = t.qualified_name;
  w.out.types.push_back(std::move(t));
  for (TSNode c : named_children(node)) {
    std::string_view k = node_kind(c);
    const char* relation = k == "base_clause" ? "extends" : k == "class_interface_clause" ? "implements" : nullptr;
    if (relation == nullptr) continue;
    for (TSNode base : named_children(c)) {
      if (is_type_name_kind(node_kind(base))) w.out.impls.push_back(relation_record(qualified, relation, text_of(base, w.src)));
    }
  }
  TSNode body = field_child(node, "body");
  if (is_null(body)) return;
  std::vector<FunctionInfo> methods;
  for (TSNode m : named_children(body)) {
    std::string_view k = node_kind(m);
    if (k == "method_declaration") extract_php_function(m, w, qualified, &methods);
    if (k == "const_declaration") extract_php_constants(m, w, prefix, qualified);
  }
  if (!methods.empty()) w.out.impls.push_back(inherent_record(qualified, std::move(methods)));
}

void extract_php_interface(TSNode node, const Walk& w, std::string_view prefix) {
  TSNode name = field_child(node, "name");
  if (is_null(name)) return;
  TraitInfo t;
  t.name = text_of(name, w.src);
  t.qualified_name = php_join(prefix, t.name);
  t.kind = "interface";
  t.visibility = php_visibility(node, w.src);
  t.file_path = w.file_path;
  t.end_line = end_line(node);
  t.line_number = start_line(node);
  const std::string qualified = t.qualified_name;
  w.out.traits.push_back(std::move(t));
  TSNode body = field_child(node, "body");
  if (is_null(body)) return;
  for (TSNode m : named_children(body)) {
    if (node_kind(m) == "method_declaration") extract_php_function(m, w, qualified, nullptr);
  }
}

void php_imports(TSNode node, const Walk& w) {
  for (TSNode c : named_children(node)) {
    std::string_view k = node_kind(c);
    TSNode target = is_name_kind(k) ? c : k == "namespace_use_clause" ? first_named_of(c, is_name_kind) : TSNode{};
    if (is_null(target)) continue;
    std::string t = text_of(target, w.src);
    if (!t.empty()) w.info.imports.push_back(std::move(t));
  }
}

// The declarations of the root and of namespace blocks (blocks inside
// blocks too), on a stack, in document order.
void walk_php_declarations(TSNode root, const Walk& w, const std::string& module) {
  struct Item {
    TSNode node;
    std::string prefix;
  };
  std::vector<Item> stack;
  auto push_children = [&](TSNode parent, const std::string& prefix) {
    std::vector<TSNode> kids = named_children(parent);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, prefix});
  };
  push_children(root, module);
  static const std::string kNoOwner;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    std::string_view k = node_kind(item.node);
    if (k == "namespace_use_declaration") {
      php_imports(item.node, w);
    } else if (k == "namespace_definition") {
      TSNode body = field_child(item.node, "body");
      if (is_null(body)) continue;
      TSNode name = field_child(item.node, "name");
      std::string_view n = is_null(name) ? std::string_view{} : node_text(name, w.src);
      push_children(body, n.empty() ? item.prefix : php_join(item.prefix, n));
    } else if (k == "class_declaration") {
      extract_php_class(item.node, w, item.prefix, "class");
    } else if (k == "trait_declaration") {
      extract_php_class(item.node, w, item.prefix, "trait");
    } else if (k == "interface_declaration") {
      extract_php_interface(item.node, w, item.prefix);
    } else if (k == "function_definition") {
      extract_php_function(item.node, w, kNoOwner, nullptr);
    } else if (k == "const_declaration") {
      extract_php_constants(item.node, w, item.prefix, {});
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
  std::optional<std::string> ns = php_file_namespace(root, file.text);
  std::string module = ns ? std::move(*ns) : module_name_from_path(file.path, file.root, '\\');
  FileInfo info = file_info(file, module, is_test_file(file.file_path, file.filename, kTestSuffixes));
  Walk w{file.text, file.file_path, out, info};
  walk_php_declarations(root, w, info.module);
  out.files.push_back(std::move(info));
  return out;
}

}  // namespace ombrix::code_tree
