#include "code_tree/parsers/swift.h"

#include <deque>

#include "code_tree/parsers/shared.h"
#include "code_tree/parsers/swift_package.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kExtensions[] = {
    "swift",
};

constexpr Grammar kGrammarsUsed[] = {Grammar::Swift};
constexpr std::string_view kBuiltinNames[] = {
    "print", "String", "Int", "Float", "Double", "Bool", "Array", "Dictionary", "Optional",
    "Range", "Result", "Error", "fatalError", "preconditionFailure", "assert", "precondition",
    "abs", "min", "max",
};
constexpr std::string_view kTestSuffixes[] = {"Tests.swift", "Test.swift"};

bool is_null(TSNode n) { return ts_node_is_null(n); }
std::string text_of(TSNode n, std::string_view src) { return std::string(node_text(n, src)); }

struct Walk {
  std::string_view src;
  const std::string& module;
  const std::string& file_path;
  ParseResult& out;
};

// The written visibility modifier (`private(set)` kept whole), else
// "internal".
std::string swift_visibility(TSNode decl, std::string_view src) {
  for (TSNode c : named_children(decl)) {
    if (node_kind(c) != "modifiers") continue;
    for (TSNode m : named_children(c)) {
      if (node_kind(m) == "visibility_modifier") return text_of(m, src);
    }
  }
  return "internal";
}

// Every call under `node`, outer calls before inner ones: the callee's text
// after its last '.', when that is a plain name.
void collect_swift_calls(TSNode node, std::string_view src, std::vector<NameLine>& calls) {
  walk_preorder(node, [&](TSNode n, uint32_t) {
    if (node_kind(n) != "call_expression") return true;
    TSNode callee = ts_node_named_child(n, 0);
    if (is_null(callee)) return true;
    std::string_view t = node_text(callee, src);
    std::string_view receiver;
    if (size_t dot = t.rfind('.'); dot != std::string_view::npos) {
      receiver = trim_space(t.substr(0, dot));
      t.remove_prefix(dot + 1);
      if (size_t before = receiver.rfind('.'); before != std::string_view::npos) receiver.remove_prefix(before + 1);
    }
    t = trim_space(t);
    if (!is_plain_callee(t)) return true;
    // The receiver's last name stays on the call (`view.addSubview`), so
    // that a method of another type is not taken for one of the caller's
    // own; `self.f()` and `super.f()` are the bare `f`.
    if (!receiver.empty() && is_plain_callee(receiver) && receiver != "self" && receiver != "super" &&
        receiver != "Self") {
      calls.emplace_back(std::string(receiver) + "." + std::string(t), start_line(n));
    } else {
      calls.emplace_back(std::string(t), start_line(n));
    }
    return true;
  });
}

// A function, an initialiser (named `init`) or a protocol requirement;
// `scope` is the enclosing type's qualified name, empty at the top (where a
// function is no method).
void extract_swift_function(TSNode node, const Walk& w, const std::string& scope, std::vector<FunctionInfo>* methods) {
  const bool is_init = node_kind(node) == "init_declaration";
  TSNode name = field_child(node, "name");
  if (!is_init && is_null(name)) return;
  FunctionInfo f;
  f.name = is_init ? "init" : text_of(name, w.src);
  f.qualified_name = scope.empty() ? f.name : scope + "." + f.name;
  f.visibility = swift_visibility(node, w.src);
  f.signature = texts_before_kind(node, w.src, "function_body");
  f.file_path = w.file_path;
  TSNode ret = field_child(node, "return_type");
  if (!is_null(ret)) f.return_type = text_of(ret, w.src);
  collect_swift_calls(node, w.src, f.calls);
  f.line_number = start_line(node);
  f.end_line = end_line(node);
  f.is_method = !scope.empty();
  if (methods != nullptr) methods->push_back(f.clone());
  w.out.functions.push_back(std::move(f));
}

bool is_function_kind(std::string_view k) {
  return k == "function_declaration" || k == "protocol_function_declaration" || k == "init_declaration";
}

// A written type as a name: `Base<T>` is Base, `Outer.Inner<T>` is
// Outer.Inner, and the sugared forms are the types they stand for
// (`[T]` Array, `[K: V]` Dictionary, `T?` Optional).
std::string swift_type_name(TSNode type, std::string_view src) {
  std::string_view k = node_kind(type);
  if (k == "array_type") return "Array";
  if (k == "dictionary_type") return "Dictionary";
  if (k == "optional_type") return "Optional";
  if (k != "user_type") return std::string(trim_space(node_text(type, src)));
  std::string out;
  for (TSNode c : named_children(type)) {
    if (node_kind(c) != "type_identifier") continue;
    if (!out.empty()) out += '.';
    out += node_text(c, src);
  }
  return out;
}

// The types an inheritance clause names, in the order written.
std::vector<std::string> swift_inherited_names(TSNode decl, std::string_view src) {
  std::vector<std::string> out;
  for (TSNode c : named_children(decl)) {
    if (node_kind(c) != "inheritance_specifier") continue;
    TSNode from = field_child(c, "inherits_from");
    if (is_null(from)) continue;
    std::string name = swift_type_name(from, src);
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

// The standard types an enum's raw values can have: written first in an
// enum's clause, such a type is the raw type, not a protocol it conforms to.
bool is_raw_value_type(std::string_view name) {
  static constexpr std::string_view kRawTypes[] = {
      "String", "Character", "Int", "Int8", "Int16", "Int32", "Int64", "UInt", "UInt8", "UInt16", "UInt32",
      "UInt64", "Float", "Float16", "Float32", "Float64", "Float80", "Double",
  };
  for (std::string_view r : kRawTypes) {
    if (name == r) return true;
  }
  return false;
}

// The relations of an inheritance clause. Swift writes a class's superclass
// first and the protocols after it, but the syntax does not tell a class
// from a protocol: the first name of a class is recorded as "extends" and
// the builder makes it IMPLEMENTS where it names a protocol. Structs,
// enums, actors and extensions only conform ("implements"); a protocol's
// inherited protocols are "extends", which the builder writes as IMPLEMENTS
// between protocols, as for interfaces.
void push_swift_relations(const std::vector<std::string>& bases, std::string_view kind, const std::string& type_name,
                          const std::string& qualified, const Walk& w) {
  for (size_t i = 0; i < bases.size(); ++i) {
    if (kind == "enum" && i == 0 && is_raw_value_type(bases[i])) continue;
    const char* relation = kind == "protocol" || (kind == "class" && i == 0) ? "extends" : "implements";
    ImplInfo r = relation_record(type_name, relation, bases[i], qualified);
    r.file_path = w.file_path;
    w.out.impls.push_back(std::move(r));
  }
}

void extract_swift_protocol(TSNode node, const Walk& w, const std::string& scope) {
  TSNode name = field_child(node, "name");
  if (is_null(name)) return;
  TraitInfo t;
  t.name = text_of(name, w.src);
  t.qualified_name = qualify_name(w.module, scope, t.name);
  t.kind = "protocol";
  t.visibility = swift_visibility(node, w.src);
  t.file_path = w.file_path;
  t.line_number = start_line(node);
  t.end_line = end_line(node);
  const std::string qualified = t.qualified_name;
  const std::string simple = t.name;
  w.out.traits.push_back(std::move(t));
  push_swift_relations(swift_inherited_names(node, w.src), "protocol", simple, qualified, w);
  TSNode body = field_child(node, "body");
  if (is_null(body)) return;
  // The requirements are the protocol's methods, as the methods an
  // extension of it adds are.
  std::vector<FunctionInfo> requirements;
  for (TSNode c : named_children(body)) {
    if (is_function_kind(node_kind(c))) extract_swift_function(c, w, qualified, &requirements);
  }
  if (requirements.empty()) return;
  ImplInfo r = inherent_record(qualified, std::move(requirements));
  r.file_path = w.file_path;
  w.out.impls.push_back(std::move(r));
}

std::string swift_type_kind(TSNode node) {
  TSNode k = field_child(node, "declaration_kind");
  if (!is_null(k)) {
    std::string_view kind = node_kind(k);
    if (kind == "struct" || kind == "enum" || kind == "actor" || kind == "extension") return std::string(kind);
  }
  return "class";
}

// The case names of an enum body, in order (`case a, b` gives both).
std::vector<std::string> swift_enum_cases(TSNode body, std::string_view src) {
  std::vector<std::string> out;
  for (TSNode entry : named_children(body)) {
    if (node_kind(entry) != "enum_entry") continue;
    TSTreeCursor cursor = ts_tree_cursor_new(entry);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      do {
        const char* field = ts_tree_cursor_current_field_name(&cursor);
        if (field != nullptr && std::string_view(field) == "name") {
          out.push_back(text_of(ts_tree_cursor_current_node(&cursor), src));
        }
      } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    ts_tree_cursor_delete(&cursor);
  }
  return out;
}

// The qualified name the members of an extension are written under: the
// extended type as written, below the file's module unless the written name
// already starts with it. The builder moves them onto the type the name
// resolves to.
std::string swift_extension_scope(const std::string& written, const Walk& w, const std::string& scope) {
  if (scope.empty() && !w.module.empty() && written.starts_with(w.module + ".")) return written;
  return qualify_name(w.module, scope, written);
}

// Types nested in types to any depth, on a stack: a type's record before its
// body's, its "inherent" record after them, an extension's bare-name record
// last.
void walk_swift_declarations(TSNode root, const Walk& w) {
  struct Frame {
    std::string qualified;
    std::string bare_extension;  // the extension's bare name, when it is one
    bool is_extension = false;
    std::vector<FunctionInfo> methods;
  };
  struct Item {
    TSNode node;
    size_t frame;  // the enclosing type, kTop at the top
    bool close;
  };
  constexpr size_t kTop = static_cast<size_t>(-1);
  std::deque<Frame> frames;
  std::vector<Item> stack;
  std::vector<TSNode> top = named_children(root);
  for (auto it = top.rbegin(); it != top.rend(); ++it) stack.push_back({*it, kTop, false});
  static const std::string kNoScope;
  auto inherent = [&](std::string type_name, std::vector<FunctionInfo> methods) {
    ImplInfo r = inherent_record(std::move(type_name), std::move(methods));
    r.file_path = w.file_path;
    w.out.impls.push_back(std::move(r));
  };
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (item.close) {
      Frame& f = frames[item.frame];
      if (!f.methods.empty()) inherent(f.qualified, std::move(f.methods));
      if (f.is_extension) inherent(f.bare_extension, {});
      continue;
    }
    Frame* owner = item.frame == kTop ? nullptr : &frames[item.frame];
    const std::string& scope = owner ? owner->qualified : kNoScope;
    std::string_view k = node_kind(item.node);
    if (k == "function_declaration" || (k == "init_declaration" && owner != nullptr)) {
      extract_swift_function(item.node, w, scope, owner ? &owner->methods : nullptr);
    } else if (k == "protocol_declaration") {
      extract_swift_protocol(item.node, w, scope);
    } else if (k == "import_declaration" && owner == nullptr) {
      TSNode last{};
      for (TSNode c : named_children(item.node)) {
        std::string_view ck = node_kind(c);
        if (ck == "identifier" || ck == "user_type" || ck == "navigation_expression") last = c;
      }
      if (!is_null(last)) w.out.files.back().imports.push_back(text_of(last, w.src));
    } else if (k == "class_declaration") {
      TSNode name = field_child(item.node, "name");
      if (is_null(name)) continue;
      const std::string kind = swift_type_kind(item.node);
      Frame f;
      f.is_extension = kind == "extension";
      std::string simple = f.is_extension ? swift_type_name(name, w.src) : text_of(name, w.src);
      f.qualified = f.is_extension ? swift_extension_scope(simple, w, scope) : qualify_name(w.module, scope, simple);
      f.bare_extension = simple;
      if (kind == "enum") {
        EnumInfo e;
        e.name = simple;
        e.qualified_name = f.qualified;
        e.visibility = swift_visibility(item.node, w.src);
        e.file_path = w.file_path;
        TSNode body = field_child(item.node, "body");
        if (!is_null(body)) e.variants = swift_enum_cases(body, w.src);
        e.line_number = start_line(item.node);
        e.end_line = end_line(item.node);
        w.out.enums.push_back(std::move(e));
      } else {
        TypeInfo t;
        t.name = simple;
        t.qualified_name = f.qualified;
        t.kind = kind;
        t.visibility = swift_visibility(item.node, w.src);
        t.file_path = w.file_path;
        t.line_number = start_line(item.node);
        t.end_line = end_line(item.node);
        w.out.types.push_back(std::move(t));
      }
      push_swift_relations(swift_inherited_names(item.node, w.src), kind, f.is_extension ? f.qualified : simple,
                           f.qualified, w);
      TSNode body = field_child(item.node, "body");
      if (is_null(body)) {
        if (f.is_extension) inherent(f.bare_extension, {});
        continue;
      }
      frames.push_back(std::move(f));
      const size_t index = frames.size() - 1;
      stack.push_back({TSNode{}, index, true});
      std::vector<TSNode> members = named_children(body);
      for (auto it = members.rbegin(); it != members.rend(); ++it) {
        std::string_view mk = node_kind(*it);
        if (mk == "class_declaration" || mk == "function_declaration" || mk == "protocol_declaration" ||
            mk == "init_declaration") {
          stack.push_back({*it, index, false});
        }
      }
    }
  }
}

}  // namespace

std::span<const std::string_view> SwiftParser::extensions() const { return kExtensions; }
std::span<const std::string_view> SwiftParser::builtin_names() const { return kBuiltinNames; }
std::span<const Grammar> SwiftParser::grammars() const { return kGrammarsUsed; }

ParseResult SwiftParser::parse_source(const SourceFile& file) const {
  ParseResult out;
  std::string module = swift_module_of(file.root, file.file_path);
  TsTree tree = parse_tree(Grammar::Swift, file.text);
  if (!tree) return out;
  // `files` holds this one record, so it can stand there while the walk
  // fills its imports.
  out.files.push_back(file_info(file, module, is_test_file(file.file_path, file.filename, kTestSuffixes)));
  Walk w{file.text, module, file.file_path, out};
  walk_swift_declarations(ts_tree_root_node(tree.get()), w);
  return out;
}

}  // namespace ombrix::code_tree
