#include "code_tree/parsers/python.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include <absl/container/flat_hash_set.h>

#include "code_tree/parsers/shared.h"
#include "common/text.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kExtensions[] = {
    "py", "pyi",
};

constexpr Grammar kGrammarsUsed[] = {Grammar::Python};
constexpr std::string_view kBuiltinNames[] = {
    "len", "str", "int", "float", "bool", "list", "dict", "set", "tuple", "print", "isinstance",
    "issubclass", "type", "range", "enumerate", "zip", "map", "filter", "sorted", "reversed",
    "any", "all", "min", "max", "sum", "abs", "round", "hash", "id", "repr", "super", "getattr",
    "setattr", "hasattr", "delattr", "callable", "iter", "next", "open", "format", "append",
    "extend", "update", "pop", "get", "keys", "values", "items", "join", "split", "strip",
    "replace", "startswith", "endswith",
};

using Decorators = std::vector<std::string>;

bool is_null(TSNode n) { return ts_node_is_null(n); }

std::string python_definition_name(TSNode def, std::string_view src) {
  TSNode id = first_child_of_kind(def, "identifier");
  return is_null(id) ? std::string("unknown") : std::string(node_text(id, src));
}

TSNode python_body_block(TSNode def) { return first_child_of_kind(def, "block"); }

std::string python_visibility(std::string_view name) { return name.starts_with('_') ? "private" : "public"; }

// A string literal without its quotes, trimmed; a prefixed literal (r"...",
// f"...") stays as written.
std::string unquote_docstring(std::string_view t) {
  auto triple = [&](std::string_view q) { return t.size() >= 6 && t.starts_with(q) && t.ends_with(q); };
  if (triple("\"\"\"") || triple("'''")) return std::string(trim_space(t.substr(3, t.size() - 6)));
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
    return std::string(trim_space(t.substr(1, t.size() - 2)));
  }
  return std::string(t);
}

std::optional<std::string> python_docstring(TSNode def, std::string_view src) {
  TSNode body = python_body_block(def);
  if (is_null(body)) return std::nullopt;
  for (TSNode c : node_children(body)) {
    std::string_view kind = node_kind(c);
    if (kind == "comment") continue;
    if (kind != "expression_statement") return std::nullopt;
    TSNode s = first_child_of_kind(c, "string");
    if (is_null(s)) return std::nullopt;
    return unquote_docstring(node_text(s, src));
  }
  return std::nullopt;
}

// The decorator's expression: a comment on the decorator's line belongs to
// the decorator node but is no part of the decorator.
std::string decorator_text(TSNode decorator, std::string_view src) {
  for (TSNode c : node_children(decorator)) {
    if (ts_node_is_named(c) && node_kind(c) != "comment") return std::string(trim_space(node_text(c, src)));
  }
  std::string_view t = trim_space(node_text(decorator, src));
  if (t.starts_with('@')) t.remove_prefix(1);
  return std::string(t);
}

Decorators python_decorators(TSNode decorated, std::string_view src) {
  Decorators out;
  for (TSNode c : node_children(decorated)) {
    if (node_kind(c) == "decorator") out.push_back(decorator_text(c, src));
  }
  return out;
}

std::optional<std::string_view> python_decorator_flag(std::string_view text) {
  std::string_view word = text.substr(0, text.find('('));
  if (size_t dot = word.rfind('.'); dot != std::string_view::npos) word = word.substr(dot + 1);
  if (word == "property") return "is_property";
  if (word == "overload") return "is_overload";
  if (word == "classmethod") return "is_classmethod";
  if (word == "staticmethod") return "is_static";
  if (word == "abstractmethod") return "is_abstract";
  return std::nullopt;
}

TSNode decorated_inner_definition(TSNode decorated) {
  for (TSNode c : node_children(decorated)) {
    std::string_view kind = node_kind(c);
    if (kind == "class_definition" || kind == "function_definition") return c;
  }
  return TSNode{};
}

// The grammar reads an assignment to an attribute or item of `type(x)`,
// `type(x).attr = v`, as a type alias whose name is `(x).attr`. A real alias
// names an identifier, or a generic one (`type X[T] = ...`); anything else
// is that assignment, whose target starts with a call of `type`.
bool is_misread_type_call(TSNode stmt) {
  if (ts_node_named_child_count(stmt) == 0) return false;
  TSNode left = ts_node_named_child(stmt, 0);
  if (node_kind(left) != "type" || ts_node_named_child_count(left) == 0) return false;
  std::string_view named = node_kind(ts_node_named_child(left, 0));
  return named != "identifier" && named != "generic_type";
}

// Inside brackets the grammar reads a splat of a call, `[*f()]` or
// `[*a.f()]`, as a call of the splat: `*f` called, or an attribute of `*a`.
// The callee is read as if the star were not there, as it is where the
// grammar reads the same splat right (`g(*f())`).
TSNode without_splat(TSNode n) {
  if (node_kind(n) == "list_splat" && ts_node_named_child_count(n) == 1) return ts_node_named_child(n, 0);
  return n;
}

// The callee of a call: `f`, `obj.f`, `self.f`, `a.b.f`. The receiver `self` (or
// `cls`) stays on the call, so a method's `self.close()` and the bare
// `close()` of an imported function are told apart when calls are linked.
std::optional<std::string> python_callee(TSNode call, std::string_view src) {
  if (ts_node_child_count(call) == 0) return std::nullopt;
  TSNode fn = without_splat(ts_node_child(call, 0));
  std::string_view kind = node_kind(fn);
  if (kind == "identifier") return std::string(node_text(fn, src));
  if (kind != "attribute") return std::nullopt;
  // A chain of names, `os.path.join` or `self.stream.close`, is kept whole:
  // its first name may be an import, and its receiver is not the bare
  // `close()` of a module function.
  {
    std::vector<std::string_view> chain;
    TSNode cur = fn;
    while (node_kind(cur) == "attribute") {
      TSNode attr = field_child(cur, "attribute");
      TSNode object = field_child(cur, "object");
      if (is_null(attr) || is_null(object)) break;
      chain.push_back(node_text(attr, src));
      cur = without_splat(object);
    }
    if (chain.size() >= 2 && node_kind(cur) == "identifier") {
      std::string out(node_text(cur, src));
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        out += '.';
        out += *it;
      }
      return out;
    }
  }
  std::vector<std::string_view> ids;
  for (TSNode c : node_children(fn)) {
    c = without_splat(c);
    if (node_kind(c) == "identifier") ids.push_back(node_text(c, src));
  }
  if (ids.empty()) return std::nullopt;
  if (ids.size() == 1) {
    // A method called on an expression (`super().close()`, `make().run()`,
    // `items[0].close()`) is no bare call of a function named `close`: the
    // receiver stays, as `super()` or as `()` for any other expression.
    TSNode object = without_splat(field_child(fn, "object"));
    if (is_null(object) || node_kind(object) == "identifier") return std::string(ids[0]);
    TSNode called = node_kind(object) == "call" ? field_child(object, "function") : TSNode{};
    const bool is_super = !is_null(called) && node_kind(called) == "identifier" && node_text(called, src) == "super";
    return std::string(is_super ? "super()." : "().") + std::string(ids[0]);
  }
  std::string_view a = ids[ids.size() - 2], b = ids.back();
  std::string out(a);
  out += '.';
  out += b;
  return out;
}

// The call a node of a body's walk makes, if any.
void python_call_at(TSNode n, std::string_view kind, std::string_view src, std::vector<NameLine>& calls) {
  if (kind == "call") {
    if (std::optional<std::string> callee = python_callee(n, src)) calls.emplace_back(std::move(*callee), start_line(n));
  } else if (kind == "type_alias_statement" && is_misread_type_call(n)) {
    calls.emplace_back("type", start_line(n));
  }
}

bool is_receiver_name(std::string_view name) { return name == "self" || name == "cls"; }

// The names a pattern binds (`a`, `a, b`, `(a, [b, *c])`); attributes and
// subscripts bind none.
void python_bound_names(TSNode n, std::string_view src, std::vector<std::pair<std::string, std::string>>& out) {
  std::string_view kind = node_kind(n);
  if (kind == "identifier") {
    out.emplace_back(std::string(node_text(n, src)), std::string());
  } else if (kind == "pattern_list" || kind == "tuple_pattern" || kind == "list_pattern" ||
             kind == "expression_list" || kind == "tuple" || kind == "list" || kind == "list_splat_pattern" ||
             kind == "parenthesized_expression") {
    for (TSNode c : node_children(n)) {
      if (ts_node_is_named(c)) python_bound_names(c, src, out);
    }
  }
}

// The written type of a value that is a call of a name (`Foo(...)`,
// `io.BytesIO(...)`): the callee and "()", which the call matcher reads as
// "what that callee returns". Empty for any other value.
std::string python_call_value_type(TSNode value, std::string_view src) {
  // `await f()` is what the coroutine returns: the call's value as written.
  if (!is_null(value) && node_kind(value) == "await" && ts_node_named_child_count(value) == 1) {
    value = ts_node_named_child(value, 0);
  }
  if (is_null(value) || node_kind(value) != "call") return {};
  TSNode fn = field_child(value, "function");
  if (is_null(fn)) return {};
  for (TSNode cur = fn; node_kind(cur) != "identifier"; cur = field_child(cur, "object")) {
    if (node_kind(cur) != "attribute" || is_null(field_child(cur, "object"))) return {};
  }
  return std::string(node_text(fn, src)) + "()";
}

// The locals a node of a body's walk binds, with their written type where
// the binding gives one: an annotation (`x: Foo = ...`), the call that
// makes the value (`x = Foo()`, `with open(p) as f`), else empty. A nested
// function, a loop variable and any other assigned name is a local too, so
// a bare call of it is no call of a module function of that name.
void python_local_at(TSNode n, std::string_view kind, std::string_view src,
                     std::vector<std::pair<std::string, std::string>>& out) {
  if (kind == "assignment" || kind == "augmented_assignment") {
    TSNode left = field_child(n, "left");
    if (is_null(left)) return;
    if (node_kind(left) == "identifier") {
      TSNode type = field_child(n, "type");
      std::string written = is_null(type) ? python_call_value_type(field_child(n, "right"), src)
                                          : std::string(node_text(type, src));
      out.emplace_back(std::string(node_text(left, src)), std::move(written));
    } else {
      python_bound_names(left, src, out);
    }
  } else if (kind == "for_statement" || kind == "for_in_clause") {
    if (TSNode left = field_child(n, "left"); !is_null(left)) python_bound_names(left, src, out);
  } else if (kind == "as_pattern") {
    TSNode alias = field_child(n, "alias");
    if (is_null(alias)) return;
    std::vector<std::pair<std::string, std::string>> names;
    for (TSNode c : node_children(alias)) python_bound_names(c, src, names);
    if (node_kind(alias) == "identifier") python_bound_names(alias, src, names);
    std::string written = ts_node_named_child_count(n) ? python_call_value_type(ts_node_named_child(n, 0), src) : "";
    if (names.size() == 1 && node_kind(ts_node_parent(n)) == "with_item") names[0].second = written;
    out.insert(out.end(), names.begin(), names.end());
  } else if (kind == "named_expression") {
    if (TSNode name = field_child(n, "name"); !is_null(name)) python_bound_names(name, src, out);
  } else if (kind == "function_definition" || kind == "class_definition") {
    if (TSNode name = field_child(n, "name"); !is_null(name)) out.emplace_back(std::string(node_text(name, src)), "");
  }
}

std::string without_stars(std::string_view t) {
  while (t.starts_with('*')) t.remove_prefix(1);
  return std::string(t);
}

void add_parameter(std::vector<Parameter>& out, std::string name, std::optional<std::string> type,
                   std::optional<std::string> default_value, ParameterKind kind) {
  if (name.empty() || is_receiver_name(name)) return;
  out.push_back(Parameter{std::move(name), std::move(type), std::move(default_value), kind});
}

std::vector<Parameter> python_parameters(TSNode def, std::string_view src) {
  std::vector<Parameter> out;
  TSNode params = first_child_of_kind(def, "parameters");
  if (is_null(params)) return out;
  std::vector<TSNode> parts;
  for (TSNode p : node_children(params)) {
    std::string_view kind = node_kind(p);
    if (kind == "identifier") {
      add_parameter(out, std::string(node_text(p, src)), std::nullopt, std::nullopt, ParameterKind::Positional);
    } else if (kind == "typed_parameter") {
      std::optional<std::string> name, type;
      ParameterKind pk = ParameterKind::Positional;
      node_children(p, parts);
      for (TSNode c : parts) {
        std::string_view ck = node_kind(c);
        if (ck == "identifier" && !name) {
          name = std::string(node_text(c, src));
        } else if (ck == "type") {
          type = std::string(node_text(c, src));
        } else if (!name && (ck == "list_splat_pattern" || ck == "dictionary_splat_pattern")) {
          // `*args: int` and `**kw: str`: the grammar wraps the splat.
          name = without_stars(node_text(c, src));
          pk = ck == "list_splat_pattern" ? ParameterKind::Variadic : ParameterKind::KwVariadic;
        }
      }
      if (name) add_parameter(out, std::move(*name), std::move(type), std::nullopt, pk);
    } else if (kind == "default_parameter" || kind == "typed_default_parameter") {
      std::optional<std::string> name, type, value;
      bool after_eq = false;
      node_children(p, parts);
      for (TSNode c : parts) {
        if (!after_eq) {
          if (!ts_node_is_named(c) && node_text(c, src) == "=") {
            after_eq = true;
          } else if (node_kind(c) == "identifier" && !name) {
            name = std::string(node_text(c, src));
          } else if (node_kind(c) == "type") {
            type = std::string(node_text(c, src));
          }
        } else if (ts_node_is_named(c)) {
          value = std::string(node_text(c, src));
          break;
        }
      }
      if (name) add_parameter(out, std::move(*name), std::move(type), std::move(value), ParameterKind::Positional);
    } else if (kind == "list_splat_pattern" || kind == "dictionary_splat_pattern") {
      add_parameter(out, without_stars(node_text(p, src)), std::nullopt, std::nullopt,
                    kind == "list_splat_pattern" ? ParameterKind::Variadic : ParameterKind::KwVariadic);
    }
  }
  return out;
}

std::string python_signature(const std::vector<TSNode>& children, std::string_view src) {
  std::string sig;
  for (TSNode c : children) {
    std::string_view kind = node_kind(c);
    if (kind == "block") break;
    if (kind == "comment") continue;
    if (!sig.empty()) sig += ' ';
    sig += node_text(c, src);
  }
  while (!sig.empty() && (sig.back() == ':' || sig.back() == ' ')) sig.pop_back();
  return sig;
}

FunctionInfo extract_python_function(TSNode node, std::string_view src, std::string_view scope,
                                     std::string_view file_path, bool is_method,
                                     std::optional<std::string_view> class_name) {
  FunctionInfo f;
  f.name = python_definition_name(node, src);
  std::string prefix(scope);
  if (class_name) {
    prefix += '.';
    prefix += *class_name;
  }
  f.qualified_name = prefix + "." + f.name;
  TSNode body = python_body_block(node);
  f.parameters = python_parameters(node, src);
  uint32_t count = 0;
  for (const Parameter& p : f.parameters) count += p.kind != ParameterKind::Receiver;
  f.param_count = count;
  if (!is_null(body)) {
    // The metrics leave out nested functions and lambdas; the calls do not:
    // a nested function or a lambda is no entity of its own, so a call in a
    // callback or a closure is a call of the function it is written in (a
    // decorated class is an entity, and keeps its calls).
    Complexity c = complexity_walk(body, complexity_kinds(ComplexityLanguage::Python), [](TSNode, std::string_view) {});
    f.branch_count = c.branch_count;
    f.max_nesting = c.max_nesting;
    walk_preorder(body, [&](TSNode n, uint32_t) {
      const std::string_view kind = node_kind(n);
      if (kind == "decorated_definition" && !is_null(field_child(n, "definition")) &&
          node_kind(field_child(n, "definition")) == "class_definition") {
        return false;
      }
      python_call_at(n, kind, src, f.calls);
      python_local_at(n, kind, src, f.local_types);
      f.local_lines.resize(f.local_types.size(), start_line(n));
      return true;
    });
    // A name the function declares global or nonlocal is no local of it.
    std::vector<std::string> outer;
    walk_preorder(body, [&](TSNode n, uint32_t) {
      const std::string_view kind = node_kind(n);
      if (kind == "global_statement" || kind == "nonlocal_statement") {
        for (TSNode c : node_children(n)) {
          if (node_kind(c) == "identifier") outer.emplace_back(node_text(c, src));
        }
      }
      return kind != "function_definition" && kind != "class_definition";
    });
    size_t kept = 0;
    for (size_t i = 0; i < f.local_types.size(); ++i) {
      if (std::find(outer.begin(), outer.end(), f.local_types[i].first) != outer.end()) continue;
      if (kept != i) {
        f.local_types[kept] = std::move(f.local_types[i]);
        f.local_lines[kept] = f.local_lines[i];
      }
      ++kept;
    }
    f.local_types.resize(kept);
    f.local_lines.resize(kept);
  }
  f.is_recursive = false;
  for (const NameLine& call : f.calls) {
    if (call.first == f.name) {
      f.is_recursive = true;
      break;
    }
  }
  f.docstring = python_docstring(node, src);
  f.procedures = extract_procedure_names(f.docstring);
  std::vector<TSNode> children = node_children(node);
  for (TSNode c : children) {
    if (ts_node_is_named(c)) continue;
    std::string_view t = node_text(c, src);
    if (t == "def") break;
    if (t == "async") {
      f.is_async = true;
      break;
    }
  }
  f.signature = python_signature(children, src);
  for (size_t i = 0; i + 1 < children.size(); ++i) {
    if (ts_node_is_named(children[i]) || node_text(children[i], src) != "->") continue;
    std::string_view next = node_kind(children[i + 1]);
    if (next != "block" && next != ":") f.return_type = std::string(node_text(children[i + 1], src));
    break;
  }
  f.type_parameters = child_text_of_kind(node, src, "type_parameter");
  f.visibility = python_visibility(f.name);
  f.file_path = std::string(file_path);
  f.line_number = start_line(node);
  f.end_line = end_line(node);
  f.is_method = is_method;
  return f;
}

void set_decorators(FunctionInfo& f, Decorators decorators) {
  for (const std::string& d : decorators) {
    if (std::optional<std::string_view> flag = python_decorator_flag(d)) f.metadata[std::string(*flag)] = true;
  }
  f.decorators = std::move(decorators);
}

// The first named child after the "=" token, and its text cut for a preview.
TSNode value_after_equals(const std::vector<TSNode>& children, std::string_view src) {
  bool after = false;
  for (TSNode c : children) {
    if (after && ts_node_is_named(c)) return c;
    if (!after && !ts_node_is_named(c) && node_text(c, src) == "=") after = true;
  }
  return TSNode{};
}

std::optional<std::string> preview_of(TSNode value, std::string_view src) {
  if (is_null(value)) return std::nullopt;
  return take_chars(node_text(value, src), kPreviewChars);
}

std::optional<std::string> last_type_text(const std::vector<TSNode>& children, std::string_view src) {
  std::optional<std::string> type;
  for (TSNode c : children) {
    if (node_kind(c) == "type") type = std::string(node_text(c, src));
  }
  return type;
}

FieldInfo python_attribute(std::string name, std::string_view owner, std::string_view file_path) {
  FieldInfo a;
  a.qualified_name = std::string(owner) + "." + name;
  a.visibility = python_visibility(name);
  a.name = std::move(name);
  a.owner = std::string(owner);
  a.file_path = std::string(file_path);
  return a;
}

void collect_instance_attributes(TSNode node, std::string_view src, std::string_view owner,
                                 std::string_view file_path, ParseResult& out,
                                 absl::flat_hash_set<std::string>& known, const std::vector<Parameter>& params) {
  std::vector<TSNode> children;
  walk_preorder(node, [&](TSNode n, uint32_t) {
    if (node_kind(n) != "assignment" || ts_node_child_count(n) == 0) return true;
    TSNode left = ts_node_child(n, 0);
    if (node_kind(left) != "attribute") return true;
    std::string_view t = node_text(left, src);
    if (t.size() < 5 || !t.starts_with("self.")) return true;
    std::string_view name = t.substr(5);
    if (name.find('.') != std::string_view::npos || known.contains(std::string(name))) return true;
    known.emplace(std::string(name));
    FieldInfo a = python_attribute(std::string(name), owner, file_path);
    node_children(n, children);
    a.default_value = preview_of(value_after_equals(children, src), src);
    a.line_number = start_line(n);
    // `self.x: T = v`, `self.x = param` of an annotated parameter, `self.x = C()`.
    TSNode type = field_child(n, "type"), right = field_child(n, "right");
    if (!is_null(type)) {
      a.value_type = std::string(node_text(type, src));
    } else if (!is_null(right) && node_kind(right) == "identifier") {
      for (const Parameter& p : params) {
        if (p.name == node_text(right, src) && p.type_annotation) a.value_type = *p.type_annotation;
      }
    } else {
      a.value_type = python_call_value_type(right, src);
    }
    out.fields.push_back(std::move(a));
    return true;
  });
}

void extract_class_attributes(TSNode cls, std::string_view src, std::string_view owner, std::string_view file_path,
                              ParseResult& out) {
  TSNode body = python_body_block(cls);
  if (is_null(body)) return;
  std::vector<TSNode> stmts = node_children(body), parts;
  for (TSNode stmt : stmts) {
    if (node_kind(stmt) != "expression_statement") continue;
    for (TSNode assign : node_children(stmt)) {
      if (node_kind(assign) != "assignment") continue;
      node_children(assign, parts);
      // Only a plain name on the left is the class's own attribute
      // (`a.b = c` sets an attribute of a, not c).
      if (parts.empty() || node_kind(parts[0]) != "identifier") continue;
      std::string name(node_text(parts[0], src));
      if (matches_constant_re(name)) continue;
      FieldInfo a = python_attribute(std::move(name), owner, file_path);
      a.type_annotation = last_type_text(parts, src);
      a.default_value = preview_of(value_after_equals(parts, src), src);
      a.value_type = a.type_annotation ? *a.type_annotation : python_call_value_type(field_child(assign, "right"), src);
      a.line_number = start_line(stmt);
      out.fields.push_back(std::move(a));
    }
  }
  absl::flat_hash_set<std::string> known;
  for (const FieldInfo& f : out.fields) {
    if (f.owner == owner) known.insert(f.name);
  }
  for (TSNode stmt : stmts) {
    TSNode def = stmt;
    if (node_kind(stmt) == "decorated_definition") def = decorated_inner_definition(stmt);
    if (is_null(def) || node_kind(def) != "function_definition") continue;
    if (python_definition_name(def, src) != "__init__") continue;
    TSNode init_body = python_body_block(def);
    if (!is_null(init_body)) {
      collect_instance_attributes(init_body, src, owner, file_path, out, known, python_parameters(def, src));
    }
    break;
  }
}

std::vector<std::string> python_bases(TSNode cls, std::string_view src) {
  std::vector<std::string> bases;
  for (TSNode list : node_children(cls)) {
    if (node_kind(list) != "argument_list") continue;
    for (TSNode c : node_children(list)) {
      std::string_view kind = node_kind(c);
      if (kind == "identifier" || kind == "attribute") {
        bases.emplace_back(node_text(c, src));
      } else if (kind == "subscript") {
        for (TSNode v : node_children(c)) {
          std::string_view vk = node_kind(v);
          if (vk == "attribute" || vk == "identifier") {
            bases.emplace_back(node_text(v, src));
            break;
          }
        }
      }
    }
  }
  return bases;
}

// An enum's base: one of the enum module's classes, written bare (imported
// from it) or through the module (`enum.Enum`).
bool is_enum_base(std::string_view b) {
  if (b.starts_with("enum.")) b.remove_prefix(5);
  return b == "Enum" || b == "IntEnum" || b == "StrEnum" || b == "Flag" || b == "IntFlag" || b == "auto";
}

using Bindings = std::vector<std::pair<std::string, std::string>>;

// A base written through a name an earlier import binds (`import enum as e`,
// `e.Enum`; `from enum import Enum as Base`) is an enum base when that name
// stands for one; the file's last binding of the name so far decides.
bool is_bound_enum_base(std::string_view base, const Bindings& bindings) {
  std::string_view head = base.substr(0, base.find('.'));
  for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
    if (it->first != head) continue;
    std::string target = it->second + std::string(base.substr(head.size()));
    return target.starts_with("enum.") && is_enum_base(target);
  }
  return false;
}

void extract_python_class(TSNode node, std::string_view src, std::string_view scope, std::string_view file_path,
                          ParseResult& out, const Decorators& decorators, const Bindings& bindings) {
  const std::string name = python_definition_name(node, src);
  const std::string qualified = std::string(scope) + "." + name;
  std::vector<std::string> bases = python_bases(node, src);
  std::optional<std::string> docstring = python_docstring(node, src);
  TSNode body = python_body_block(node);
  bool is_enum = false, is_protocol = false;
  for (const std::string& b : bases) {
    is_enum = is_enum || is_enum_base(b) || is_bound_enum_base(b, bindings);
    is_protocol = is_protocol || b == "Protocol";
  }
  if (is_enum) {
    EnumInfo e;
    e.name = name;
    e.qualified_name = qualified;
    e.visibility = python_visibility(name);
    e.file_path = std::string(file_path);
    e.docstring = std::move(docstring);
    e.line_number = start_line(node);
    e.end_line = end_line(node);
    if (!is_null(body)) {
      for (TSNode stmt : node_children(body)) {
        if (node_kind(stmt) != "expression_statement") continue;
        for (TSNode assign : node_children(stmt)) {
          if (node_kind(assign) != "assignment") continue;
          TSNode id = first_child_of_kind(assign, "identifier");
          if (!is_null(id)) e.variants.emplace_back(node_text(id, src));
        }
      }
    }
    out.enums.push_back(std::move(e));
  } else if (is_protocol) {
    TraitInfo t;
    t.name = name;
    t.qualified_name = qualified;
    t.kind = "protocol";
    t.visibility = python_visibility(name);
    t.file_path = std::string(file_path);
    t.docstring = std::move(docstring);
    t.type_parameters = child_text_of_kind(node, src, "type_parameter");
    t.line_number = start_line(node);
    t.end_line = end_line(node);
    out.traits.push_back(std::move(t));
  } else {
    TypeInfo c;
    c.name = name;
    c.qualified_name = qualified;
    c.kind = "class";
    c.visibility = python_visibility(name);
    c.file_path = std::string(file_path);
    c.bases = bases;
    c.docstring = std::move(docstring);
    c.type_parameters = child_text_of_kind(node, src, "type_parameter");
    c.line_number = start_line(node);
    c.end_line = end_line(node);
    c.metadata["decorators"] = decorators;
    out.types.push_back(std::move(c));
  }
  // An enum's members are its variants and its bases are the enum
  // machinery: it gets no base relations and no attributes, but its methods
  // are methods like a class's.
  for (const std::string& b : bases) {
    if (is_enum || b == "Protocol") continue;
    ImplInfo rel;
    rel.type_name = name;
    // The class itself, not whichever class of its simple name the build
    // meets last: two test modules may each declare a `Transport`.
    rel.local_name = qualified;
    rel.kind = "extends";
    rel.target = b;
    out.impls.push_back(std::move(rel));
  }
  ImplInfo inherent;
  inherent.type_name = qualified;
  inherent.kind = "inherent";
  if (!is_null(body)) {
    auto add_method = [&](TSNode def, Decorators decos) {
      FunctionInfo f = extract_python_function(def, src, scope, file_path, true, name);
      set_decorators(f, std::move(decos));
      inherent.methods.push_back(f.clone());
      out.functions.push_back(std::move(f));
    };
    for (TSNode stmt : node_children(body)) {
      std::string_view kind = node_kind(stmt);
      if (kind == "function_definition") {
        add_method(stmt, {});
      } else if (kind == "class_definition") {
        extract_python_class(stmt, src, qualified, file_path, out, {}, bindings);
      } else if (kind == "decorated_definition") {
        TSNode inner = decorated_inner_definition(stmt);
        if (is_null(inner)) continue;
        if (node_kind(inner) == "function_definition") {
          add_method(inner, python_decorators(stmt, src));
        } else {
          extract_python_class(inner, src, qualified, file_path, out, python_decorators(stmt, src), bindings);
        }
      }
    }
  }
  if (!inherent.methods.empty()) out.impls.push_back(std::move(inherent));
  if (!is_enum) extract_class_attributes(node, src, qualified, file_path, out);
}

// The dotted module name: the path below the root without ".py"/".pyi" and
// "__init__", after the root directory's own name.
std::string python_module_name(std::string_view file_path, std::string_view root) {
  std::vector<std::string_view> parts = plain_components(file_path);
  std::string last;
  if (!parts.empty()) {
    std::string_view l = parts.back();
    if (l.ends_with(".pyi")) {
      l.remove_suffix(4);
    } else if (l.ends_with(".py")) {
      l.remove_suffix(3);
    }
    parts.pop_back();
    if (l != "__init__") last = std::string(l);
  }
  std::string joined;
  for (std::string_view p : parts) {
    if (p == "/" || p == "..") continue;
    if (!joined.empty()) joined += '.';
    joined += p;
  }
  if (!last.empty()) {
    if (!joined.empty()) joined += '.';
    joined += last;
  }
  std::string_view root_name = last_plain_component(root);
  if (root_name.empty()) return joined;
  if (joined.empty()) return std::string(root_name);
  return std::string(root_name) + "." + joined;
}

// Under a source root (a declared one, or the folder a whole-tree build was
// given) the module name is the one Python imports: the path below the
// root, prefixed by the root's own name only when the root is itself a
// package (src/pkg, a build of one package directory), never by a folder
// above it (src, the checkout).
std::string python_module_name_under(std::string_view module_path, std::string_view module_root) {
  auto is_file = [root = std::string(module_root)](const char* name) {
    struct stat st {};
    return ::stat((root + '/' + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  const bool is_package = is_file("__init__.py") || is_file("__init__.pyi");
  return python_module_name(module_path, is_package ? module_root : std::string_view());
}

bool is_python_test_file(std::string_view filename, std::string_view stem, std::string_view file_path) {
  return (filename.size() >= 5 && filename.starts_with("test_")) || (stem.size() >= 5 && stem.ends_with("_test")) ||
         file_path.find("/tests/") != std::string_view::npos || file_path.starts_with("tests/");
}

bool entry_is(const std::string& path, unsigned char d_type, bool want_dir) {
  if (d_type == DT_UNKNOWN) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return want_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  }
  return d_type == (want_dir ? DT_DIR : DT_REG);
}

// The package's modules: sibling .py/.pyi files and sub-packages.
std::vector<std::string> package_submodules(std::string_view init_path) {
  std::vector<std::string> out;
  size_t slash = init_path.rfind('/');
  std::string dir = slash == std::string_view::npos ? std::string(".") : std::string(init_path.substr(0, slash + 1));
  if (dir.empty()) dir = "/";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  const std::string base = dir.ends_with('/') ? dir : dir + "/";
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !is_valid_utf8(name)) continue;
    std::string path = base + std::string(name);
    if (entry_is(path, e->d_type, false)) {
      size_t dot = name.rfind('.');
      if (dot == std::string_view::npos || dot == 0) continue;
      std::string_view ext = name.substr(dot + 1), stem = name.substr(0, dot);
      if ((ext == "py" || ext == "pyi") && stem != "__init__") out.emplace_back(stem);
    } else if (entry_is(path, e->d_type, true)) {
      struct stat st {};
      if (::stat((path + "/__init__.py").c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.emplace_back(name);
    }
  }
  ::closedir(d);
  return out;
}

// A name's module-level assignment: `__all__` exports, or a constant.
void module_assignment(TSNode assign, std::string_view src, FileInfo& info, ParseResult& out) {
  std::vector<TSNode> parts = node_children(assign);
  if (parts.empty() || node_kind(parts[0]) != "identifier") return;
  std::string_view name = node_text(parts[0], src);
  TSNode value = value_after_equals(parts, src);
  if (name == "__all__") {
    if (!is_null(value) && node_kind(value) == "list") {
      for (TSNode item : node_children(value)) {
        if (node_kind(item) != "string") continue;
        std::string_view t = node_text(item, src);
        while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
        info.other_names.emplace_back(t);
      }
    }
    return;
  }
  if (!matches_constant_re(name) && name != "urlpatterns") return;
  ConstantInfo c;
  c.name = std::string(name);
  c.qualified_name = info.module + "." + c.name;
  c.kind = "constant";
  c.visibility = python_visibility(name);
  c.file_path = info.path;
  c.type_annotation = last_type_text(parts, src);
  c.value_preview = preview_of(value, src);
  // Routes are read from the whole list, not from its preview.
  if (name == "urlpatterns" && !is_null(value)) c.full_value = std::string(node_text(value, src));
  c.line_number = start_line(assign);
  out.constants.push_back(std::move(c));
}

void type_alias(TSNode stmt, std::string_view src, const FileInfo& info, ParseResult& out) {
  if (is_misread_type_call(stmt)) return;
  std::vector<TSNode> parts = node_children(stmt);
  // The alias's name sits in its left `type` node (`type X[T] = ...`).
  TSNode id{};
  for (TSNode c : parts) {
    if (node_kind(c) == "identifier") {
      id = c;
      break;
    }
    if (ts_node_is_named(c) && node_kind(c) == "type") {
      walk_preorder(c, [&](TSNode n, uint32_t) {
        if (!is_null(id)) return false;
        if (node_kind(n) == "identifier") id = n;
        return is_null(id);
      });
      break;
    }
  }
  if (is_null(id)) return;
  ConstantInfo c;
  c.name = std::string(node_text(id, src));
  c.qualified_name = info.module + "." + c.name;
  c.kind = "type_alias";
  c.visibility = python_visibility(c.name);
  c.file_path = info.path;
  c.value_preview = preview_of(value_after_equals(parts, src), src);
  c.line_number = start_line(stmt);
  out.constants.push_back(std::move(c));
}

// The module's statements in order. Where the grammar fails to read a
// construct it can wrap much of the file, up to all of it, in an error node
// that still holds the statements it read; a statement there that starts
// in column 0 is one of the module's own (Python's indentation says so),
// while an indented one belongs to a block the error broke and is left out.
std::vector<TSNode> module_statements(TSNode root) {
  std::vector<TSNode> out;
  std::vector<std::pair<TSNode, bool>> stack;  // (node, inside an error)
  std::vector<TSNode> children = node_children(root);
  for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, false);
  while (!stack.empty()) {
    auto [n, in_error] = stack.back();
    stack.pop_back();
    if (node_kind(n) == "ERROR") {
      children = node_children(n);
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, true);
    } else if (!in_error || ts_node_start_point(n).column == 0) {
      out.push_back(n);
    }
  }
  return out;
}

bool has_error_child(TSNode root) {
  for (TSNode c : node_children(root))
    if (node_kind(c) == "ERROR") return true;
  return false;
}

// Where a definition starts: its byte and point.
struct PartStart {
  uint32_t byte;
  TSPoint point;
};

bool starts_definition_text(std::string_view t) {
  for (std::string_view word : {"def", "class", "async"}) {
    if (t.starts_with(word) && t.size() > word.size() && (t[word.size()] == ' ' || t[word.size()] == '\t')) return true;
  }
  return t.starts_with('@');
}

// The definition an error node starts with, when its first token is a def,
// a class or a decorator at the start of a line (the node itself can begin
// with the end of the line before).
std::optional<PartStart> definition_in_error(TSNode n, std::string_view src) {
  uint32_t byte = ts_node_start_byte(n);
  TSPoint point = ts_node_start_point(n);
  const uint32_t end = ts_node_end_byte(n);
  while (byte < end && (src[byte] == ' ' || src[byte] == '\t' || src[byte] == '\r' || src[byte] == '\n' ||
                        src[byte] == '\f')) {
    if (src[byte] == '\n') {
      ++point.row;
      point.column = 0;
    } else {
      ++point.column;
    }
    ++byte;
  }
  if (point.column != 0 || !starts_definition_text(src.substr(byte, end - byte))) return std::nullopt;
  return PartStart{byte, point};
}

// Where the grammar fails at the top level, its error recovery can swallow
// every statement after the failure. The text is then read again in parts,
// each from one definition's first column-0 line to the next one's (a
// definition cannot start a continuation line, so such a part reads on its
// own as the module would), and an error costs only the records of the
// part that holds it. The trees are kept in `trees`; the statements come
// back in source order.
std::vector<TSNode> statements_read_in_parts(TSNode root, std::string_view src, std::vector<TsTree>& trees,
                                             TsTree (*parse)(std::string_view, const TSRange*)) {
  std::vector<PartStart> starts;
  std::vector<TSNode> stack;
  std::vector<TSNode> children = node_children(root);
  stack.assign(children.rbegin(), children.rend());
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    std::string_view kind = node_kind(n);
    if (kind == "ERROR") {
      if (std::optional<PartStart> start = definition_in_error(n, src)) starts.push_back(*start);
      children = node_children(n);
      stack.insert(stack.end(), children.rbegin(), children.rend());
    } else if (ts_node_start_point(n).column == 0 &&
               (kind == "function_definition" || kind == "class_definition" || kind == "decorated_definition")) {
      starts.push_back(PartStart{ts_node_start_byte(n), ts_node_start_point(n)});
    }
  }
  TSPoint end{0, 0};
  for (char c : src) {
    if (c == '\n') {
      ++end.row;
      end.column = 0;
    } else {
      ++end.column;
    }
  }
  starts.push_back(PartStart{static_cast<uint32_t>(src.size()), end});
  std::vector<TSNode> out;
  TSRange range{TSPoint{0, 0}, TSPoint{0, 0}, 0, 0};
  for (const PartStart& next : starts) {
    if (next.byte <= range.start_byte) continue;
    range.end_point = next.point;
    range.end_byte = next.byte;
    if (TsTree tree = parse(src, &range)) {
      for (TSNode n : module_statements(ts_tree_root_node(tree.get()))) out.push_back(n);
      trees.push_back(std::move(tree));
    }
    range.start_point = next.point;
    range.start_byte = next.byte;
  }
  return out;
}

// The package a relative import starts from: the module itself for a
// package's __init__, else the module's parent; each further dot one level up.
// None when the dots climb above the top.
std::optional<std::string> relative_base(std::string_view module, bool is_package_init, size_t dots) {
  std::string base(module);
  size_t ups = dots - 1 + (is_package_init ? 0 : 1);
  for (size_t i = 0; i < ups; ++i) {
    size_t dot = base.rfind('.');
    if (dot == std::string::npos) {
      if (base.empty()) return std::nullopt;
      base.clear();
    } else {
      base.resize(dot);
    }
  }
  return base;
}

// Records an import statement: an absolute module goes to `imports` (a
// relative one does not), and every local name it binds goes to
// `import_bindings` with the absolute dotted name it stands for, relative
// from-imports resolved against the file's own package. A star import binds
// "*" to its module: the names that module exports are the file's too.
void import_target(TSNode stmt, std::string_view src, FileInfo& info, bool is_package_init) {
  auto bind = [&](std::string local, std::string target) {
    if (!local.empty() && !target.empty()) info.import_bindings.emplace_back(std::move(local), std::move(target));
  };
  if (node_kind(stmt) == "import_statement") {
    for (TSNode c : node_children(stmt)) {
      std::string_view kind = node_kind(c);
      if (kind == "dotted_name") {
        std::string name(node_text(c, src));
        info.imports.push_back(name);
        // `import a.b.c` binds `a`, the top package.
        bind(name.substr(0, name.find('.')), name.substr(0, name.find('.')));
      } else if (kind == "aliased_import") {
        TSNode name = field_child(c, "name");
        TSNode alias = field_child(c, "alias");
        if (is_null(name)) continue;
        info.imports.emplace_back(node_text(name, src));
        if (!is_null(alias)) bind(std::string(node_text(alias, src)), std::string(node_text(name, src)));
      }
    }
    return;
  }
  TSNode module = field_child(stmt, "module_name");
  if (is_null(module)) return;
  std::optional<std::string> base;
  if (node_kind(module) == "relative_import") {
    size_t dots = 0;
    std::string rest;
    for (TSNode c : node_children(module)) {
      if (node_kind(c) == "import_prefix") {
        for (char ch : node_text(c, src)) dots += ch == '.';
      } else if (node_kind(c) == "dotted_name") {
        rest = node_text(c, src);
      }
    }
    base = relative_base(info.module, is_package_init, dots);
    if (base && !rest.empty()) base = base->empty() ? rest : *base + "." + rest;
    if (base && base->empty()) base.reset();
  } else {
    base = std::string(node_text(module, src));
    info.imports.push_back(*base);
  }
  if (!base) return;
  const bool absolute = node_kind(module) != "relative_import";
  for (TSNode c : node_children(stmt)) {
    if (ts_node_eq(c, module)) continue;
    std::string_view kind = node_kind(c);
    if (kind == "dotted_name") {
      std::string name(node_text(c, src));
      if (absolute) info.from_imported.push_back(*base + "." + name);
      bind(name, *base + "." + name);
    } else if (kind == "aliased_import") {
      TSNode name = field_child(c, "name");
      TSNode alias = field_child(c, "alias");
      if (is_null(name)) continue;
      if (absolute) info.from_imported.push_back(*base + "." + std::string(node_text(name, src)));
      if (is_null(alias)) continue;
      bind(std::string(node_text(alias, src)), *base + "." + std::string(node_text(name, src)));
    } else if (kind == "wildcard_import") {
      bind("*", *base);
    }
  }
}

// Imports at module level, also those under a module-level `if` or `try`
// (`if TYPE_CHECKING:`, `try: import x except ImportError:`), never those
// inside a function or class body.
void module_level_imports(TSNode stmt, std::string_view src, FileInfo& info, bool is_package_init) {
  std::string_view kind = node_kind(stmt);
  if (kind == "import_statement" || kind == "import_from_statement") {
    import_target(stmt, src, info, is_package_init);
    return;
  }
  static constexpr std::string_view kBlocks[] = {"if_statement", "try_statement", "else_clause", "elif_clause",
                                                 "except_clause", "finally_clause", "block", "except_group_clause"};
  if (std::find(std::begin(kBlocks), std::end(kBlocks), kind) == std::end(kBlocks)) return;
  for (TSNode c : node_children(stmt)) module_level_imports(c, src, info, is_package_init);
}

}  // namespace

std::span<const std::string_view> PythonParser::extensions() const { return kExtensions; }
std::span<const std::string_view> PythonParser::builtin_names() const { return kBuiltinNames; }
std::span<const Grammar> PythonParser::grammars() const { return kGrammarsUsed; }

ParseResult PythonParser::parse_source(const SourceFile& file) const {
  ParseResult out;
  const std::string_view src = file.text;
  FileInfo info = file_info(file,
                            file.module_root.empty() ? python_module_name(file.file_path, file.root)
                                                     : python_module_name_under(file.module_path, file.module_root),
                            is_python_test_file(file.filename, file_stem(file.filename), file.file_path));
  if (skipped_as_generated(file, info, out)) return out;
  TsTree tree = parse_tree(Grammar::Python, src);
  if (!tree) return out;
  TSNode root = ts_tree_root_node(tree.get());
  const std::string& module = info.module;
  std::vector<TsTree> part_trees;
  const std::vector<TSNode> statements =
      has_error_child(root) ? statements_read_in_parts(root, src, part_trees,
                                                       [](std::string_view text, const TSRange* range) {
                                                         return parse_tree(Grammar::Python, text, range);
                                                       })
                            : module_statements(root);
  for (TSNode child : statements) {
    std::string_view kind = node_kind(child);
    if (kind == "function_definition") {
      out.functions.push_back(extract_python_function(child, src, module, file.file_path, false, std::nullopt));
    } else if (kind == "class_definition") {
      extract_python_class(child, src, module, file.file_path, out, {}, info.import_bindings);
    } else if (kind == "decorated_definition") {
      TSNode inner = decorated_inner_definition(child);
      if (ts_node_is_null(inner)) continue;
      Decorators decorators = python_decorators(child, src);
      if (node_kind(inner) == "class_definition") {
        extract_python_class(inner, src, module, file.file_path, out, decorators, info.import_bindings);
      } else {
        FunctionInfo f = extract_python_function(inner, src, module, file.file_path, false, std::nullopt);
        set_decorators(f, std::move(decorators));
        out.functions.push_back(std::move(f));
      }
    } else if (kind == "import_statement" || kind == "import_from_statement" || kind == "if_statement" ||
               kind == "try_statement") {
      module_level_imports(child, src, info, file.filename == "__init__.py" || file.filename == "__init__.pyi");
    } else if (kind == "expression_statement") {
      for (TSNode c : node_children(child)) {
        if (node_kind(c) == "assignment") module_assignment(c, src, info, out);
      }
    } else if (kind == "type_alias_statement") {
      type_alias(child, src, info, out);
    }
  }
  if (file.filename == "__init__.py" || file.filename == "__init__.pyi") {
    info.submodules = package_submodules(file.path);
  }
  info.annotations = extract_annotations(root, src, kCommentKinds);
  out.files.push_back(std::move(info));
  return out;
}

}  // namespace ombrix::code_tree
