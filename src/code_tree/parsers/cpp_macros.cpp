#include "code_tree/parsers/cpp_macros.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code_tree/parsers/shared.h"

namespace ombrix::code_tree {

namespace {

enum class TokKind : uint8_t { Ident, Number, Literal, Punct };

struct Tok {
  uint32_t begin;
  uint32_t end;
  TokKind kind;
  bool newline_before;  // a line ends between this token and the one before
};

bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The tokens of the text outside comments and preprocessor lines.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  std::vector<Tok> run() {
    std::vector<Tok> out;
    bool newline = true;  // the file's start counts as a line start
    bool line_start = true;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        newline = line_start = true;
        ++i_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (c == '\\' && i_ + 1 < s_.size() && (s_[i_ + 1] == '\n' || s_[i_ + 1] == '\r')) {
        ++i_;  // a line continuation outside a directive
      } else if (c == '/' && at(1) == '/') {
        skip_line_comment();
      } else if (c == '/' && at(1) == '*') {
        if (skip_block_comment()) newline = true;
      } else if (c == '#' && line_start) {
        skip_directive();
        newline = line_start = true;
      } else {
        line_start = false;
        const size_t begin = i_;
        TokKind kind = token();
        out.push_back(Tok{static_cast<uint32_t>(begin), static_cast<uint32_t>(i_), kind, newline});
        newline = false;
      }
    }
    return out;
  }

 private:
  char at(size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  void skip_line_comment() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }

  // True when the comment spans a line end.
  bool skip_block_comment() {
    size_t end = s_.find("*/", i_ + 2);
    end = end == std::string_view::npos ? s_.size() : end + 2;
    bool newline = s_.substr(i_, end - i_).find('\n') != std::string_view::npos;
    i_ = end;
    return newline;
  }

  // A directive runs to the end of its line, continuations and block
  // comments included.
  void skip_directive() {
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (s_[i_] == '\\' && (at(1) == '\n' || (at(1) == '\r' && at(2) == '\n'))) {
        i_ += at(1) == '\r' ? 3 : 2;
      } else if (s_[i_] == '/' && at(1) == '*') {
        skip_block_comment();
      } else if (s_[i_] == '/' && at(1) == '/') {
        skip_line_comment();
      } else {
        ++i_;
      }
    }
  }

  void quoted(char quote) {
    ++i_;
    while (i_ < s_.size() && s_[i_] != quote && s_[i_] != '\n') i_ += s_[i_] == '\\' ? 2 : 1;
    if (i_ < s_.size() && s_[i_] == quote) ++i_;
    if (i_ > s_.size()) i_ = s_.size();
  }

  // R"delim( ... )delim", the opening quote at i_.
  void raw_string() {
    size_t open = s_.find('(', i_);
    if (open == std::string_view::npos || open - i_ > 17) {
      quoted('"');
      return;
    }
    std::string close = ")" + std::string(s_.substr(i_ + 1, open - i_ - 1)) + "\"";
    size_t end = s_.find(close, open);
    i_ = end == std::string_view::npos ? s_.size() : end + close.size();
  }

  TokKind token() {
    const char c = s_[i_];
    if (ident_start(c)) {
      const size_t begin = i_;
      while (i_ < s_.size() && ident_char(s_[i_])) ++i_;
      std::string_view word = s_.substr(begin, i_ - begin);
      const char next = at(0);
      if (next == '"' && (word == "R" || word == "LR" || word == "uR" || word == "UR" || word == "u8R")) {
        raw_string();
        return TokKind::Literal;
      }
      if ((next == '"' || next == '\'') && (word == "L" || word == "u" || word == "U" || word == "u8")) {
        quoted(next);
        return TokKind::Literal;
      }
      return TokKind::Ident;
    }
    if (digit(c) || (c == '.' && digit(at(1)))) {
      ++i_;
      while (i_ < s_.size()) {
        const char d = s_[i_];
        if ((d == '+' || d == '-') && (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E' || s_[i_ - 1] == 'p' ||
                                       s_[i_ - 1] == 'P')) {
          ++i_;
        } else if (ident_char(d) || d == '.' || d == '\'') {
          ++i_;
        } else {
          break;
        }
      }
      return TokKind::Number;
    }
    if (c == '"' || c == '\'') {
      quoted(c);
      return TokKind::Literal;
    }
    if ((c == ':' && at(1) == ':') || (c == '-' && at(1) == '>') || (c == '&' && at(1) == '&')) {
      i_ += 2;
      return TokKind::Punct;
    }
    ++i_;
    return TokKind::Punct;
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool one_of(std::string_view w, std::initializer_list<std::string_view> words) {
  for (std::string_view x : words) {
    if (w == x) return true;
  }
  return false;
}

// Words that may stand in front of a declaration's type.
bool is_specifier_word(std::string_view w) {
  return one_of(w, {"static", "inline", "extern", "virtual", "explicit", "constexpr", "consteval", "constinit",
                    "friend", "thread_local", "mutable", "register"});
}

bool is_access_word(std::string_view w) { return w == "public" || w == "protected" || w == "private"; }

// Words that open a declaration and are never its declared name.
bool is_declaration_word(std::string_view w) {
  return is_specifier_word(w) ||
         one_of(w, {"template", "typedef", "using", "enum", "class", "struct", "union", "namespace", "static_assert",
                    "void", "bool", "char", "short", "int", "long", "float", "double", "signed", "unsigned",
                    "auto", "const", "volatile", "typename", "operator"});
}

class Blanker {
 public:
  Blanker(std::string_view s, std::vector<Tok> toks) : s_(s), t_(std::move(toks)) {}

  std::vector<std::pair<uint32_t, uint32_t>> run() {
    std::vector<Scope> scopes{Scope::Declarations};
    std::vector<std::string_view> class_names{{}};  // per Declarations scope: its class's name
    Declaration d;
    for (size_t i = 0; i < t_.size(); ++i) {
      if (scopes.back() != Scope::Declarations) {
        if (is(i, "{")) scopes.push_back(Scope::Nested);
        if (is(i, "}") && scopes.size() > 1) {
          const Scope closed = scopes.back();
          scopes.pop_back();
          if (closed == Scope::Code) d = Declaration{};
        }
        continue;
      }
      if (d.parens > 0) {
        if (is(i, "(")) ++d.parens;
        if (is(i, ")")) --d.parens;
        if (is(i, "{")) scopes.push_back(Scope::Nested);  // a lambda in a default argument
        continue;
      }
      if (d.prefix) {
        class_name_ = class_names.back();
        if (size_t next = prefix_item(i); next != i) {
          i = next - 1;
          continue;
        }
      }
      d.prefix = false;
      const std::string_view w = text(i);
      if (t_[i].kind == TokKind::Ident) {
        if (w == "namespace") d.is_namespace = true;
        if (w == "enum") d.is_enum = true;
        if (w == "extern" && i + 1 < t_.size() && t_[i + 1].kind == TokKind::Literal) d.is_linkage = true;
        if ((w == "class" || w == "struct" || w == "union") && !d.class_key) {
          d.class_key = true;
          const size_t name = class_name_macro(i + 1) ? i + 2 : i + 1;
          if (ident(name)) d.class_name = text(name);
        }
      } else if (w == "=") {
        d.assigns = true;
      } else if (w == ":") {
        if (d.class_key) d.bases = true;
      } else if (w == "(") {
        d.parens = 1;
        if (d.class_key && !d.bases) d.paren_before_bases = true;
      } else if (w == ";") {
        d = Declaration{};
      } else if (w == "{") {
        const bool holds_declarations =
            d.is_namespace || d.is_linkage ||
            (d.class_key && !d.is_enum && !d.assigns && !d.paren_before_bases);
        scopes.push_back(holds_declarations ? Scope::Declarations : Scope::Code);
        if (holds_declarations) class_names.push_back(d.class_key ? d.class_name : std::string_view());
        d = Declaration{};
      } else if (w == "}") {
        if (scopes.size() > 1) {
          scopes.pop_back();
          class_names.pop_back();
        }
        d = Declaration{};
      }
    }
    return std::move(blanks_);
  }

 private:
  // Declarations: a file, namespace, linkage block or class body. Code: a
  // body or initialiser a declaration opened. Nested: braces within those.
  enum class Scope : uint8_t { Declarations, Code, Nested };

  // What the declaration being read has shown so far.
  struct Declaration {
    bool prefix = true;  // only specifiers, attributes and template heads yet
    int parens = 0;
    bool is_namespace = false, is_linkage = false, is_enum = false, class_key = false;
    bool assigns = false, bases = false, paren_before_bases = false;
    std::string_view class_name;
  };

  std::string_view text(size_t i) const {
    return i < t_.size() ? s_.substr(t_[i].begin, t_[i].end - t_[i].begin) : std::string_view();
  }
  bool is(size_t i, std::string_view w) const { return i < t_.size() && text(i) == w; }
  bool ident(size_t i) const { return i < t_.size() && t_[i].kind == TokKind::Ident; }
  bool macro_name(size_t i) const { return ident(i) && is_constant_name(text(i)); }

  // The index after the bracket that closes the one at `i` (`open` and
  // `close` counted, nested parentheses skipped as a whole); `i` itself when
  // it does not close before a token that ends a declaration.
  size_t after_group(size_t i, std::string_view open, std::string_view close) const {
    int depth = 0;
    for (size_t j = i; j < t_.size(); ++j) {
      const std::string_view w = text(j);
      if (w == open) {
        ++depth;
      } else if (w == close) {
        if (--depth == 0) return j + 1;
      } else if (open != "(" && w == "(") {
        size_t k = after_group(j, "(", ")");
        if (k == j) return i;
        j = k - 1;
      } else if (w == ";" || w == "{" || w == "}") {
        return i;
      }
    }
    return i;
  }

  // An item of a declaration's prefix at `i`: the index after it, `i` when
  // none stands there.
  size_t prefix_item(size_t i) {
    const std::string_view w = text(i);
    if (is_access_word(w) && is(i + 1, ":")) return i + 2;
    if (is_specifier_word(w)) return i + 1;
    if (w == "[" && is(i + 1, "[")) return after_group(i, "[", "]");
    if (w == "template" && is(i + 1, "<")) {
      size_t end = after_group(i + 1, "<", ">");
      return end == i + 1 ? i : end;
    }
    if ((w == "__attribute__" || w == "__declspec" || w == "alignas") && is(i + 1, "(")) {
      size_t end = after_group(i + 1, "(", ")");
      return end == i + 1 ? i : end;
    }
    if (!macro_name(i)) return i;
    if (is(i + 1, "(")) {
      const size_t end = after_group(i + 1, "(", ")");
      if (end == i + 1) return i;
      if (type_and_name_follow(end) || (end < t_.size() && t_[end].newline_before && declaration_starts(end))) {
        blank(i, end);
        return end;
      }
      return i;
    }
    if (type_and_name_follow(i + 1) ||
        (i + 1 < t_.size() && t_[i + 1].newline_before &&
         (is(i + 1, "}") || (is_access_word(text(i + 1)) && is(i + 2, ":"))))) {
      blank(i, i + 1);
      return i + 1;
    }
    return i;
  }

  // From `i` on, a type and a declared name up to the declarator's end (`(`,
  // `;`, `=`, `{`, `[`, `,`): what stands after an attribute-like macro,
  // never after the macro that is itself the type (`HANDLE h;`, `BOOL f()`,
  // `SIZE_T const x`, `MY_T *p`). Qualifiers and pointer marks count as
  // neither (`INLINE const std::string &name()`).
  bool type_and_name_follow(size_t i) const {
    if (!ident(i)) return false;
    int names = 0;
    // The last name's parts: `A::A` and `A::~A` (or the class's own name in
    // its body) are constructors and destructors, which have no type.
    std::string_view last, before_last;
    bool destructor = false;
    for (size_t guard = 0; i < t_.size() && guard < 256; ++guard) {
      const std::string_view w = text(i);
      if (w == "*" || w == "&" || w == "&&" || w == "const" || w == "volatile") {
        ++i;
        continue;
      }
      destructor = w == "~" && ident(i + 1);
      if (destructor) ++i;
      if (ident(i)) {
        // `bool operator==(`: a type stood before the operator's name.
        if (text(i) == "operator") return names >= 1;
        ++names;
        last = text(i);
        before_last = {};
        ++i;
        while (true) {
          if (is(i, "<")) {
            size_t end = after_group(i, "<", ">");
            if (end == i) return false;
            i = end;
          } else if (is(i, "::") && (ident(i + 1) || is(i + 1, "~"))) {
            destructor = is(i + 1, "~");
            i += destructor ? 3 : 2;
            // `bool Widget::operator==(`: the qualified name is the second.
            if (is(i - 1, "operator")) return names >= 2;
            before_last = last;
            last = text(i - 1);
          } else {
            break;
          }
        }
        continue;
      }
      if (names == 1 && w == "(") {
        return destructor || (!before_last.empty() && last == before_last) ||
               (before_last.empty() && !class_name_.empty() && last == class_name_);
      }
      return names >= 2 && (w == "(" || w == ";" || w == "=" || w == "{" || w == "[" || w == ",");
    }
    return false;
  }

  // At `i`, a line that opens a declaration of its own or closes the scope.
  // A name followed by its parameters is no such line: the macro before it
  // may be its return type (`API(int)` then `f(void);`).
  bool declaration_starts(size_t i) const {
    const std::string_view w = text(i);
    if (w == "}" || w == "~" || (w == "[" && is(i + 1, "["))) return true;
    if (!ident(i)) return false;
    if (is_access_word(w)) return is(i + 1, ":");
    if (is_declaration_word(w)) return true;
    if (macro_name(i) && is(i + 1, "(")) return true;
    return type_and_name_follow(i);
  }

  // `class LIB_API Widget {` / `struct LIB_API Point : Base`: the macro at
  // `i` between the class key and the name.
  // True when it was blanked.
  bool class_name_macro(size_t i) {
    if (!macro_name(i) || !ident(i + 1) || is(i + 1, "final")) return false;
    size_t j = i + 2;
    if (is(j, "<")) {
      j = after_group(j, "<", ">");
      if (j == i + 2) return false;
    }
    if (is(j, "final")) ++j;
    if (!is(j, "{") && !(is(j, ":") && !is(j + 1, ":"))) return false;
    blank(i, i + 1);
    return true;
  }

  void blank(size_t first, size_t end) { blanks_.emplace_back(t_[first].begin, t_[end - 1].end); }

  std::string_view s_;
  std::vector<Tok> t_;
  std::vector<std::pair<uint32_t, uint32_t>> blanks_;
  std::string_view class_name_;  // of the class body being read, else empty
};

}  // namespace

std::optional<std::string> blank_cpp_declaration_macros(std::string_view src) {
  // Most files hold no upper-case name at all where one could stand.
  Blanker blanker(src, Lexer(src).run());
  std::vector<std::pair<uint32_t, uint32_t>> blanks = blanker.run();
  if (blanks.empty()) return std::nullopt;
  std::string out(src);
  for (const auto& [begin, end] : blanks) {
    for (uint32_t i = begin; i < end; ++i) {
      if (out[i] != '\n' && out[i] != '\r') out[i] = ' ';
    }
  }
  return out;
}

}  // namespace ombrix::code_tree
