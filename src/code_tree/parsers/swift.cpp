#include "code_tree/parsers/swift.h"

#include "code_tree/parsers/shared.h"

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
    if (size_t dot = t.rfind('.'); dot != std::string_view::npos) t.remove_prefix(dot + 1);
    t = trim_space(t);
    if (is_plain_callee(t)) calls.emplace_back(std::string(t), start_line(n));
    return true;
  });
}

// A function or protocol requirement; `scope` is the enclosing type's
// qualified name, empty at the top (where a function is no method).
void extract_swift_function(TSNode node, const Walk& w, const std::string& scope, std::vector<FunctionInfo>* methods) {
  TSNode name = field_child(node, "name");
  if (is_null(name)) return;
  FunctionInfo f;
  f.name = text_of(name, w.src);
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
  w.out.traits.push_back(std::move(t));
  TSNode body = field_child(node, "body");
  if (is_null(body)) return;
  for (TSNode c : named_children(body)) {
    std::string_view k = node_kind(c);
    if (k == "protocol_function_declaration" || k == "function_declaration") {
      extract_swift_function(c, w, qualified, nullptr);
    }
  }
}

std::string swift_type_kind(TSNode node) {
  TSNode k = field_child(node, "declaration_kind");
  if (!is_null(k)) {
    std::string_view kind = node_kind(k);
    if (kind == "struct" || kind == "enum" || kind == "actor" || kind == "extension") return std::string(kind);
  }
  return "class";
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
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (item.close) {
      Frame& f = frames[item.frame];
      if (!f.methods.empty()) w.out.impls.push_back(inherent_record(f.qualified, std::move(f.methods)));
      if (f.is_extension) w.out.impls.push_back(inherent_record(f.bare_extension, {}));
      continue;
    }
    Frame* owner = item.frame == kTop ? nullptr : &frames[item.frame];
    const std::string& scope = owner ? owner->qualified : kNoScope;
    std::string_view k = node_kind(item.node);
    if (k == "function_declaration") {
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
      TypeInfo t;
      t.name = text_of(name, w.src);
      t.qualified_name = qualify_name(w.module, scope, t.name);
      t.kind = swift_type_kind(item.node);
      t.visibility = swift_visibility(item.node, w.src);
      t.file_path = w.file_path;
      t.line_number = start_line(item.node);
      t.end_line = end_line(item.node);
      Frame f;
      f.qualified = t.qualified_name;
      f.is_extension = t.kind == "extension";
      f.bare_extension = t.name;
      w.out.types.push_back(std::move(t));
      TSNode body = field_child(item.node, "body");
      if (is_null(body)) {
        if (f.is_extension) w.out.impls.push_back(inherent_record(f.bare_extension, {}));
        continue;
      }
      frames.push_back(std::move(f));
      const size_t index = frames.size() - 1;
      stack.push_back({TSNode{}, index, true});
      std::vector<TSNode> members = named_children(body);
      for (auto it = members.rbegin(); it != members.rend(); ++it) {
        std::string_view mk = node_kind(*it);
        if (mk == "class_declaration" || mk == "function_declaration" || mk == "protocol_declaration") {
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
  std::string module = module_name_from_path(file.path, file.root, '.');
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
