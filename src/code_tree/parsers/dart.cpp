/*
 * Turns one Dart source into records for types, enums, functions, fields, constants, relations and
 * the file itself. The module name is settled first, from the nearest pubspec.yaml and any part-of
 * directive, because top-level qualified names are built on it. One pass over the root's children
 * then hands declarations to extractors, which append to a shared ParseResult through Walk. A type
 * is stored before its members, and the functions its body added are copied into an inherent
 * record. The Flutter pass comes last, since it matches build methods to collected types by
 * qualified name.
 */
#include "code_tree/parsers/dart.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "code_tree/parsers/shared.h"
#include "common/fs.h"
#include "common/text.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kExtensions[] = {
    "dart",
};

constexpr Grammar kGrammarsUsed[] = {Grammar::Dart};
constexpr std::string_view kTestSuffixes[] = {"_test.dart"};
// 1 << 20 is 1,048,576 bytes; a manifest of exactly that size is still read.
constexpr uintmax_t kMaxPubspecBytes = 1 << 20;
// The grammar's comment kinds ("documentation_comment" for "///" and "/**").
constexpr std::string_view kDartCommentKinds[3] = {"comment", "block_comment", "documentation_comment"};
// The order here is the order in the modifiers metadata, whatever order the source writes them in.
constexpr std::string_view kDartClassModifiers[] = {"abstract", "base", "interface", "sealed", "final"};
constexpr std::string_view kFieldLists[] = {"identifier_list", "initialized_identifier_list",
                                            "static_final_declaration_list"};
struct WidgetBase {
  std::string_view base;
  std::string_view kind;
};
// Compared with base names whose type arguments are already removed, so State<Home> matches State.
// A base written with a library prefix, such as m.State, keeps the prefix and does not match.
constexpr WidgetBase kFlutterWidgetBases[] = {
    {"StatelessWidget", "stateless"}, {"StatefulWidget", "stateful"}, {"State", "state"}};

bool is_null(TSNode n) { return ts_node_is_null(n); }
std::string text_of(TSNode n, std::string_view src) { return std::string(node_text(n, src)); }
template <size_t N>
bool one_of(std::string_view k, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), k) != std::end(set);
}

// --- naming rules and readers ------------------------------------------------

std::string_view after_last_dot(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// The last segment decides: the constructor name Foo._internal is private, while _Foo.create is
// public. An empty name counts as public.
std::string dart_visibility(std::string_view name) {
  std::string_view last = after_last_dot(name);
  return !last.empty() && last[0] == '_' ? "private" : "public";
}

std::string dart_top_level_name(std::string_view module, std::string_view name) {
  return module.empty() ? std::string(name) : std::string(module) + "." + std::string(name);
}

// The bare type name: the text up to white space, '<', '?' or '('.
std::string dart_base_type_name(std::string_view text) {
  std::string_view t = trim_space(text);
  size_t pos = 0;
  while (pos < t.size()) {
    size_t start = pos;
    // ASCII bytes are taken directly and longer sequences are decoded, so the scan stays on
    // character boundaries. Since pos has already moved past the character, the cut uses start:
    // Map<String, int>? gives Map. Text that begins with a stop character, such as <Home>, gives
    // an empty name.
    char32_t c = static_cast<unsigned char>(t[pos]) < 0x80 ? static_cast<unsigned char>(t[pos++]) : next_code_point(t, pos);
    if (c == '<' || c == '?' || c == '(' || is_space_char(c)) return std::string(trim_space(t.substr(0, start)));
  }
  return std::string(t);
}

TSNode dart_first_named_child_of_kind(TSNode node, std::string_view kind) {
  for (TSNode c : named_children(node)) {
    if (node_kind(c) == kind) return c;
  }
  return TSNode{};
}

bool dart_has_child_kind(TSNode node, std::string_view kind) { return !is_null(first_child_of_kind(node, kind)); }

// One field can label several children, as with the two identifiers of a constructor Point.origin,
// so the cursor visits the direct children and collects each match. The cursor owns memory, and
// the single way out of the function passes its delete.
std::vector<TSNode> dart_children_by_field(TSNode node, const char* field) {
  std::vector<TSNode> out;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const char* f = ts_tree_cursor_current_field_name(&cursor);
      if (f != nullptr && std::string_view(f) == field) out.push_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

// Words joined by single blanks, cut to the preview length.
std::string dart_preview(std::string_view text) { return take_chars(join_words(text), kPreviewChars); }

// The first identifier a declaration names itself with: its "name" field,
// else (where the grammar gives no field) its first identifier child.
TSNode dart_name_node(TSNode node) {
  TSNode name = field_child(node, "name");
  return is_null(name) ? dart_first_named_child_of_kind(node, "identifier") : name;
}

// The initialiser of a declared name: the "value" field, else (where the
// grammar gives no field) the named child after the name.
TSNode dart_value_node(TSNode declared, TSNode name) {
  TSNode value = field_child(declared, "value");
  // A bare identifier is both the entry and its name, so there is no initialiser to look for and
  // the null value is returned.
  if (!is_null(value) || ts_node_eq(name, declared)) return value;
  bool seen = false;
  for (TSNode v : named_children(declared)) {
    // The test stands before the assignment, so the name itself is passed over and the child after
    // it is returned. A name that is the last child gives a null node.
    if (seen) return v;
    seen = ts_node_eq(v, name);
  }
  return TSNode{};
}

// --- members, functions and calls ---------------------------------------------

struct Walk {
  std::string_view src;
  const std::string& file_path;
  // Extractors append to these vectors and do not remove or reorder entries, which is what lets
  // extract_dart_body use a function count as the start of a type's own methods.
  ParseResult& out;
};

// Every call under `node`, outer first: invoked names (the last selector of
// a.b.c()), and the types of `new` and `const` objects.
std::vector<NameLine> collect_dart_calls(TSNode node, std::string_view src) {
  std::vector<NameLine> calls;
  // Returning true keeps the walk going into arguments and callbacks, so run(load()) records run
  // and then load, each with the line of its own node.
  walk_preorder(node, [&](TSNode n, uint32_t) {
    std::string_view k = node_kind(n);
    std::string callee;
    if (k == "new_expression" || k == "const_object_expression") {
      TSNode type = field_child(n, "type");
      if (is_null(type)) type = dart_first_named_child_of_kind(n, "type_identifier");
      if (!is_null(type)) callee = dart_base_type_name(node_text(type, src));
    } else if (k == "method_invocation") {
      TSNode f = field_child(n, "function");
      if (!is_null(f)) {
        std::string_view fk = node_kind(f);
        if (fk == "identifier") {
          callee = text_of(f, src);
        } else if (fk == "unconditional_assignable_selector") {
          // The last named child is the invoked name. When it is not an identifier, callee stays
          // empty and no call is recorded.
          std::vector<TSNode> kids = named_children(f);
          if (!kids.empty() && node_kind(kids.back()) == "identifier") callee = text_of(kids.back(), src);
        }
      }
    }
    if (!callee.empty()) calls.emplace_back(std::move(callee), start_line(n));
    return true;
  });
  return calls;
}

// The parameters of a list, those of an optional or named group in place.
void collect_dart_parameters(TSNode list, std::string_view src, std::vector<Parameter>& out) {
  auto add = [&](TSNode c) {
    Parameter p;
    TSNode name = field_child(c, "name");
    // `this.x` and `super.x` parameters carry their name in the
    // constructor_param / super_formal_parameter child.
    if (is_null(name)) {
      TSNode inner = dart_first_named_child_of_kind(c, "constructor_param");
      if (is_null(inner)) inner = dart_first_named_child_of_kind(c, "super_formal_parameter");
      if (!is_null(inner)) name = dart_first_named_child_of_kind(inner, "identifier");
    }
    if (!is_null(name)) p.name = text_of(name, src);
    // Stored even when no name was found, because param_count is taken from the size of this list.
    out.push_back(std::move(p));
  };
  for (TSNode c : named_children(list)) {
    std::string_view k = node_kind(c);
    if (k == "formal_parameter") add(c);
    if (k != "optional_formal_parameters") continue;
    // The group is flattened, so f(int a, {int b}) gives a and b as two parameters, with no mark
    // of which one was optional.
    for (TSNode p : named_children(c)) {
      if (node_kind(p) == "formal_parameter") add(p);
    }
  }
}

// The declared return type: the type nodes before the name (or before the
// get/set/operator keyword, or the parameter list).
std::optional<std::string> dart_return_type(TSNode sig, std::string_view src, TSNode name) {
  TSNode first{}, last{};
  // Unnamed tokens are included here because get, set and operator appear as such and end the
  // search. A type may consist of several siblings: for Map<String, int> f() the first and last
  // type nodes are kept, and the text between their outer ends is the return type.
  for (TSNode c : node_children(sig)) {
    if (!is_null(name) && ts_node_eq(c, name)) break;
    std::string_view k = node_kind(c);
    if (!ts_node_is_named(c)) {
      if (k == "get" || k == "set" || k == "operator") break;
      continue;
    }
    if (k == "formal_parameter_list" || k == "identifier" || k == "binary_operator") break;
    if (is_null(first)) first = c;
    last = c;
  }
  if (is_null(first)) return std::nullopt;
  uint32_t a = ts_node_start_byte(first), b = ts_node_end_byte(last);
  std::string_view t = trim_space(src.substr(a, b - a));
  // The text is cut from the source by byte offsets, so its encoding is checked here before it
  // goes into a record.
  if (t.empty() || !is_valid_utf8(t)) return std::nullopt;
  return std::string(t);
}

// Appends one function record. A null body stands for a declaration without one: the end line then
// comes from the signature, and calls, complexity and the async mark stay at their defaults. An
// empty owner leaves the name unqualified.
void build_dart_function(TSNode sig, TSNode body, const Walk& w, std::string name, const std::string& owner,
                         bool is_method, Metadata metadata, std::optional<std::string> return_type) {
  FunctionInfo f;
  f.line_number = start_line(sig);
  f.end_line = is_null(body) ? end_line(sig) : end_line(body);
  f.qualified_name = owner.empty() ? name : owner + "." + name;
  f.return_type = std::move(return_type);
  f.visibility = dart_visibility(name);
  for (TSNode c : named_children(sig)) {
    if (node_kind(c) == "formal_parameter_list") collect_dart_parameters(c, w.src, f.parameters);
  }
  f.param_count = static_cast<uint32_t>(f.parameters.size());
  if (!is_null(body)) {
    f.calls = collect_dart_calls(body, w.src);
    Complexity cx = complexity_metrics(body, complexity_kinds(ComplexityLanguage::Dart));
    f.branch_count = cx.branch_count;
    f.max_nesting = cx.max_nesting;
    // The markers are tokens directly under the body, and any of the three sets the flag, sync*
    // included. A marker on a closure deeper inside does not count for the enclosing function.
    for (TSNode c : node_children(body)) {
      std::string_view k = node_kind(c);
      if (k == "async" || k == "async*" || k == "sync*") f.is_async = true;
    }
  }
  std::string_view last = after_last_dot(name);
  // Matches by bare name, whatever the receiver: inside run, a call other.run() also sets the
  // flag. For a constructor Point.origin the name compared is origin. Here last is a view into
  // name, so name must not be moved before this test.
  f.is_recursive = std::any_of(f.calls.begin(), f.calls.end(), [&](const NameLine& c) { return c.first == last; });
  f.signature = join_words(node_text(sig, w.src));
  f.file_path = w.file_path;
  f.metadata = std::move(metadata);
  f.is_method = is_method;
  f.name = std::move(name);
  w.out.functions.push_back(std::move(f));
}

bool is_constructor_kind(std::string_view k) {
  return k == "constructor_signature" || k == "factory_constructor_signature" ||
         k == "constant_constructor_signature" || k == "redirecting_factory_constructor_signature";
}

// `owner` names the declaration: the qualified name of its type for a
// member, the module for a top-level function (which is no method).
void extract_dart_signature(TSNode sig, TSNode body, const Walk& w, const std::string& owner, bool is_static,
                            bool in_type = true) {
  Metadata meta;
  // Constructors fill a separate map further down, so this flag reaches functions, accessors and
  // operators but no constructor record.
  if (is_static) meta["is_static"] = true;
  std::string_view k = node_kind(sig);
  if (k == "function_signature" || k == "getter_signature" || k == "setter_signature") {
    TSNode name = field_child(sig, "name");
    if (is_null(name)) return;
    std::string n = text_of(name, w.src);
    if (k == "getter_signature") meta["accessor"] = "getter";
    if (k == "setter_signature") {
      meta["accessor"] = "setter";
      // The suffix keeps an accessor pair apart: in type app.Box the getter becomes app.Box.size
      // and the setter app.Box.size=.
      n += '=';
    }
    build_dart_function(sig, body, w, std::move(n), owner, in_type, std::move(meta), dart_return_type(sig, w.src, name));
  } else if (k == "operator_signature") {
    // The operator: its field, else what stands between the keyword and the
    // parameter list ("==", "[]", "[]=").
    std::string n = "operator";
    TSNode op = field_child(sig, "operator");
    if (!is_null(op)) {
      n += trim_space(node_text(op, w.src));
    } else {
      TSNode kw = first_child_of_kind(sig, "operator");
      TSNode params = first_child_of_kind(sig, "formal_parameter_list");
      // The order test protects the unsigned subtraction below, which would wrap if the parameter
      // list began before the keyword ended. For operator ==(Object o) the slice trims to ==,
      // giving operator==.
      if (!is_null(kw) && !is_null(params) && ts_node_end_byte(kw) <= ts_node_start_byte(params)) {
        uint32_t a = ts_node_end_byte(kw), b = ts_node_start_byte(params);
        std::string_view t = w.src.substr(a, b - a);
        if (is_valid_utf8(t)) n += trim_space(t);
      }
    }
    meta["is_operator"] = true;
    // No name node is passed, so the search for the return type stops at the operator keyword
    // instead.
    build_dart_function(sig, body, w, std::move(n), owner, true, std::move(meta), dart_return_type(sig, w.src, {}));
  } else if (is_constructor_kind(k)) {
    std::vector<std::string> parts;
    // The filter drops whatever else carries the name field, leaving the identifiers.
    for (TSNode c : dart_children_by_field(sig, "name")) {
      if (node_kind(c) == "identifier") parts.push_back(text_of(c, w.src));
    }
    // Factory and const constructors name themselves by their identifier
    // children, without a field.
    if (parts.empty()) {
      for (TSNode c : named_children(sig)) {
        std::string_view ck = node_kind(c);
        // Stopping at the parameter list keeps identifiers that come after it out of the
        // constructor's name.
        if (ck == "formal_parameter_list") break;
        if (ck == "identifier") parts.push_back(text_of(c, w.src));
      }
    }
    if (parts.empty()) return;
    std::string n = parts[0];
    // Constructor names begin with the class name, so Point.origin in type app.Point is qualified
    // as app.Point.Point.origin. The dot is also what sets is_named below.
    for (size_t i = 1; i < parts.size(); ++i) n += "." + parts[i];
    Metadata cm;
    cm["is_constructor"] = true;
    if (k == "factory_constructor_signature" || k == "redirecting_factory_constructor_signature") cm["is_factory"] = true;
    if (k == "constant_constructor_signature") cm["is_const"] = true;
    if (n.find('.') != std::string::npos) cm["is_named"] = true;
    build_dart_function(sig, body, w, std::move(n), owner, true, std::move(cm), std::nullopt);
  }
}

// One entry of a field list: its name and its initialiser.
void extract_dart_fields(TSNode list, const Walk& w, const std::string& owner) {
  for (TSNode c : named_children(list)) {
    // An entry is either a bare identifier, which is its own name and has no initialiser, or a
    // node holding a name and perhaps a value. For int a, b = 2 this gives two fields, with
    // default 2 on b. The declared type is not recorded.
    TSNode name = node_kind(c) == "identifier" ? c : dart_name_node(c);
    if (is_null(name)) continue;
    FieldInfo f;
    f.name = text_of(name, w.src);
    f.qualified_name = owner + "." + f.name;
    f.owner = owner;
    f.visibility = dart_visibility(f.name);
    f.file_path = w.file_path;
    TSNode value = dart_value_node(c, name);
    if (!is_null(value)) f.default_value = dart_preview(node_text(value, w.src));
    f.line_number = start_line(c);
    w.out.fields.push_back(std::move(f));
  }
}

// Handles one member node. A method_declaration keeps its signature and body in fields; a
// declaration has no body and covers fields as well as methods and constructors that end after the
// signature.
void extract_dart_member(TSNode m, const Walk& w, const std::string& owner) {
  std::string_view k = node_kind(m);
  if (k == "method_declaration") {
    TSNode sig = field_child(m, "signature");
    if (is_null(sig)) return;
    TSNode body = field_child(m, "body");
    // The static token is looked for on the wrapping signature node, not on the specific signature
    // inside it.
    bool is_static = dart_has_child_kind(sig, "static");
    for (TSNode c : named_children(sig)) extract_dart_signature(c, body, w, owner, is_static);
  } else if (k == "declaration") {
    bool is_static = dart_has_child_kind(m, "static");
    for (TSNode c : named_children(m)) {
      if (one_of(node_kind(c), kFieldLists)) {
        extract_dart_fields(c, w, owner);
      } else {
        // Children that are no signature, such as type names, match no branch in there and add
        // nothing.
        extract_dart_signature(c, TSNode{}, w, owner, is_static);
      }
    }
  }
}

// Members may stand directly in the body or inside a class_member wrapper, and both shapes lead to
// the same extractor. Other children, enum constants among them, are passed over.
void extract_dart_members(TSNode body, const Walk& w, const std::string& owner) {
  for (TSNode c : named_children(body)) {
    std::string_view k = node_kind(c);
    if (k == "declaration" || k == "method_declaration") {
      extract_dart_member(c, w, owner);
    } else if (k == "class_member") {
      for (TSNode m : named_children(c)) extract_dart_member(m, w, owner);
    }
  }
}

// --- type declarations ----------------------------------------------------------

std::optional<std::string> dart_declaration_name(TSNode node, std::string_view src) {
  // Gives no name for an unnamed extension. The caller for types then makes one up, while the
  // caller for enums drops the declaration.
  TSNode name = field_child(node, "name");
  if (!is_null(name) && node_kind(name) == "extension_type_name") name = dart_first_named_child_of_kind(name, "identifier");
  // A mixin names itself by its identifier child, without a field.
  if (is_null(name) && node_kind(node) == "mixin_declaration") name = dart_first_named_child_of_kind(node, "identifier");
  if (is_null(name)) return std::nullopt;
  return text_of(name, src);
}

// The bare type names a list writes, a library prefix kept: the grammar
// gives `ui.Widget` as two type_identifier siblings around a "." token.
std::vector<std::string> dart_type_names(TSNode list, std::string_view src) {
  std::vector<std::string> out;
  bool join = false;
  for (TSNode c : node_children(list)) {
    std::string_view k = node_kind(c);
    if (!ts_node_is_named(c)) {
      // For ui.Widget, ui is stored first, the dot sets join, and Widget is added to that entry. A
      // comma or keyword clears join, so the next type starts an entry of its own.
      join = k == "." && !out.empty();
      continue;
    }
    if (k == "type_identifier" && join) {
      out.back() += "." + text_of(c, src);
    } else if (k != "mixins") {
      std::string n = dart_base_type_name(node_text(c, src));
      if (!n.empty()) out.push_back(std::move(n));
    }
    join = false;
  }
  return out;
}

using Relation = std::pair<std::string, const char*>;

// Lists the superclass first, then mixins, then interfaces; that order carries over to a type's
// bases and to the relation records. Mixins are reported as implements, so class A extends B with
// C implements D gives extends B, implements C and implements D.
std::vector<Relation> dart_type_relations(TSNode node, std::string_view src) {
  std::vector<Relation> out;
  auto add_all = [&](TSNode list, const char* kind) {
    for (std::string& n : dart_type_names(list, src)) out.emplace_back(std::move(n), kind);
  };
  if (TSNode sup = field_child(node, "superclass"); !is_null(sup)) {
    add_all(sup, "extends");
    for (TSNode c : named_children(sup)) {
      if (node_kind(c) == "mixins") add_all(c, "implements");
    }
  }
  for (TSNode c : named_children(node)) {
    if (node_kind(c) == "mixins") add_all(c, "implements");
  }
  // A class holds its interfaces in a field; an enum holds the same node as
  // a plain child.
  TSNode ifs = field_child(node, "interfaces");
  for (TSNode c : named_children(node)) {
    // Once ifs is set the test fails, so a field wins over a plain child and the first plain child
    // wins over later ones.
    if (is_null(ifs) && node_kind(c) == "interfaces") ifs = c;
  }
  if (!is_null(ifs)) add_all(ifs, "implements");
  return out;
}

// Copies the functions from index start onward into one record for owner. They are cloned because
// the originals stay in the function list. A body that added no function gets no record.
void record_dart_inherent_methods(ParseResult& out, const std::string& owner, size_t start) {
  if (out.functions.size() <= start) return;
  std::vector<FunctionInfo> methods;
  for (size_t i = start; i < out.functions.size(); ++i) methods.push_back(out.functions[i].clone());
  out.impls.push_back(inherent_record(owner, std::move(methods)));
}

void extract_dart_body(TSNode node, const Walk& w, const std::string& qualified) {
  TSNode body = field_child(node, "body");
  if (is_null(body)) {
    // A mixin's body carries no field.
    body = dart_first_named_child_of_kind(node, "class_body");
  }
  if (is_null(body)) return;
  // Must be read before the members are extracted, as it marks where this type's functions begin.
  size_t start = w.out.functions.size();
  extract_dart_members(body, w, qualified);
  record_dart_inherent_methods(w.out, qualified, start);
}

// Serves classes, mixins, extensions and extension types, which differ here in the kind string and
// in how dart_declaration_name finds the name.
void extract_dart_type_declaration(TSNode node, const Walk& w, const std::string& module, const char* kind) {
  std::optional<std::string> name = dart_declaration_name(node, w.src);
  if (!name) {
    TSNode cls = field_child(node, "class");
    std::string base = is_null(cls) ? std::string() : dart_base_type_name(node_text(cls, w.src));
    // An unnamed extension on List<int> becomes extension_on_List, and just extension when no base
    // type can be read. Two unnamed extensions on one type in a module therefore share a qualified
    // name.
    name = base.empty() ? std::string("extension") : "extension_on_" + base;
  }
  TypeInfo t;
  t.name = *name;
  t.qualified_name = dart_top_level_name(module, t.name);
  t.kind = kind;
  t.visibility = dart_visibility(t.name);
  t.file_path = w.file_path;
  t.line_number = start_line(node);
  t.end_line = end_line(node);
  std::vector<Relation> relations = dart_type_relations(node, w.src);
  nlohmann::json modifiers = nlohmann::json::array();
  for (std::string_view m : kDartClassModifiers) {
    if (dart_has_child_kind(node, m)) modifiers.push_back(std::string(m));
  }
  if (!modifiers.empty()) {
    // This search must come before the next statement, which moves the array away.
    if (std::find(modifiers.begin(), modifiers.end(), "abstract") != modifiers.end()) t.metadata["is_abstract"] = true;
    t.metadata["modifiers"] = std::move(modifiers);
  }
  for (const Relation& r : relations) t.bases.push_back(r.first);
  // Copied out because t is moved on the next line, while the relations and members below still
  // need the name.
  const std::string qualified = t.qualified_name;
  w.out.types.push_back(std::move(t));
  // A relation is stored twice: its bare name in the type's bases, and here as a record tied to
  // the type's qualified name.
  for (const Relation& r : relations) w.out.impls.push_back(relation_record(*name, r.second, r.first, qualified));
  extract_dart_body(node, w, qualified);
}

// Variants come from the enum_constant children of the body, in source order. The same body then
// goes through extract_dart_body, so methods and fields of an enum are recorded as they are for a
// class.
void extract_dart_enum(TSNode node, const Walk& w, const std::string& module) {
  std::optional<std::string> name = dart_declaration_name(node, w.src);
  if (!name) return;
  EnumInfo e;
  e.name = *name;
  e.qualified_name = dart_top_level_name(module, e.name);
  e.visibility = dart_visibility(e.name);
  e.file_path = w.file_path;
  e.line_number = start_line(node);
  e.end_line = end_line(node);
  if (TSNode body = field_child(node, "body"); !is_null(body)) {
    for (TSNode c : named_children(body)) {
      if (node_kind(c) != "enum_constant") continue;
      TSNode n = field_child(c, "name");
      if (!is_null(n)) e.variants.push_back(text_of(n, w.src));
    }
  }
  const std::string qualified = e.qualified_name;
  w.out.enums.push_back(std::move(e));
  for (const Relation& r : dart_type_relations(node, w.src)) w.out.impls.push_back(relation_record(*name, r.second, r.first, qualified));
  extract_dart_body(node, w, qualified);
}

// --- file pass --------------------------------------------------------------------

// The first string literal in the subtree, one quote removed at each end.
std::optional<std::string> find_dart_string_literal(TSNode node, std::string_view src) {
  std::optional<std::string> found;
  walk_preorder(node, [&](TSNode n, uint32_t) {
    // Keeps the first literal even when the walk goes on to visit other nodes after it was found.
    if (found) return false;
    if (node_kind(n) != "string_literal") return true;
    std::string_view t = trim_space(node_text(n, src));
    if (t.size() >= 2 && (t[0] == '"' || t[0] == '\'') && t.back() == t[0]) t = t.substr(1, t.size() - 2);
    found = std::string(t);
    return false;
  });
  return found;
}

// --- modules: packages and libraries ----------------------------------------

// The package name a pubspec.yaml declares (its top-level `name:` key),
// empty when it declares none.
std::string pubspec_name(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    // The key must start in the first column, so an indented name: under another key is not
    // mistaken for the package's own.
    if (!line.starts_with("name:")) continue;
    std::string_view v = line.substr(5);
    // A comment needs a blank before the hash: name: app # main gives app. It is cut before the
    // quotes are removed, as otherwise the closing quote would not be the last character.
    if (size_t hash = v.find(" #"); hash != std::string_view::npos) v = v.substr(0, hash);
    v = trim_space(v);
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return {};
}

// A Dart package of the project: its folder below the root ('/'
// separators, empty for the root itself) and the name its pubspec gives.
struct DartPackage {
  std::string dir;
  std::string name;
};

// Joins the first n parts, where n must not exceed their number. Zero gives an empty string, which
// stands for the root folder.
std::string joined_path(const std::vector<std::string_view>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// The nearest folder from the file's own up to the project root that holds
// a pubspec.yaml with a name. The folders above the root (the checkout's)
// are never looked at.
std::optional<DartPackage> dart_package_of(const SourceFile& file) {
  std::vector<std::string_view> parts = plain_components(file.file_path);
  if (parts.empty()) return std::nullopt;
  parts.pop_back();
  const bool absolute = file.file_path.starts_with('/');
  // Counts down to and including zero without letting the unsigned n wrap inside the body. For
  // app/lib/a.dart the folders tried are app/lib, app and then the root.
  for (size_t n = parts.size() + 1; n-- > 0;) {
    std::string dir = joined_path(parts, n);
    std::string base = absolute ? "/" + dir : dir.empty() ? std::string(file.root) : std::string(file.root) + "/" + dir;
    const fs::Path pubspec = fs::Path(base) / "pubspec.yaml";
    // A manifest is a few lines: anything larger is not read whole.
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(pubspec, ec);
    // A missing manifest also ends up here, as file_size reports it through ec, and the search
    // moves on to the parent folder.
    if (ec || size > kMaxPubspecBytes) continue;
    Result<std::string> text = fs::read_file(pubspec);
    if (!text) continue;
    std::string name = pubspec_name(*text);
    // A manifest without a usable name does not end the search; a folder further up may still
    // supply the package.
    if (!name.empty() && is_valid_utf8(name)) return DartPackage{std::move(dir), std::move(name)};
  }
  return std::nullopt;
}

// The module of a library by its path inside its package: the package name,
// then the path below lib/ (the path a `package:` URI writes) or, outside
// lib/ (test/, bin/, example/), the whole path, with '.' between segments
// and ".dart" removed: lib/src/util.dart of `app` is app.src.util. Without
// a package the module is the path inside the project.
std::string dart_library_module(std::string_view package, std::vector<std::string_view> segments) {
  // The size test keeps a lone segment, so a path that is just lib does not become empty. Without
  // a package the lib folder stays part of the module name.
  if (!package.empty() && segments.size() > 1 && segments.front() == "lib") segments.erase(segments.begin());
  std::string out(package);
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view seg = segments[i];
    // Just the last segment loses its ending, so a folder named gen.dart keeps it. The size test
    // leaves a file named .dart with its name.
    if (i + 1 == segments.size() && seg.size() > 5 && seg.ends_with(".dart")) seg.remove_suffix(5);
    if (seg.empty()) continue;
    if (!out.empty()) out += '.';
    out += seg;
  }
  return out;
}

// Where a file lies: its package, and its folder's segments inside that
// package (inside the project when it has none).
struct DartPlace {
  std::string package;
  std::vector<std::string> folder;
};

DartPlace dart_place_of(const SourceFile& file) {
  DartPlace place;
  std::optional<DartPackage> pkg = dart_package_of(file);
  std::vector<std::string_view> parts = plain_components(file.file_path);
  size_t skip = 0;
  if (pkg) {
    place.package = pkg->name;
    // The package folder is a leading part of the file's path, so its component count is how many
    // segments to skip. For packages/app/lib/src/util.dart with the manifest in packages/app, two
    // are skipped and the folder becomes lib, src.
    skip = plain_components(pkg->dir).size();
  }
  for (size_t i = skip; i + 1 < parts.size(); ++i) place.folder.emplace_back(parts[i]);
  return place;
}

// The module a URI of a directive names, or none when it names no library
// of the project: `package:<name>/<path>` is that package's library (a
// package of the project or not); a relative path is read from the file's
// own folder, and one that leaves its package names nothing known.
std::optional<std::string> dart_uri_module(std::string_view uri, const DartPlace& place) {
  // An empty result does not lose the import: the caller then records the URI as written, such as
  // dart:async.
  if (uri.starts_with("dart:")) return std::nullopt;
  if (uri.starts_with("package:")) {
    std::string_view rest = uri.substr(8);
    size_t slash = rest.find('/');
    // Both the package name and the path after the slash must be present.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return std::nullopt;
    std::vector<std::string_view> segments = plain_components(rest.substr(slash + 1));
    // dart_library_module removes one leading lib, so adding it here makes
    // package:app/src/util.dart and the file lib/src/util.dart of app both app.src.util. It also
    // protects a real folder of that name: package:app/lib/x.dart gives app.lib.x.
    segments.insert(segments.begin(), "lib");
    return dart_library_module(rest.substr(0, slash), std::move(segments));
  }
  if (uri.find(':') != std::string_view::npos || uri.starts_with('/')) return std::nullopt;
  // Starts from the importing file's folder. With lib, src in package app, ../api.dart removes src
  // and adds api.dart, which gives app.api.
  std::vector<std::string_view> segments(place.folder.begin(), place.folder.end());
  for (std::string_view seg : plain_components(uri)) {
    if (seg == "..") {
      // Climbing above the package folder has no module name, since the segments begin at that
      // folder.
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
    } else {
      segments.push_back(seg);
    }
  }
  if (segments.empty()) return std::nullopt;
  return dart_library_module(place.package, std::move(segments));
}

// A part file is in the module of the library it is part of, when its
// directive names that library by URI; any other file is its own library.
std::string dart_module(TSNode root, const SourceFile& file, const DartPlace& place) {
  for (TSNode c : named_children(root)) {
    if (node_kind(c) != "part_of_directive") continue;
    std::optional<std::string> lit = find_dart_string_literal(c, file.text);
    // A directive that names its library by a dotted name holds no string, so the file falls back
    // to the module of its own path, as it does when the URI gives no module.
    if (!lit) break;
    if (std::optional<std::string> m = dart_uri_module(*lit, place); m && !m->empty()) return *m;
    break;
  }
  std::vector<std::string_view> segments(place.folder.begin(), place.folder.end());
  segments.push_back(file.filename);
  return dart_library_module(place.package, std::move(segments));
}

// The node kinds that can stand between a const or final keyword and its declaration list in
// parse_source. A kind missing here would end the pending declaration before its list is reached.
bool is_type_part(std::string_view k) {
  return k == "type_identifier" || k == "type_arguments" || k == "function_type" || k == "nullable_type" ||
         k == "void_type" || k == "inferred_type";
}

// Top-level `const`/`final` declarations: the grammar gives the keyword, the
// type's pieces and the declaration list as siblings under the root.
struct PendingConstant {
  // A keyword that is not null means a declaration is open. The two type nodes mark the outer ends
  // of the type and stay null when none is written.
  TSNode keyword{};
  TSNode type_first{}, type_last{};
};

void dart_constants(TSNode list, const PendingConstant& p, const Walk& w, const std::string& module) {
  std::optional<std::string> type;
  // With an inferred type there is nothing to quote, so the annotation stays unset.
  if (!is_null(p.type_first) && node_kind(p.type_first) != "inferred_type") {
    uint32_t a = ts_node_start_byte(p.type_first), b = ts_node_end_byte(p.type_last);
    std::string_view t = trim_space(w.src.substr(a, b - a));
    if (is_valid_utf8(t)) type = std::string(t);
  }
  // Constants of one list share the keyword's line, even when the list runs over several lines.
  const uint32_t line = start_line(p.keyword);
  for (TSNode c : named_children(list)) {
    TSNode name = dart_name_node(c);
    if (is_null(name)) continue;
    ConstantInfo k;
    k.name = text_of(name, w.src);
    k.qualified_name = dart_top_level_name(module, k.name);
    k.kind = "constant";
    k.visibility = dart_visibility(k.name);
    k.file_path = w.file_path;
    k.type_annotation = type;
    TSNode value = dart_value_node(c, name);
    if (!is_null(value)) k.value_preview = dart_preview(node_text(value, w.src));
    k.line_number = line;
    w.out.constants.push_back(std::move(k));
  }
}

void dart_type_alias(TSNode node, const Walk& w, const std::string& module) {
  TSNode name = dart_first_named_child_of_kind(node, "type_identifier");
  if (is_null(name)) return;
  TSNode aliased{};
  for (TSNode c : named_children(node)) {
    std::string_view k = node_kind(c);
    // The first matching child is taken as the aliased type. If there is none, the alias is still
    // recorded, without a preview.
    if ((k == "type" || k == "function_type") && !ts_node_eq(c, name)) {
      aliased = c;
      break;
    }
  }
  ConstantInfo k;
  k.name = text_of(name, w.src);
  k.qualified_name = dart_top_level_name(module, k.name);
  k.kind = "type_alias";
  k.visibility = dart_visibility(k.name);
  k.file_path = w.file_path;
  if (!is_null(aliased)) k.value_preview = dart_preview(node_text(aliased, w.src));
  k.line_number = start_line(node);
  w.out.constants.push_back(std::move(k));
}

// Marks types that have a Flutter base, then the build methods of those types. It sees the types
// of one file, so a class that reaches a widget base through another class of its own is not
// marked.
void flutter_widget_pass(ParseResult& out) {
  std::vector<std::string> widgets;
  for (TypeInfo& t : out.types) {
    for (const WidgetBase& wb : kFlutterWidgetBases) {
      if (std::find(t.bases.begin(), t.bases.end(), wb.base) == t.bases.end()) continue;
      t.metadata["flutter_widget"] = std::string(wb.kind);
      widgets.push_back(t.qualified_name);
      // One mark per type: the first match in table order wins, and the type enters the widget
      // list once.
      break;
    }
  }
  if (widgets.empty()) return;
  for (FunctionInfo& f : out.functions) {
    if (f.name != "build" || !f.qualified_name.ends_with(".build")) continue;
    // Removes the six characters of .build, so app.Home.build belongs to app.Home. The ends_with
    // test above guarantees the name is long enough for the subtraction.
    std::string_view owner(f.qualified_name.data(), f.qualified_name.size() - 6);
    if (std::find(widgets.begin(), widgets.end(), owner) != widgets.end()) f.metadata["flutter_build"] = true;
  }
}

}  // namespace

std::span<const std::string_view> DartParser::extensions() const { return kExtensions; }
std::span<const std::string_view> DartParser::builtin_names() const { return no_builtin_names(); }
std::span<const Grammar> DartParser::grammars() const { return kGrammarsUsed; }

ParseResult DartParser::parse_source(const SourceFile& file) const {
  ParseResult out;
  TsTree tree = parse_tree(Grammar::Dart, file.text);
  // Without a tree nothing is recorded, not even the file.
  if (!tree) return out;
  TSNode root = ts_tree_root_node(tree.get());
  const DartPlace place = dart_place_of(file);
  // Needed before the loop, as the extractors qualify top-level names with it, and so that the
  // file record carries the same module.
  std::string module = dart_module(root, file, place);
  FileInfo info = file_info(file, module, is_test_file(file.file_path, file.filename, kTestSuffixes));
  info.annotations = extract_annotations(root, file.text, kDartCommentKinds);
  Walk w{file.text, file.file_path, out};
  PendingConstant pending;
  for (TSNode c : named_children(root)) {
    std::string_view k = node_kind(c);
    if (k == "const_builtin" || k == "final_builtin") {
      // Opens a declaration whose remaining pieces arrive as later siblings. For const int a = 1
      // the loop meets the keyword, then the type, then the list, which closes it.
      pending = PendingConstant{c, {}, {}};
      continue;
    }
    if (!is_null(pending.keyword)) {
      if (is_type_part(k)) {
        // The first piece fixes the start and each later one moves the end, so Map<String, int> is
        // covered from Map to the closing bracket.
        if (is_null(pending.type_first)) pending.type_first = c;
        pending.type_last = c;
        continue;
      }
      if (k == "static_final_declaration_list" || k == "initialized_identifier_list") dart_constants(c, pending, w, module);
      // Cleared after any node that is no type piece, so a keyword cannot attach itself to a later
      // list.
      pending = PendingConstant{};
      continue;
    }
    if (k == "class_definition") {
      extract_dart_type_declaration(c, w, module, "class");
    } else if (k == "mixin_declaration") {
      extract_dart_type_declaration(c, w, module, "mixin");
    } else if (k == "extension_declaration") {
      extract_dart_type_declaration(c, w, module, "extension");
    } else if (k == "extension_type_declaration") {
      extract_dart_type_declaration(c, w, module, "extension_type");
    } else if (k == "enum_declaration") {
      extract_dart_enum(c, w, module);
    } else if (k == "function_declaration") {
      TSNode sig = field_child(c, "signature");
      // The module serves as owner and the last argument is false, so app.main is stored as a
      // plain function. Top-level getters and setters take the same path.
      if (!is_null(sig)) extract_dart_signature(sig, field_child(c, "body"), w, module, false, false);
    } else if (k == "type_alias") {
      dart_type_alias(c, w, module);
    } else if (k == "import_or_export") {
      std::optional<std::string> uri = find_dart_string_literal(c, file.text);
      // Exports are listed with the imports. A URI that names a library module is stored in module
      // form, so it can equal the module of the file it points to; otherwise the raw text is kept.
      if (uri && !uri->empty()) info.imports.push_back(dart_uri_module(*uri, place).value_or(*uri));
    }
  }
  // Runs after the loop because it needs the file's types and functions complete.
  flutter_widget_pass(out);
  out.files.push_back(std::move(info));
  return out;
}

}  // namespace ombrix::code_tree
