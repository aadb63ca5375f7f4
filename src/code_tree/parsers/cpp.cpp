/*
 * Turns C or C++ text into records of functions, types, fields, enums, macros and includes by
 * walking a tree-sitter syntax tree. parse_source picks the grammar and sets up a Walk that refers
 * to its result; c_walk or walk_cpp_item then chooses an extract function by node kind, and these
 * append to the shared lists. A scope string handed down the walk becomes the front of the
 * qualified names, so a member's declaration and its outside definition can meet under one name.
 * Templates and extern blocks are marked afterwards by list position, so during a walk the lists
 * may only grow at the end.
 */
#include "code_tree/parsers/cpp.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "code_tree/parsers/cpp_macros.h"
#include "code_tree/parsers/shared.h"
#include "common/text.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kCppExtensions[] = {"cpp", "cc", "cxx", "hpp", "hh", "hxx"};
constexpr std::string_view kCExtensions[] = {"c", "h"};
constexpr Grammar kCppGrammars[] = {Grammar::Cpp};
constexpr Grammar kCGrammars[] = {Grammar::C};

// The C library's names first: C mode uses the first kCBuiltinCount.
constexpr std::string_view kBuiltinNames[] = {
    "printf", "fprintf", "sprintf", "snprintf", "scanf", "sscanf", "puts", "fputs", "fgets",
    "getchar", "putchar", "malloc", "calloc", "realloc", "free", "exit", "abort", "atexit", "atoi",
    "atof", "memcpy", "memset", "memmove", "memcmp", "strlen", "strcmp", "strncmp", "strcpy",
    "strncpy", "strcat", "strstr", "strchr", "assert", "fopen", "fclose", "fread", "fwrite",
    "fseek", "ftell", "size", "empty", "begin", "end", "cbegin", "cend", "rbegin", "rend",
    "push_back", "pop_back", "emplace_back", "push_front", "pop_front", "emplace_front", "insert",
    "erase", "find", "count", "at", "front", "back", "data", "resize", "reserve", "clear", "swap",
    "shrink_to_fit", "move", "forward", "make_shared", "make_unique", "get", "reset", "cout",
    "cerr", "endl", "static_cast", "dynamic_cast", "reinterpret_cast", "const_cast",
};
// Covers `printf` to `ftell`, indexes 0 to 38. A C name added to that first part must raise this
// count, and one added after `ftell` would be seen in C++ mode only.
constexpr size_t kCBuiltinCount = 39;

bool is_null(TSNode n) { return ts_node_is_null(n); }
std::string text_of(TSNode n, std::string_view src) { return std::string(node_text(n, src)); }

// N is deduced from the table passed in, so a kind can be added to a table without touching a
// count. The search is linear, which suits tables of this length.
template <size_t N>
bool one_of(std::string_view kind, const std::string_view (&kinds)[N]) {
  return std::find(std::begin(kinds), std::end(kinds), kind) != std::end(kinds);
}

// Preprocessor conditionals: their items are walked like those around them,
// so the declarations of an include-guarded header are seen.
bool is_preproc_conditional(std::string_view kind) {
  return kind == "preproc_if" || kind == "preproc_ifdef" || kind == "preproc_else" || kind == "preproc_elif" ||
         kind == "preproc_elifdef";
}

// What the extract functions share during one parse. It owns nothing: `src` is a view and `file`,
// `file_path` and `out` are references, so it must not outlive the locals of parse_source.
// Functions take it as `const Walk&` and still append through `file` and `out`, because constness
// does not reach through a reference member.
struct Walk {
  bool is_cpp;
  std::string_view src;
  const std::string& file_path;
  FileInfo& file;
  ParseResult& out;
  // Joins a scope and a name: `lib::Color` in C++ mode, `src/a/Color` in C mode.
  std::string_view sep() const { return is_cpp ? "::" : "/"; }
};

// --- names, doc comments, enums and macros -----------------------------------

// The name of a struct, class or enum specifier: its name field, the last
// part of a qualified name, the template of a specialisation.
std::optional<std::string> specifier_name(TSNode node, std::string_view src) {
  // Steps down through `name` fields until a plain identifier is reached. For `a::b::C` that is
  // qualified, qualified, then `C`; for `Box<int>` it is the template type, then `Box`. An
  // anonymous specifier has no name field and yields nullopt, which callers take as "no record" or
  // replace by a typedef's alias.
  TSNode n = field_child(node, "name");
  while (!is_null(n)) {
    std::string_view k = node_kind(n);
    if (k == "type_identifier" || k == "identifier") return text_of(n, src);
    if (k == "qualified_identifier" || k == "template_type") {
      n = field_child(n, "name");
      continue;
    }
    break;
  }
  return std::nullopt;
}

std::optional<std::string> cpp_docstring(TSNode node, std::string_view src) {
  TSNode prev = ts_node_prev_named_sibling(node);
  if (is_null(prev) || node_kind(prev) != "comment") return std::nullopt;
  std::string_view t = trim_space(node_text(prev, src));
  if (t.size() < 3) return std::nullopt;
  if (t.starts_with("/**")) return block_doc_text(t);
  if (!t.starts_with("///")) return std::nullopt;
  std::vector<std::string_view> pieces;
  // Climbs from the nearest line upwards, so `pieces` holds the lines bottom first. The first
  // comment that does not begin with `///` ends the run, and so does any other node.
  for (TSNode c = prev; !is_null(c) && node_kind(c) == "comment"; c = ts_node_prev_named_sibling(c)) {
    std::string_view line = trim_space(node_text(c, src));
    if (!line.starts_with("///")) break;
    line.remove_prefix(3);
    // One blank at most is dropped, so deeper indentation inside the comment survives: `///   x`
    // becomes two blanks and `x`.
    if (line.starts_with(' ')) line.remove_prefix(1);
    pieces.push_back(line);
  }
  std::string out;
  // Reading backwards restores source order; the newline goes before each line but the first, so
  // none trails.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (it != pieces.rbegin()) out += '\n';
    out += *it;
  }
  return out;
}

// The head of a declaration, rebuilt from its direct children with one blank between them. Line
// breaks between children vanish, those inside a child stay. `int f(int a) { ... }` gives `int
// f(int a)`, while the prototype `int f(int a);` gives `int f(int a) ;`, as the semicolon is a
// child too.
std::string cpp_text_before_body(TSNode node, std::string_view src) {
  std::string out;
  for (TSNode c : node_children(node)) {
    std::string_view k = node_kind(c);
    if (k == "field_declaration_list" || k == "compound_statement") break;
    if (!out.empty()) out += ' ';
    out += node_text(c, src);
  }
  return out;
}

// Takes the names alone: `A = 1, B` gives `A` and `B`.
std::vector<std::string> cpp_enum_variants(TSNode node, std::string_view src) {
  std::vector<std::string> out;
  for (TSNode e : list_items(node, "enumerator_list", "enumerator")) {
    TSNode name = field_child(e, "name");
    if (!is_null(name)) out.push_back(text_of(name, src));
  }
  return out;
}

// The enum of `spec`; its doc comment and lines are those of `outer` (the
// specifier itself, or the typedef that holds it).
void append_enum(TSNode spec, TSNode outer, std::string name, const Walk& w, const std::string& scope) {
  // The name arrives as an argument because a typedef may supply it for an enum that has none. It
  // is moved into the record first, so the qualified name must be built from `e.name` and not from
  // the parameter.
  EnumInfo e;
  e.name = std::move(name);
  e.qualified_name = scope + std::string(w.sep()) + e.name;
  e.visibility = "public";
  e.file_path = w.file_path;
  e.variants = cpp_enum_variants(spec, w.src);
  e.docstring = cpp_docstring(outer, w.src);
  e.line_number = start_line(outer);
  e.end_line = end_line(outer);
  w.out.enums.push_back(std::move(e));
}

void extract_cpp_enum(TSNode node, const Walk& w, const std::string& scope) {
  // An anonymous enum leaves no record here, and its enumerators are not listed elsewhere. An
  // anonymous enum inside a typedef goes through extract_cpp_typedef instead.
  if (std::optional<std::string> name = specifier_name(node, w.src)) append_enum(node, node, std::move(*name), w, scope);
}

// Handles macros without parameters, the only ones common_item sends here. `#define LIMIT 10` is
// recorded with the preview `10`; a macro without a value, such as an include guard, is recorded
// with its preview left at the default.
void extract_cpp_macro(TSNode node, const Walk& w, const std::string& scope) {
  TSNode name = field_child(node, "name");
  if (is_null(name)) return;
  ConstantInfo c;
  c.name = text_of(name, w.src);
  if (c.name.empty()) return;
  for (TSNode v : node_children(node)) {
    if (node_kind(v) == "preproc_arg") c.value_preview = take_chars(trim_space(node_text(v, w.src)), kPreviewChars);
  }
  c.qualified_name = scope + std::string(w.sep()) + c.name;
  c.kind = "constant";
  c.visibility = "public";
  c.file_path = w.file_path;
  c.line_number = start_line(node);
  w.out.constants.push_back(std::move(c));
}

// --- functions and calls -----------------------------------------------------

// A function's own declarator and name, found by following the declarator
// chain through pointers, references, parentheses and function declarators.
struct FunctionDeclarator {
  TSNode function;       // the innermost function declarator, or null
  TSNode name;           // the name at the end of the chain, or null
  bool pointer = false;  // a pointer or reference lies between them
  // A pointer or reference declarator encloses the function declarator
  // (`int *make();`, `T &at(int);`).
  bool returns_pointer = false;
};

// The grammar gives pointer and function declarators a `declarator` field but not reference and
// parenthesised ones, whose inner declarator is taken as the first named child. With neither, a
// zeroed node comes back, which counts as null and ends the caller's loop.
TSNode inner_declarator(TSNode d) {
  TSNode next = field_child(d, "declarator");
  if (!is_null(next)) return next;
  return ts_node_named_child_count(d) > 0 ? ts_node_named_child(d, 0) : TSNode{};
}

// Walks from the outside in, so what encloses the function declarator is met before it. `int
// *make()` meets the pointer first and sets `returns_pointer`. `int (*fp)(int)` meets the function
// declarator first and then the pointer, which sets `pointer`: a variable, not a function.
FunctionDeclarator function_declarator_of(TSNode node) {
  FunctionDeclarator out{};
  TSNode d = field_child(node, "declarator");
  while (!is_null(d)) {
    std::string_view k = node_kind(d);
    if (k == "function_declarator") {
      out.function = d;
      // A deeper function declarator makes the pointers seen so far part of the return type. In
      // `int (*f(int))(char)` the outer declarator and the pointer come first, then `f(int)`;
      // clearing the flag here leaves `f` a function with the parameters `(int)`.
      out.pointer = false;
    } else if (k == "pointer_declarator" || k == "reference_declarator") {
      if (!is_null(out.function)) out.pointer = true;
      else out.returns_pointer = true;
    } else if (k != "parenthesized_declarator" && k != "attributed_declarator") {
      // Whatever is no wrapper ends the chain and is taken as the name node; function_name decides
      // whether it can read a name from it.
      out.name = d;
      break;
    }
    d = inner_declarator(d);
  }
  return out;
}

// A declaration that declares a function (not a pointer to one). A
// prototype whose function declarator sits inside a pointer or reference
// declarator is no function record: only a definition of such a function is.
bool declares_function(TSNode node) {
  FunctionDeclarator d = function_declarator_of(node);
  return !is_null(d.function) && !d.pointer && !d.returns_pointer;
}

// A definition of a function: in C++ its declarator declares one. The
// grammar reads a member with a braced initialiser that holds preprocessor
// lines (`bool flag_{ #ifdef ... };`) as a definition with a body.
bool defines_function(TSNode node, bool is_cpp) {
  return !is_cpp || !is_null(function_declarator_of(node).function);
}

struct FunctionName {
  std::string name = "unknown";
  std::string written_scope;  // "Shape" of Shape::move
};

// `Box<T>::Inner` of a member defined outside its class template names the
// class `Box::Inner`; blanks go too (`a :: b`).
std::string without_template_arguments(std::string_view scope) {
  // Copies only what lies outside angle brackets. The depth count is needed for nested arguments:
  // in `Box<Pair<A, B>>::Inner` it goes 1, 2, 1, 0, and `Box::Inner` is left. A stray `>` at depth
  // 0 cannot push the count below zero.
  std::string out;
  int depth = 0;
  for (char c : scope) {
    if (c == '<') ++depth;
    else if (c == '>' && depth > 0) --depth;
    else if (depth == 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Finds the last part of a possibly qualified name and, for a qualified one, the scope written
// before it. A null node or a kind not listed here keeps the name `unknown` with an empty scope,
// so a caller can rely on a non-empty name.
FunctionName function_name(TSNode n, std::string_view src) {
  FunctionName out;
  const TSNode start = n;
  while (!is_null(n)) {
    std::string_view k = node_kind(n);
    if (k == "qualified_identifier") {
      n = field_child(n, "name");
      continue;
    }
    if (k == "template_function") {
      TSNode name = field_child(n, "name");
      if (is_null(name)) break;
      n = name;
      continue;
    }
    if (k == "identifier" || k == "field_identifier" || k == "destructor_name" || k == "operator_name") {
      out.name = text_of(n, src);
      if (out.name.empty()) out.name = "unknown";
      if (node_kind(start) == "qualified_identifier") {
        std::string_view whole = node_text(start, src);
        // The scope is the source text between the start of the whole name and the start of its
        // last part. For `Shape::Part::move` that is 13 bytes, `Shape::Part::`, and `Shape::Part`
        // once the trailing colons are off.
        size_t len = ts_node_start_byte(n) - ts_node_start_byte(start);
        std::string_view scope = trim_space(whole.substr(0, std::min(len, whole.size())));
        if (scope.ends_with("::")) scope.remove_suffix(2);
        out.written_scope = without_template_arguments(trim_space(scope));
      }
    }
    break;
  }
  return out;
}

// The call a node of a body's walk makes, if any (the walk leaves out the
// nested functions and lambdas, whose calls are their own).
void cpp_call_at(TSNode n, std::string_view kind, std::string_view src, std::vector<NameLine>& calls) {
  // Records a call as `name` or `receiver.name`, with just the last part of the receiver. `f()`
  // gives `f`, `a.b.run()` gives `b.run`, `p->run()` gives `p.run`. A callee of another kind, such
  // as the parenthesised one in `(*fp)()`, records nothing.
  if (kind != "call_expression" || ts_node_child_count(n) == 0) return;
  TSNode callee = ts_node_child(n, 0);
  std::string_view ck = node_kind(callee);
  const uint32_t line = start_line(n);
  if (ck == "identifier") {
    calls.emplace_back(text_of(callee, src), line);
  } else if (ck == "field_expression") {
    TSNode field = field_child(callee, "field");
    TSNode argument = field_child(callee, "argument");
    if (is_null(field)) return;
    if (is_null(argument)) {
      calls.emplace_back(text_of(field, src), line);
      return;
    }
    std::string_view r = node_text(argument, src);
    // Both separators are cut, one after the other, so mixed chains work in either order: `x.y->z`
    // becomes `y->z` and then `z`, and `x->y.z` becomes `z` at the first cut.
    if (size_t dot = r.rfind('.'); dot != std::string_view::npos) r = r.substr(dot + 1);
    if (size_t arrow = r.rfind("->"); arrow != std::string_view::npos) r = r.substr(arrow + 2);
    calls.emplace_back(std::string(r) + "." + text_of(field, src), line);
  } else if (ck == "qualified_identifier") {
    std::string_view t = node_text(callee, src);
    size_t last = t.rfind("::");
    if (last == std::string_view::npos) {
      calls.emplace_back(std::string(t), line);
    } else {
      // Keeps the part next to the function name and drops the outer ones. For `a::b::c` the head
      // is `a::b` and `before` is `b`, giving `b.c`; for `b::c` the head has no separator and is
      // used whole, giving `b.c` too.
      std::string_view head = t.substr(0, last);
      size_t prev = head.rfind("::");
      std::string_view before = prev == std::string_view::npos ? head : head.substr(prev + 2);
      calls.emplace_back(std::string(before) + "." + std::string(t.substr(last + 2)), line);
    }
  }
}

bool is_parameter_type_kind(std::string_view k) {
  // The substring test takes in `primitive_type`, `type_identifier`, `template_type` and
  // `sized_type_specifier` at once. It also matches `type_qualifier`, which cpp_parameters relies
  // on a later type node to replace.
  return k.find("type") != std::string_view::npos || k == "qualified_identifier" || k == "struct_specifier" ||
         k == "enum_specifier" || k == "union_specifier" || k == "class_specifier";
}

// A local declared with its type (`Foo x;`, `Foo* x = ...`, `const Foo& x`):
// the type a call on it reaches (`auto` names none).
void cpp_local_at(TSNode n, std::string_view kind, std::string_view src,
                  std::vector<std::pair<std::string, std::string>>& locals) {
  // Called for the nodes of a body's walk, it adds a pair of variable name and written type for
  // each declarator it can read. `Foo a, *b;` adds `a` and `b`, both with `Foo`: pointers,
  // references and `const` are not part of the type text. Built-in types are left out since no
  // member call can be made on them.
  if (kind != "declaration") return;
  TSNode type = field_child(n, "type");
  if (is_null(type) || node_kind(type) == "placeholder_type_specifier" || node_kind(type) == "primitive_type") return;
  std::string written = text_of(type, src);
  for (TSNode d : node_children(n)) {
    // Peels at most four layers per child. `Foo **x = y` needs all four: the initialiser, two
    // pointers, then the identifier. The type node and punctuation among the children match no
    // case and stop at once.
    for (int depth = 0; depth < 4 && !is_null(d); ++depth) {
      std::string_view k = node_kind(d);
      if (k == "identifier") {
        locals.emplace_back(text_of(d, src), written);
        break;
      }
      if (k == "init_declarator" || k == "pointer_declarator") {
        d = field_child(d, "declarator");
      } else if (k == "reference_declarator") {
        // A reference declarator has no `declarator` field, so its identifier is looked up by
        // kind.
        d = first_child_of_kind(d, "identifier");
      } else {
        break;
      }
    }
  }
}

// Expects the function declarator, not the whole declaration, and lists the parameters in source
// order. `(const char *s, int, ...)` gives `s` of type `char`, `_` of type `int`, and a variadic
// `...`. Without a parameter list the result is empty.
std::vector<Parameter> cpp_parameters(TSNode declarator, std::string_view src) {
  std::vector<Parameter> out;
  TSNode list = first_child_of_kind(declarator, "parameter_list");
  if (is_null(list)) return out;
  for (TSNode p : node_children(list)) {
    std::string_view pk = node_kind(p);
    // The C grammar names the ellipsis; the C++ one leaves it a bare token.
    if (pk == "variadic_parameter" || (pk == "..." && !ts_node_is_named(p))) {
      Parameter v;
      v.name = "...";
      v.kind = ParameterKind::Variadic;
      out.push_back(std::move(v));
      continue;
    }
    if (pk != "parameter_declaration" && pk != "optional_parameter_declaration") continue;
    std::string name;
    std::optional<std::string> type;
    for (TSNode c : node_children(p)) {
      std::string_view k = node_kind(c);
      if (k == "identifier") {
        // The first identifier wins because a default value may be one as well: in `int n = kMax`
        // the name must stay `n`.
        if (name.empty()) name = text_of(c, src);
      } else if (k == "pointer_declarator" || k == "reference_declarator") {
        TSNode id = first_child_of_kind(c, "identifier");
        if (!is_null(id)) name = text_of(id, src);
      } else if (is_parameter_type_kind(k)) {
        // The last matching child wins. In `const Foo &x` the qualifier `const` matches first and
        // is then replaced by `Foo`.
        type = text_of(c, src);
      }
    }
    if (!type && name.empty()) continue;
    Parameter param;
    param.name = name.empty() ? std::string("_") : std::move(name);
    param.type_annotation = std::move(type);
    out.push_back(std::move(param));
  }
  return out;
}

// The name a parameter declares, down its declarator chain; null for an
// unnamed one.
TSNode parameter_name(TSNode p) {
  // Follows the chain to any shape of name, as in `int (*cb)(int)`, where it passes a function, a
  // parenthesised and a pointer declarator before `cb`. The depth limit bounds the work on deeply
  // nested input; past it the parameter counts as unnamed.
  TSNode d = field_child(p, "declarator");
  for (int depth = 0; depth < 16 && !is_null(d); ++depth) {
    std::string_view k = node_kind(d);
    if (k == "identifier") return d;
    TSNode next = field_child(d, "declarator");
    if (is_null(next) && (k == "reference_declarator" || k == "parenthesized_declarator")) {
      next = ts_node_named_child_count(d) > 0 ? ts_node_named_child(d, 0) : TSNode{};
    }
    d = next;
  }
  return TSNode{};
}

// What tells overloads apart and is the same in a declaration and its
// definition: the parameters' text without their names, default values and
// blanks, then the qualifiers (`(constchar*const*,int)const`).
std::string cpp_overload_key(TSNode declarator, std::string_view src) {
  // Works on byte ranges of the source, so that the name can be cut out of the middle. `put(const
  // T &value, int n = 3) const` gives `(constT&,int)const`, the same key as `put(const T &, int)
  // const`.
  std::string key = "(";
  // Appends a range of the source without its blanks. The check against `src.size()` keeps the
  // index inside the text whatever range it is given.
  auto append = [&](uint32_t begin, uint32_t end) {
    for (uint32_t i = begin; i < end && i < src.size(); ++i) {
      char c = src[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') key += c;
    }
  };
  TSNode list = first_child_of_kind(declarator, "parameter_list");
  if (is_null(list)) return key + ')';
  bool first = true;
  for (TSNode p : node_children(list)) {
    // Passes over the parentheses and commas, which are unnamed children, but lets a bare `...`
    // through, since `f(int)` and `f(int, ...)` are different overloads. Comments are named nodes
    // and need their own test.
    if (!ts_node_is_named(p) && node_kind(p) != "...") continue;
    if (node_kind(p) == "comment") continue;
    if (!first) key += ',';
    first = false;
    uint32_t begin = ts_node_start_byte(p);
    uint32_t end = ts_node_end_byte(p);
    TSNode value = field_child(p, "default_value");
    // Default values usually stand in the declaration alone, so they must not enter the key. The
    // end moves back from the value over the `=` and the blanks: `int n = 3` is cut to `int n`.
    if (!is_null(value)) {
      end = ts_node_start_byte(value);
      while (end > begin && (src[end - 1] == ' ' || src[end - 1] == '=' || src[end - 1] == '\t')) --end;
    }
    TSNode name = parameter_name(p);
    // The name is cut out only if it lies wholly before the shortened end; otherwise the range is
    // taken as it is.
    if (!is_null(name) && ts_node_end_byte(name) <= end) {
      append(begin, ts_node_start_byte(name));
      append(ts_node_end_byte(name), end);
    } else {
      append(begin, end);
    }
  }
  key += ')';
  bool after_list = false;
  for (TSNode c : node_children(declarator)) {
    std::string_view k = node_kind(c);
    // Qualifiers count only after the parameter list, where they belong to the function itself.
    // The flag is set below this test, when the list goes by. Other trailing parts, such as
    // `noexcept` or a trailing return type, are left out of the key.
    if (after_list && (k == "type_qualifier" || k == "ref_qualifier")) append(ts_node_start_byte(c), ts_node_end_byte(c));
    if (k == "parameter_list") after_list = true;
  }
  return key;
}

// Words accepted as a return type when the grammar has put them in an ERROR node. Other text in
// such a node is ignored, so a misread fragment does not become a type.
constexpr std::string_view kErrorReturnWords[] = {
    "int", "void", "bool", "char", "long", "auto", "short", "float", "double", "signed", "size_t", "ssize_t",
    "unsigned",
};
constexpr std::string_view kReturnTypeKinds[] = {
    "type_identifier", "union_specifier", "struct_specifier", "sized_type_specifier", "qualified_identifier",
    "template_type", "primitive_type", "enum_specifier",
};

// A macro in front of the type (API_EXPORT int f()) is passed over.
std::optional<std::string> cpp_return_type(TSNode node, std::string_view src) {
  // Takes the first child that is a type. `static const int f()` passes over two children and
  // gives `int`; `Foo *make()` gives `Foo`, the pointer being part of the declarator.
  for (TSNode c : node_children(node)) {
    std::string_view k = node_kind(c);
    std::string_view t = node_text(c, src);
    // Asked before the kind is looked at, because a macro in front of a type can itself be read as
    // a type identifier and would otherwise be returned as one.
    if (is_constant_name(t)) continue;
    if (k == "storage_class_specifier" || k == "virtual_specifier" || k == "type_qualifier") continue;
    if (k == "ERROR") {
      std::string_view word = trim_space(t);
      if (one_of(word, kErrorReturnWords)) return std::string(word);
      continue;
    }
    // Reaching the declarator means that no type was found before it, as with constructors and
    // destructors. The search stops here so that nothing behind the name is mistaken for the
    // return type.
    if (k == "identifier" || k == "pointer_declarator" || k == "function_declarator") return std::nullopt;
    if (one_of(k, kReturnTypeKinds)) return std::string(t);
  }
  return std::nullopt;
}

FunctionInfo extract_cpp_function(TSNode node, const Walk& w, const std::string& scope, bool is_method,
                                  const std::optional<std::string>& class_name) {
  // Builds the record for a definition or a prototype, free or member. For a member written inside
  // its class, `scope` is the scope around the class and `class_name` the class; for one defined
  // outside, `class_name` is empty and the class comes from the name as written.
  const std::string sep(w.sep());
  FunctionInfo f;
  FunctionDeclarator d = function_declarator_of(node);
  FunctionName name = function_name(d.name, w.src);
  f.name = std::move(name.name);
  // Both ways lead to one name. Within namespace `lib`, `move` declared in class `Shape` has the
  // base `lib` plus `::Shape`; `void Shape::move() {}` starts from `lib` and adds the written
  // scope `Shape`. Either gives `lib::Shape::move`.
  std::string base = class_name ? scope + sep + *class_name : scope;
  if (!name.written_scope.empty()) base += sep + name.written_scope;
  f.qualified_name = base + sep + f.name;
  f.written_scope = std::move(name.written_scope);
  f.is_declaration = node_kind(node) != "function_definition";
  if (!is_null(d.function)) f.overload_key = cpp_overload_key(d.function, w.src);
  f.visibility = "public";
  bool assigned = false;
  for (TSNode c : node_children(node)) {
    std::string_view ck = node_kind(c);
    // A free `static` function is visible in its own file only, hence private. For members this
    // value is provisional: extract_cpp_class overwrites it with the access in force.
    if (ck == "storage_class_specifier" && node_text(c, w.src) == "static") f.visibility = "private";
    // `virtual void run() = 0;`
    if (f.is_declaration && assigned && ck == "number_literal" && node_text(c, w.src) == "0") {
      // Needs the `=` directly before the `0`, and no body, so a zero elsewhere in the declaration
      // does not make it abstract.
      f.metadata["is_abstract"] = true;
    }
    // Set at the end of the round, so that in the next one it tells about the preceding child.
    assigned = ck == "=";
  }
  f.signature = cpp_text_before_body(node, w.src);
  f.file_path = w.file_path;
  if (!is_null(d.function)) f.parameters = cpp_parameters(d.function, w.src);
  f.param_count = static_cast<uint32_t>(f.parameters.size());
  f.return_type = cpp_return_type(node, w.src);
  TSNode body = first_child_of_kind(node, "compound_statement");
  // A prototype has no body, so its calls and local types stay empty and its metrics keep their
  // defaults.
  if (!is_null(body)) {
    // One walk for the calls and the metrics: both leave out the same nested
    // kinds.
    Complexity cx = complexity_walk(body, complexity_kinds(ComplexityLanguage::Cpp),
                                    [&](TSNode n, std::string_view kind) {
                                      cpp_call_at(n, kind, w.src, f.calls);
                                      cpp_local_at(n, kind, w.src, f.local_types);
                                    });
    f.branch_count = cx.branch_count;
    f.max_nesting = cx.max_nesting;
  }
  f.docstring = cpp_docstring(node, w.src);
  // Reads the docstring stored one line above, so the two must stay in this order.
  f.procedures = extract_procedure_names(f.docstring);
  f.line_number = start_line(node);
  f.end_line = end_line(node);
  f.is_method = is_method;
  // Must follow the body walk, which fills `calls`. The comparison is with the plain name: a call
  // `walk()` inside `walk` counts, while one recorded with a receiver, such as `this.walk`, does
  // not.
  f.is_recursive = std::any_of(f.calls.begin(), f.calls.end(), [&](const NameLine& c) { return c.first == f.name; });
  return f;
}

// --- structs, classes, fields and type definitions ---------------------------

constexpr std::string_view kStructFieldTypeKinds[] = {
    "type_identifier", "union_specifier", "struct_specifier", "sized_type_specifier", "qualified_identifier",
    "template_type", "primitive_type", "enum_specifier",
};

std::vector<FieldInfo> extract_cpp_struct_fields(TSNode node, std::string_view src, const std::string& owner,
                                                 const std::string& file_path) {
  // Chosen by the look of the owner, since no Walk is passed in: `src/a/Point` gives
  // `src/a/Point.x`, and `lib::Point` gives `lib::Point.x` with `::` in place of the dot.
  const std::string sep = owner.find("::") != std::string::npos ? "::" : ".";
  std::vector<FieldInfo> out;
  for (TSNode list : node_children(node)) {
    if (node_kind(list) != "field_declaration_list") continue;
    for (TSNode decl : node_children(list)) {
      if (node_kind(decl) != "field_declaration") continue;
      std::optional<std::string> type;
      std::vector<std::string> names;
      // One declaration may name several fields, so names are gathered first and records made
      // after. `int x, *p, a[4];` gives `x`, `p` and `a`, all with the type `int` and the same
      // line.
      for (TSNode c : node_children(decl)) {
        std::string_view k = node_kind(c);
        if (one_of(k, kStructFieldTypeKinds)) type = text_of(c, src);
        if (k == "field_identifier") {
          names.push_back(text_of(c, src));
        } else if (k == "array_declarator" || k == "pointer_declarator") {
          TSNode id = first_child_of_kind(c, "field_identifier");
          if (!is_null(id)) names.push_back(text_of(id, src));
        }
      }
      for (std::string& n : names) {
        FieldInfo f;
        f.name = std::move(n);
        f.qualified_name = owner + sep + f.name;
        f.owner = owner;
        f.visibility = "public";
        f.file_path = file_path;
        f.type_annotation = type;
        f.line_number = start_line(decl);
        out.push_back(std::move(f));
      }
    }
  }
  return out;
}

void append_fields(ParseResult& out, std::vector<FieldInfo> fields) {
  for (FieldInfo& f : fields) out.fields.push_back(std::move(f));
}

// Fills what the two struct paths have in common. The docstring and line numbers are left to the
// caller, because they come from the specifier in one case and from the enclosing typedef in the
// other.
TypeInfo struct_record(std::string name, std::string qualified_name, const std::string& file_path) {
  TypeInfo t;
  t.name = std::move(name);
  t.qualified_name = std::move(qualified_name);
  t.kind = "struct";
  t.visibility = "public";
  t.file_path = file_path;
  return t;
}

// A struct in C mode: its record and fields, qualified with '/'.
void c_struct(TSNode node, const Walk& w, const std::string& scope) {
  std::optional<std::string> name = specifier_name(node, w.src);
  if (!name) return;
  TypeInfo t = struct_record(*name, scope + "/" + *name, w.file_path);
  t.docstring = cpp_docstring(node, w.src);
  t.line_number = start_line(node);
  t.end_line = end_line(node);
  // Copied out before the record is moved into the list; the fields still need it as their owner.
  const std::string owner = t.qualified_name;
  w.out.types.push_back(std::move(t));
  append_fields(w.out, extract_cpp_struct_fields(node, w.src, owner, w.file_path));
}

// Yields one record at most: an enum, a struct with its fields, or else a type alias. `typedef
// struct { int x; } Point;` records struct `Point`, and `typedef unsigned long ulong_t;` records
// the alias `ulong_t`.
void extract_cpp_typedef(TSNode node, const Walk& w, const std::string& scope) {
  const std::string sep(w.sep());
  std::optional<std::string> alias;
  for (TSNode c : node_children(node)) {
    // The last type identifier wins, as the new name stands at the end: in `typedef Foo Bar;` the
    // alias is first `Foo`, then `Bar`.
    if (node_kind(c) == "type_identifier") alias = text_of(c, w.src);
  }
  // The grammar reads the standard names it knows (size_t, int32_t) as
  // primitive types, also where a typedef declares them.
  TSNode declared = field_child(node, "declarator");
  if (!alias && !is_null(declared) && node_kind(declared) == "primitive_type") alias = text_of(declared, w.src);
  for (TSNode c : node_children(node)) {
    std::string_view k = node_kind(c);
    if (k != "enum_specifier" && k != "struct_specifier") continue;
    std::optional<std::string> name = specifier_name(c, w.src);
    // The specifier's own name comes first: `typedef struct Node { ... } NodeT;` is recorded as
    // `Node`, and the alias only fills in for an anonymous one.
    if (!name) name = alias;
    if (!name) continue;
    if (k == "enum_specifier") {
      append_enum(c, node, std::move(*name), w, scope);
      return;
    }
    TypeInfo t = struct_record(*name, scope + sep + *name, w.file_path);
    // The doc comment stands before the `typedef` keyword, so it is looked up from the typedef
    // node; the specifier inside has no such sibling. The fields below do come from the specifier.
    t.docstring = cpp_docstring(node, w.src);
    t.line_number = start_line(node);
    t.end_line = end_line(node);
    const std::string owner = t.qualified_name;
    w.out.types.push_back(std::move(t));
    append_fields(w.out, extract_cpp_struct_fields(c, w.src, owner, w.file_path));
    return;
  }
  if (!alias) return;
  ConstantInfo c;
  c.name = *alias;
  c.qualified_name = scope + sep + *alias;
  c.kind = "type_alias";
  c.visibility = "public";
  c.file_path = w.file_path;
  c.value_preview = take_chars(cpp_text_before_body(node, w.src), kPreviewChars);
  c.line_number = start_line(node);
  w.out.constants.push_back(std::move(c));
}

constexpr std::string_view kMemberTypeKinds[] = {
    "template_type", "primitive_type", "type_identifier", "sized_type_specifier", "qualified_identifier",
};

// The class counterpart of extract_cpp_struct_fields: it takes one member declaration, gives its
// fields the access in force, and also accepts references and initialised declarators. The first
// type found is kept.
void extract_cpp_member_fields(TSNode node, const Walk& w, const std::string& owner, const std::string& access) {
  std::optional<std::string> type;
  std::vector<std::string> names;
  for (TSNode c : node_children(node)) {
    std::string_view k = node_kind(c);
    if (!type && one_of(k, kMemberTypeKinds)) type = text_of(c, w.src);
    if (k == "field_identifier") {
      names.push_back(text_of(c, w.src));
    } else if (k == "init_declarator" || k == "pointer_declarator" || k == "reference_declarator") {
      // Takes the first identifier in the declarator and stops, so an identifier used as the
      // initial value is not listed as a field. A declarator that holds none directly, like the
      // one in `int *make();`, adds nothing.
      for (TSNode id : node_children(c)) {
        std::string_view ik = node_kind(id);
        if (ik == "identifier" || ik == "field_identifier") {
          names.push_back(text_of(id, w.src));
          break;
        }
      }
    }
  }
  for (std::string& n : names) {
    FieldInfo f;
    f.name = std::move(n);
    f.qualified_name = owner + "::" + f.name;
    f.owner = owner;
    f.visibility = access;
    f.file_path = w.file_path;
    f.type_annotation = type;
    f.line_number = start_line(node);
    w.out.fields.push_back(std::move(f));
  }
}

// Replaces the type parameters even when given none, so a caller that must keep existing ones has
// to check first, as apply_marks does.
void mark_template(FunctionInfo& f, const std::optional<std::string>& type_parameters) {
  f.type_parameters = type_parameters;
  f.metadata["is_template"] = true;
}

// The members of a class body, with the items of preprocessor conditionals
// in their place.
std::vector<TSNode> class_members(TSNode list) {
  // Flattens nested conditionals without recursion. Children are pushed in reverse so that they
  // come off the stack in source order, which matters because an access specifier governs the
  // members after it. All branches of an `#if` are included, and so are their directive tokens,
  // which the caller passes over by kind.
  std::vector<TSNode> out;
  std::vector<TSNode> stack;
  std::vector<TSNode> children = node_children(list);
  for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    if (is_preproc_conditional(node_kind(n))) {
      children = node_children(n);
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    } else {
      out.push_back(n);
    }
  }
  return out;
}

// The scope a class's written name adds: "ns" of `class ns::X {}` defined
// outside its namespace, so that it gets the name its declaration inside
// the namespace has. Empty for a plain name.
std::string written_class_scope(TSNode node, std::string_view src) {
  // For `class a::b::X {}` the text before the last part is `a::b::`, which becomes `a::b`. A
  // leading `::` is removed as well, so `::a::X` gives `a` and the caller does not end up with
  // doubled colons.
  TSNode n = field_child(node, "name");
  if (is_null(n) || node_kind(n) != "qualified_identifier") return {};
  TSNode last = field_child(n, "name");
  while (!is_null(last) && node_kind(last) == "qualified_identifier") last = field_child(last, "name");
  if (is_null(last)) return {};
  std::string_view whole = node_text(n, src);
  size_t len = ts_node_start_byte(last) - ts_node_start_byte(n);
  std::string_view prefix = trim_space(whole.substr(0, std::min(len, whole.size())));
  if (prefix.ends_with("::")) prefix.remove_suffix(2);
  if (prefix.starts_with("::")) prefix.remove_prefix(2);
  return std::string(trim_space(prefix));
}

// Records the type first, then one `extends` relation per base, then the members in source order,
// and last an inherent relation holding copies of the methods. An anonymous class is skipped along
// with its members.
void extract_cpp_class(TSNode node, const Walk& w, const std::string& outer_scope, bool is_struct) {
  std::optional<std::string> name = specifier_name(node, w.src);
  if (!name) return;
  const std::string written = written_class_scope(node, w.src);
  const std::string scope = written.empty() ? outer_scope : outer_scope + "::" + written;
  TypeInfo t;
  t.name = *name;
  t.qualified_name = scope + "::" + *name;
  t.kind = is_struct ? "struct" : "class";
  t.visibility = "public";
  t.file_path = w.file_path;
  for (TSNode clause : node_children(node)) {
    if (node_kind(clause) != "base_class_clause") continue;
    // `class A : public B, ns::C, D<int>` gives the bases `B`, `ns::C` and `D`: template arguments
    // are dropped, and the access words match neither kind.
    for (TSNode b : node_children(clause)) {
      std::string_view k = node_kind(b);
      if (k == "type_identifier" || k == "qualified_identifier") {
        t.bases.push_back(text_of(b, w.src));
      } else if (k == "template_type") {
        TSNode id = first_child_of_kind(b, "type_identifier");
        if (!is_null(id)) t.bases.push_back(text_of(id, w.src));
      }
    }
  }
  t.docstring = cpp_docstring(node, w.src);
  t.line_number = start_line(node);
  t.end_line = end_line(node);
  // Without a member list this is just a forward declaration, `class X;`.
  t.is_declaration = is_null(first_child_of_kind(node, "field_declaration_list"));
  // The name and bases are copied because the record is moved away two lines below while both are
  // still needed.
  const std::string qualified = t.qualified_name;
  const std::vector<std::string> bases = t.bases;
  w.out.types.push_back(std::move(t));
  for (const std::string& b : bases) w.out.impls.push_back(relation_record(*name, "extends", b));

  // The language's default until the first access specifier: public in a struct, private in a
  // class.
  std::string access = is_struct ? "public" : "private";
  std::vector<FunctionInfo> methods;
  // Captures by reference, so a method gets the access in force at the moment of the call. It
  // passes `scope`, not `qualified`, because extract_cpp_function adds the class name itself.
  auto add_method = [&](TSNode member, const std::optional<std::string>& type_parameters, bool templated) {
    FunctionInfo f = extract_cpp_function(member, w, scope, true, name);
    f.visibility = access;
    if (templated) mark_template(f, type_parameters);
    // The method ends up in two places, the function list and the inherent relation. The copy has
    // to be made after visibility and template marks are set and before the original is moved.
    methods.push_back(f.clone());
    w.out.functions.push_back(std::move(f));
  };
  for (TSNode list : node_children(node)) {
    if (node_kind(list) != "field_declaration_list") continue;
    for (TSNode m : class_members(list)) {
      std::string_view k = node_kind(m);
      if (k == "access_specifier") {
        std::string word;
        for (TSNode c : node_children(m)) {
          std::string_view ck = node_kind(c);
          if (ck == "public" || ck == "private" || ck == "protected") word = std::string(ck);
        }
        // Falls back on the text when the specifier has no keyword child: `public:` loses its
        // colon and is compared with the three words. If that fails too, the current access stays.
        if (word.empty()) {
          std::string_view t2 = trim_space(node_text(m, w.src));
          if (t2.ends_with(':')) t2.remove_suffix(1);
          if (t2 == "public" || t2 == "private" || t2 == "protected") word = std::string(t2);
        }
        if (!word.empty()) access = std::move(word);
      } else if (k == "function_definition") {
        if (defines_function(m, true)) add_method(m, std::nullopt, false);
      } else if (k == "declaration" || k == "field_declaration") {
        // Tells `int f();` from `int x;`. What is no function goes to the field extractor,
        // including a pointer to a function.
        if (declares_function(m)) {
          add_method(m, std::nullopt, false);
        } else {
          extract_cpp_member_fields(m, w, qualified, access);
        }
      } else if (k == "template_declaration") {
        // The parameter list belongs to the member template itself. It is set on the method now,
        // so that marks of an enclosing class template, applied later, find it filled and keep it.
        std::optional<std::string> tp = child_text_of_kind(m, w.src, "template_parameter_list");
        for (TSNode c : node_children(m)) {
          if (node_kind(c) == "function_definition" && defines_function(c, true)) add_method(c, tp, true);
        }
      }
    }
  }
  if (!methods.empty()) w.out.impls.push_back(inherent_record(qualified, std::move(methods)));
}

void cpp_include_paths(TSNode node, const Walk& w) {
  // Takes the path without its delimiters: `<vector>` gives `vector` and `"common/text.h"` gives
  // `common/text.h`. An include whose target is a macro has neither kind of child and adds no
  // import.
  for (TSNode c : node_children(node)) {
    std::string_view k = node_kind(c);
    if (k != "system_lib_string" && k != "string_literal") continue;
    std::string_view t = node_text(c, w.src);
    auto trimmed = [](char ch) { return ch == '<' || ch == '>' || ch == '"'; };
    while (!t.empty() && trimmed(t.front())) t.remove_prefix(1);
    while (!t.empty() && trimmed(t.back())) t.remove_suffix(1);
    w.file.imports.emplace_back(t);
  }
}

// --- the walks ---------------------------------------------------------------

// The items both walks handle alike; false for any other kind.
bool common_item(std::string_view kind, TSNode n, const Walk& w, const std::string& scope) {
  // True means the node is dealt with and the walk must not go into it. That holds also when no
  // record came of it, for example for an anonymous enum or a definition that defines_function
  // turned down.
  if (kind == "enum_specifier") {
    extract_cpp_enum(n, w, scope);
  } else if (kind == "type_definition") {
    extract_cpp_typedef(n, w, scope);
  } else if (kind == "preproc_def") {
    extract_cpp_macro(n, w, scope);
  } else if (kind == "preproc_include") {
    cpp_include_paths(n, w);
  } else if (kind == "function_definition") {
    if (defines_function(n, w.is_cpp)) w.out.functions.push_back(extract_cpp_function(n, w, scope, false, std::nullopt));
  } else {
    return false;
  }
  return true;
}

// Pushes the children of `node` so that the first is taken next.
template <class Item, class Make>
void push_children(std::vector<Item>& stack, TSNode node, Make&& make) {
  // The stack is last in, first out, so children go on in reverse.
  std::vector<TSNode> children = node_children(node);
  for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(make(*it));
}

// The scope is the same for all items, as C has no namespaces. Prototypes leave no record in this
// mode: from a declaration only the enum and struct specifiers are taken, as in `struct P { int x;
// } p;`.
void c_walk(TSNode root, const Walk& w, const std::string& scope) {
  std::vector<TSNode> stack;
  push_children(stack, root, [](TSNode n) { return n; });
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    std::string_view k = node_kind(n);
    if (common_item(k, n, w, scope)) continue;
    if (k == "declaration") {
      for (TSNode c : node_children(n)) {
        std::string_view ck = node_kind(c);
        if (ck == "enum_specifier") extract_cpp_enum(c, w, scope);
        if (ck == "struct_specifier") c_struct(c, w, scope);
      }
    } else if (k == "struct_specifier") {
      c_struct(n, w, scope);
    } else if (is_preproc_conditional(k)) {
      push_children(stack, n, [](TSNode c) { return c; });
    }
  }
}

// What the C++ walk still has to do: an item to handle, or the marks a
// template or an extern block puts on the records its items appended.
struct CppItem {
  TSNode node;
  std::string scope;
  bool in_namespace = false;  // scope is a named namespace, not the file's
};
// The three sizes are the lengths of the result lists when the template or extern block was met.
// What lies at or beyond them when the marks are applied was appended by its items.
struct CppMarks {
  bool extern_block;
  std::optional<std::string> type_parameters;
  size_t functions;
  size_t types;
  size_t impls;
};
using CppWork = std::variant<CppItem, CppMarks>;

// Marks also reach the method copies of the inherent relations, so that one
// method never differs between its two records.
void apply_marks(const CppMarks& m, ParseResult& out) {
  auto mark = [&](FunctionInfo& f) {
    if (m.extern_block) {
      f.metadata["is_ffi"] = true;
      f.metadata["ffi_kind"] = "extern_c";
    } else if (f.type_parameters) {
      // An inner template head (a member template's own) was applied first
      // and is the function's own.
      f.metadata["is_template"] = true;
    } else {
      mark_template(f, m.type_parameters);
    }
  };
  // With a stored size of 5 and 7 functions now, the marks go to indexes 5 and 6. This depends on
  // nothing being inserted earlier or sorted in the meantime.
  for (size_t i = m.functions; i < out.functions.size(); ++i) mark(out.functions[i]);
  for (size_t i = m.impls; i < out.impls.size(); ++i) {
    for (FunctionInfo& f : out.impls[i].methods) mark(f);
  }
  if (!m.extern_block) {
    for (size_t i = m.types; i < out.types.size(); ++i) {
      // Inner template heads are applied before outer ones, so a type that has its parameters
      // already keeps them.
      if (!out.types[i].type_parameters) out.types[i].type_parameters = m.type_parameters;
    }
  }
}

// Handles one top-level item and everything below it. Marks go on the stack before the items they
// cover and therefore come off after all of them, including whatever those items push in turn.
void walk_cpp_item(TSNode top, const Walk& w, const std::string& module) {
  std::vector<CppWork> stack;
  stack.push_back(CppItem{top, module, false});
  while (!stack.empty()) {
    // Taken out of the stack before handling, because pushing further work may reallocate the
    // vector and leave a reference into it dangling.
    CppWork work = std::move(stack.back());
    stack.pop_back();
    if (const CppMarks* marks = std::get_if<CppMarks>(&work)) {
      apply_marks(*marks, w.out);
      continue;
    }
    const TSNode n = std::get<CppItem>(work).node;
    const std::string scope = std::move(std::get<CppItem>(work).scope);
    const bool in_namespace = std::get<CppItem>(work).in_namespace;
    std::string_view k = node_kind(n);
    auto push_item = [&](TSNode c, const std::string& s, bool named = false) {
      // `in_namespace` is inherited, so it stays set for everything inside a named namespace, also
      // through templates, extern blocks and conditionals.
      stack.push_back(CppItem{c, s, named || in_namespace});
    };
    if (common_item(k, n, w, scope)) continue;
    if (k == "class_specifier" || k == "struct_specifier") {
      extract_cpp_class(n, w, scope, k == "struct_specifier");
    } else if (k == "declaration") {
      // In `struct P { int x; } p;` the specifier sits inside a declaration. The first such
      // specifier is pushed as an item of its own and takes the same path as a free-standing one.
      TSNode spec{};
      for (TSNode c : node_children(n)) {
        std::string_view ck = node_kind(c);
        if (ck == "enum_specifier" || ck == "struct_specifier" || ck == "class_specifier") {
          spec = c;
          break;
        }
      }
      if (!is_null(spec)) {
        push_item(spec, scope);
      } else if (declares_function(n)) {
        w.out.functions.push_back(extract_cpp_function(n, w, scope, false, std::nullopt));
      }
    } else if (k == "using_declaration") {
      // `using std::string;` adds the import `std::string`. A using declaration with a single
      // unqualified name has no such child and adds nothing.
      TSNode q = first_child_of_kind(n, "qualified_identifier");
      if (!is_null(q)) w.file.imports.push_back(text_of(q, w.src));
    } else if (k == "namespace_definition") {
      TSNode id = first_child_of_kind(n, "namespace_identifier");
      // From module `src/a`, `namespace lib` replaces the scope with `lib`, and `namespace detail`
      // within it extends that to `lib::detail`. Without a name the scope stays as it is.
      std::string inner = scope;
      if (!is_null(id)) {
        std::string name = text_of(id, w.src);
        // A named namespace is the name users write (`lib::detail::f`),
        // whichever file declares it: the file's path is no part of it. An
        // anonymous one keeps the file's scope, its names being the file's own.
        inner = in_namespace ? scope + "::" + name : name;
        w.file.submodules.push_back(std::move(name));
      }
      const bool named = !is_null(id);
      // Collected in source order first and pushed in reverse afterwards, so that records appear
      // in the order of the file.
      std::vector<TSNode> items;
      for (TSNode list : node_children(n)) {
        if (node_kind(list) != "declaration_list") continue;
        for (TSNode c : node_children(list)) items.push_back(c);
      }
      for (auto it = items.rbegin(); it != items.rend(); ++it) push_item(*it, inner, named);
    } else if (k == "template_declaration") {
      std::optional<std::string> tp = child_text_of_kind(n, w.src, "template_parameter_list");
      // Has to be pushed before the children. A template node without a parameter list gets no
      // marks, but its items are still walked.
      if (tp) stack.push_back(CppMarks{false, tp, w.out.functions.size(), w.out.types.size(), w.out.impls.size()});
      std::vector<TSNode> children = node_children(n);
      for (auto it = children.rbegin(); it != children.rend(); ++it) {
        std::string_view ck = node_kind(*it);
        // A member of a class template defined outside it has two heads
        // (`template <class C> template <class T> void Box<C>::put(T)`).
        if (ck == "declaration" || ck == "class_specifier" || ck == "struct_specifier" ||
            ck == "function_definition" || ck == "template_declaration") {
          push_item(*it, scope);
        }
      }
    } else if (k == "linkage_specification") {
      // Pushed first for the same reason as a template's marks. The type count is stored too,
      // though apply_marks leaves types alone for an extern block.
      stack.push_back(CppMarks{true, std::nullopt, w.out.functions.size(), w.out.types.size(), w.out.impls.size()});
      std::vector<TSNode> items;
      for (TSNode c : node_children(n)) {
        std::string_view ck = node_kind(c);
        // Covers both forms: `extern "C" int f();` has the declaration as a direct child, while
        // `extern "C" { ... }` wraps its items in a list.
        if (ck == "declaration" || ck == "function_definition") {
          items.push_back(c);
        } else if (ck == "declaration_list") {
          for (TSNode d : node_children(c)) items.push_back(d);
        }
      }
      for (auto it = items.rbegin(); it != items.rend(); ++it) push_item(*it, scope);
    } else if (is_preproc_conditional(k)) {
      // Scope and namespace flag pass through unchanged. Tokens and conditions among the children
      // match no kind in the loop and drop out.
      std::vector<TSNode> children = node_children(n);
      for (auto it = children.rbegin(); it != children.rend(); ++it) push_item(*it, scope);
    }
  }
}

// --- file pass ---------------------------------------------------------------

constexpr std::string_view kModuleEndings[] = {".hpp", ".cpp", ".cxx", ".hxx", ".hh", ".cc", ".h", ".c"};

// Makes the file scope from the path: `src/code/a.cpp` becomes `src/code/a`. Names outside any
// named namespace start with it.
std::string cpp_module_name(std::string_view file_path) {
  std::string_view p = file_path;
  for (std::string_view e : kModuleEndings) {
    // One ending is removed at most, so `a.cpp.h` becomes `a.cpp`. A file whose whole name is an
    // ending, such as `src/.h`, keeps it; otherwise the last component would be empty.
    if (p.ends_with(e) && p.size() > e.size() && p[p.size() - e.size() - 1] != '/') {
      p.remove_suffix(e.size());
      break;
    }
  }
  std::string out;
  if (p.starts_with('/')) out = "/";
  for (std::string_view c : plain_components(p)) {
    // The check on the last character keeps an absolute path from starting with two slashes, as
    // `out` is already `/` before the first component.
    if (!out.empty() && out.back() != '/') out += '/';
    out += c;
  }
  return out;
}

// Either the file's stem or a directory on its path can decide. The tests for `test/` and `tests/`
// at the start are needed because a relative path has no slash before its first directory.
bool is_cpp_test_file(std::string_view stem, std::string_view file_path) {
  if (stem.size() >= 5 && (stem.ends_with("_test") || stem.ends_with("_tests") || stem.starts_with("test_"))) {
    return true;
  }
  return file_path.find("/test/") != std::string_view::npos || file_path.find("/tests/") != std::string_view::npos ||
         file_path.starts_with("test/") || file_path.starts_with("tests/");
}

}  // namespace

std::span<const std::string_view> CppParser::extensions() const {
  if (is_cpp_) return kCppExtensions;
  return kCExtensions;
}

// The spans returned here and by the two functions beside it point into constant arrays of static
// storage, so callers may keep them.
std::span<const std::string_view> CppParser::builtin_names() const {
  std::span<const std::string_view> all = kBuiltinNames;
  return is_cpp_ ? all : all.first(kCBuiltinCount);
}

std::span<const Grammar> CppParser::grammars() const {
  if (is_cpp_) return kCppGrammars;
  return kCGrammars;
}

ParseResult CppParser::parse_source(const SourceFile& file) const {
  ParseResult out;
  const std::string_view src = file.text;
  FileInfo info = file_info(file, cpp_module_name(file.file_path),
                            is_cpp_test_file(file_stem(file.filename), file.file_path));
  // Comes before any parsing, so a file that is skipped costs no syntax tree.
  if (skipped_as_generated(file, info, out)) return out;
  // The grammar reads the text with its declaration macros blanked; every
  // offset is the same in both, so node texts come from the file as written.
  std::optional<std::string> blanked;
  // Blanking applies to C++ alone. The walks below get `src`, not the blanked text, and use the
  // tree's byte offsets on it, which works only while both have the same length and layout.
  if (is_cpp_) blanked = blank_cpp_declaration_macros(src);
  TsTree tree = parse_tree(is_cpp_ ? Grammar::Cpp : Grammar::C, blanked ? std::string_view(*blanked) : src);
  // Without a tree the result goes back empty: the file record is appended only at the end.
  if (!tree) return out;
  TSNode root = ts_tree_root_node(tree.get());
  // Refers to `info` and `out`, which the walks fill in. For that reason `info` may be moved into
  // the result only after they are done.
  Walk w{is_cpp_, src, file.file_path, info, out};
  if (is_cpp_) {
    // Each top-level item gets a fresh stack and starts from the module name as its scope.
    for (TSNode c : node_children(root)) walk_cpp_item(c, w, info.module);
  } else {
    c_walk(root, w, info.module);
  }
  info.annotations = extract_annotations(root, src, kCommentKinds);
  out.files.push_back(std::move(info));
  return out;
}

}  // namespace ombrix::code_tree
