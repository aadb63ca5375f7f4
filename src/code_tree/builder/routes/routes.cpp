/*
 * Turns decorator text and `urlpatterns` values into route records by matching strings, without
 * parsing Python. Three passes append to one RouteSet: two read each function's decorators through
 * split_decorator, and the third cuts the path calls out of the constants and looks their views up
 * among the functions by name. They share literal_end, which lets scans step over quoted text, and
 * add_route, which forms the id. No pass consults another's results, so one decorator can yield a
 * route in two frameworks.
 */
#include "code_tree/builder/routes/routes.h"

#include "absl/container/flat_hash_map.h"

namespace ombrix::code_tree {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Only A to Z change; other bytes, UTF-8 sequences included, pass through, so the result does not
// depend on the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The end of the literal that opens at `open` (the quote's position): the
// position of its closing quote, or npos.
size_t literal_end(std::string_view s, size_t open) {
  char q = s[open];
  for (size_t i = open + 1; i < s.size(); ++i) {
    // A backslash hides the character after it, so `'it\'s'` ends at its last quote. A backslash
    // that ends the text takes `i` past the size, and the literal counts as unclosed.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == q) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The text up to the first comma at nesting depth 0 (quotes hide their
// content; all three bracket kinds nest), or all of it.
std::string_view until_top_comma(std::string_view s) {
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      size_t end = literal_end(s, i);
      // An unclosed quote hides everything after it, so no later comma can count.
      if (end == std::string_view::npos) return s;
      i = end;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      return s.substr(0, i);
    }
  }
  return s;
}

// `args` is a view into the decorator text and must not outlive that string; the two names are
// copies.
struct SplitDecorator {
  std::string method;                // lowered
  std::optional<std::string> object;  // lowered
  std::string_view args;
};

// Cuts at the first "(" and the last ")", so brackets inside the arguments stay in `args`. Only
// the last two dotted parts of the head are kept: `self.app.get("/x")` gives method "get", object
// "app" and args `"/x"`. A bare `get("/x")` has no object, and a decorator without parentheses
// gives none.
std::optional<SplitDecorator> split_decorator(std::string_view d) {
  size_t open = d.find('(');
  size_t close = d.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  std::string_view head = trim(d.substr(0, open));
  if (head.empty()) return std::nullopt;
  SplitDecorator out;
  out.args = d.substr(open + 1, close - open - 1);
  size_t dot = head.rfind('.');
  if (dot == std::string_view::npos) {
    out.method = lower_ascii(head);
  } else {
    out.method = lower_ascii(head.substr(dot + 1));
    std::string_view rest = head.substr(0, dot);
    size_t dot2 = rest.rfind('.');
    out.object = lower_ascii(dot2 == std::string_view::npos ? rest : rest.substr(dot2 + 1));
  }
  return out;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  for (std::string_view x : list) {
    if (x == s) return true;
  }
  return false;
}

// The methods of a `methods=` keyword in the arguments; none when there is
// no such keyword (then the route answers "ANY").
std::optional<std::vector<std::string>> methods_keyword(std::string_view args) {
  size_t from = 0;
  for (;;) {
    size_t at = args.find("methods=", from);
    if (at == std::string_view::npos) return std::nullopt;
    // The match must start the arguments or follow a space or comma, so `allowed_methods=` is
    // passed over and the search goes on one character later.
    if (at == 0 || args[at - 1] == ' ' || args[at - 1] == ',') {
      // 8 is the length of "methods=". Cutting at the top-level comma keeps a bracketed list
      // whole: `["GET", "post"], strict=True` becomes `["GET", "post"]`, which then gives GET and
      // POST.
      std::string_view value = trim(until_top_comma(args.substr(at + 8)));
      if (value.size() >= 2 && ((value.front() == '[' && value.back() == ']') ||
                                (value.front() == '(' && value.back() == ')'))) {
        value = value.substr(1, value.size() - 2);
      }
      std::vector<std::string> out;
      size_t start = 0;
      // `start` may equal the size after a trailing comma, as in `("GET",)`; the last piece is
      // then empty and is dropped. An empty list returns an empty vector, which differs from none:
      // the caller adds no route at all instead of an "ANY" one.
      while (start <= value.size()) {
        size_t comma = value.find(',', start);
        std::string_view piece =
            trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        while (!piece.empty() && (piece.front() == '"' || piece.front() == '\'')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == '"' || piece.back() == '\'')) piece.remove_suffix(1);
        if (!piece.empty()) out.push_back(upper_ascii(piece));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      return out;
    }
    from = at + 1;
  }
}

void add_route(RouteSet& out, const char* framework, const std::string& method, const std::string& path,
               const std::string& file_path, uint32_t line, const std::string* handler) {
  RouteInfo r;
  r.id = std::string(framework) + "::" + method + "::" + path;
  r.name = path;
  r.path = path;
  r.method = method;
  r.framework = framework;
  r.file_path = file_path;
  r.line_number = line;
  // A null `handler` leaves the route without a pair. The id is copied here, before `r` is moved
  // away on the next line.
  if (handler) out.handlers.push_back({r.id, *handler});
  out.routes.push_back(std::move(r));
}

void add_flask_route(RouteSet& out, const FunctionInfo& f, const std::string& path, const std::string& method) {
  add_route(out, "flask", method, path, f.file_path, f.line_number, &f.qualified_name);
}

void flask_pass(RouteSet& out, const std::vector<FunctionInfo>& functions) {
  for (const FunctionInfo& f : functions) {
    for (const std::string& d : f.decorators) {
      std::optional<SplitDecorator> s = split_decorator(d);
      // Objects named router or api_router are left to fastapi_pass. `app` is accepted by both
      // passes, so `@app.get("/x")` is recorded as flask::GET::/x and as fastapi::GET::/x.
      if (!s || (s->object && (*s->object == "router" || *s->object == "api_router"))) continue;
      if (!one_of(s->method, {"get", "put", "post", "head", "patch", "delete", "options", "route"})) continue;
      std::optional<std::string> path = first_string_literal(s->args);
      if (!path) continue;
      if (s->method != "route") {
        add_flask_route(out, f, *path, upper_ascii(s->method));
        continue;
      }
      std::optional<std::vector<std::string>> methods = methods_keyword(s->args);
      if (!methods) {
        add_flask_route(out, f, *path, "ANY");
        continue;
      }
      // One route for each listed method, with the same path and handler: `methods=["GET",
      // "POST"]` gives two ids.
      for (const std::string& m : *methods) add_flask_route(out, f, *path, m);
    }
  }
}

void fastapi_pass(RouteSet& out, const std::vector<FunctionInfo>& functions) {
  for (const FunctionInfo& f : functions) {
    for (const std::string& d : f.decorators) {
      std::optional<SplitDecorator> s = split_decorator(d);
      // Unlike the Flask pass, this one requires an object, so a bare `@get("/x")` is no FastAPI
      // route.
      if (!s || !s->object || !one_of(*s->object, {"app", "router", "api_router"})) continue;
      if (!one_of(s->method, {"get", "put", "post", "head", "patch", "trace", "delete", "options"})) continue;
      std::optional<std::string> path = first_string_literal(s->args);
      if (!path) continue;
      add_route(out, "fastapi", upper_ascii(s->method), *path, f.file_path, f.line_number, &f.qualified_name);
    }
  }
}

struct DjangoCall {
  std::string path;
  std::optional<std::string> view;
};

// The path( / re_path( / url( calls of a urlpatterns value.
std::vector<DjangoCall> django_calls(std::string_view text) {
  std::vector<DjangoCall> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t head_len = 0;
    for (std::string_view h : {"path(", "re_path(", "url("}) {
      if (text.substr(i).starts_with(h)) {
        head_len = h.size();
        break;
      }
    }
    if (head_len == 0) {
      ++i;
      continue;
    }
    size_t start = i + head_len;
    // The head's own "(" is already open, so the call ends where the depth returns to 0. For
    // `path("a/", f(x))` the depth goes 1, 2, 1, 0.
    int depth = 1;
    size_t j = start;
    for (; j < text.size(); ++j) {
      char c = text[j];
      if (c == '"' || c == '\'') {
        size_t end = literal_end(text, j);
        if (end == std::string_view::npos) {
          // An unclosed literal hides the closing bracket too; moving `j` to the end makes the
          // check below return the calls found so far.
          j = text.size();
          break;
        }
        j = end;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        break;
      }
    }
    if (j >= text.size()) return out;  // the call never closes
    std::string_view args = text.substr(start, j - start);
    i = j + 1;
    std::optional<std::string> path = first_string_literal(args);
    if (!path) continue;
    // After the literal's closing quote: the view.
    size_t lead = args.find_first_not_of(" \t");
    // first_string_literal has already succeeded on `args` and skips the same spaces and tabs, so
    // `lead` is that opening quote and its closing quote exists.
    size_t close = literal_end(args, lead);
    std::string_view rest = args.substr(close + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == ',')) rest.remove_prefix(1);
    DjangoCall call{*path, std::nullopt};
    std::string_view view = trim(until_top_comma(rest));
    // An `include(` names further patterns and not a view, so the call keeps its path but gets no
    // view. `"users/", views.show, name="u"` gives the view `views.show`.
    if (!rest.empty() && !view.starts_with("include(")) call.view = std::string(view);
    out.push_back(std::move(call));
  }
  return out;
}

void django_pass(RouteSet& out, const std::vector<FunctionInfo>& functions, const std::vector<ConstantInfo>& constants) {
  // Holds pointers into `functions`, which must stay unchanged during the pass. Functions of the
  // same name collect in one entry, so that ambiguity can be seen below.
  absl::flat_hash_map<std::string, std::vector<const std::string*>> by_name;
  for (const FunctionInfo& f : functions) by_name[f.name].push_back(&f.qualified_name);
  for (const ConstantInfo& c : constants) {
    if (c.name != "urlpatterns" || !(c.full_value || c.value_preview)) continue;
    // The full value is preferred, with the preview as the fallback.
    for (const DjangoCall& call : django_calls(c.full_value ? *c.full_value : *c.value_preview)) {
      const std::string* handler = nullptr;
      if (call.view) {
        std::string_view v = *call.view;
        // Reduces the view to its last plain name: `views.show` is looked up as `show`. The call
        // part is cut first, so that dots inside its arguments are not taken for the separator.
        size_t paren = v.find('(');
        if (paren != std::string_view::npos) v = v.substr(0, paren);
        size_t dot = v.rfind('.');
        if (dot != std::string_view::npos) v = v.substr(dot + 1);
        auto it = by_name.find(std::string(v));
        // A handler is set only when exactly one function has that name; with none or several the
        // route is kept without a handler.
        if (it != by_name.end() && it->second.size() == 1) handler = it->second[0];
      }
      // The line is that of the `urlpatterns` constant, shared by every route taken from it.
      add_route(out, "django", "ANY", call.path, c.file_path, c.line_number, handler);
    }
  }
}

}  // namespace

// Escapes are left as written. Text that begins with anything but a quote, such as a variable or a
// keyword argument, gives none, and so does a literal that never closes.
std::optional<std::string> first_string_literal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return std::nullopt;
  size_t end = literal_end(text, i);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(i + 1, end - i - 1));
}

RouteSet extract_routes(const std::vector<FunctionInfo>& functions, const std::vector<ConstantInfo>& constants) {
  RouteSet out;
  flask_pass(out, functions);
  fastapi_pass(out, functions);
  django_pass(out, functions, constants);
  return out;
}

}  // namespace ombrix::code_tree
