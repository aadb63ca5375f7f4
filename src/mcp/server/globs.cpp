/*
 * Turns globs into RE2 patterns and matches names or relative paths with them, through two
 * separate translators. compile_name_glob goes through glob_to_regex and check_braces, and leaves
 * most regex syntax alive. parse_glob_rule strips the marks of a rule, then stores a literal, a
 * suffix or the regex built by translate, and GlobRule::matches tests whichever is set.
 * IgnoreRules keeps such rules in file order and searches them from the end.
 */
#include "mcp/server/globs.h"

#include <cctype>

#include "mcp/server/agent_regex.h"

namespace ombrix::mcp {

// "a.b*" becomes "^a\.b.*$".
std::string glob_to_regex(std::string_view glob) {
  std::string out = "^";
  for (const char c : glob) {
    switch (c) {
      case '*': out += ".*"; break;
      case '?': out += '.'; break;
      case '$': case '(': case ')': case '+': case '.': case '\\': case '^': case '|':
        out += '\\';
        out += c;
        break;
      default: out += c;
    }
  }
  out += '$';
  return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RE2 reads "{" literally where it starts no counted repetition; a brace
// there is an error for us, as it is in the regex dialect the glob targets.
std::optional<std::string> check_braces(std::string_view re) {
  bool in_class = false;
  char prev = 0;  // the previous token's last character outside a class
  for (size_t i = 0; i < re.size(); ++i) {
    const char c = re[i];
    // An escape pair is one token: its second character is skipped, and 'a' stands for an ordinary
    // character that a repetition may follow.
    if (c == '\\') {
      ++i;
      prev = 'a';
      continue;
    }
    if (in_class) {
      if (c == ']') {
        in_class = false;
        prev = ']';
      }
      continue;
    }
    if (c == '[') {
      in_class = true;
      // A "]" directly after "[" or "[^" is a member of the class, not its end, so it is stepped
      // over here.
      if (i + 1 < re.size() && re[i + 1] == '^') ++i;
      if (i + 1 < re.size() && re[i + 1] == ']') ++i;
      continue;
    }
    if (c == '{') {
      size_t j = i + 1;
      // Accepts {n}, {n,} and {n,m}; "{,3}" is refused because a digit must come first.
      const size_t digits_from = j;
      while (j < re.size() && is_digit(re[j])) ++j;
      bool ok = j > digits_from;
      if (ok && j < re.size() && re[j] == ',') {
        ++j;
        while (j < re.size() && is_digit(re[j])) ++j;
      }
      ok = ok && j < re.size() && re[j] == '}';
      if (!ok) return "unclosed counted repetition at '{' (position " + std::to_string(i) + ")";
      // A repetition needs something to repeat: "a{2}" passes, while the glob "{2}" is refused
      // because "^" comes before the brace, and "*{2}" because "*" does.
      if (prev == 0 || prev == '^' || prev == '(' || prev == '|' || prev == '*' || prev == '+' || prev == '?' ||
          prev == '}') {
        return "repetition operator missing expression at '{' (position " + std::to_string(i) + ")";
      }
      // Leaves i on the closing brace; the loop's own increment steps past it.
      i = j;
      prev = '}';
      continue;
    }
    prev = c;
  }
  return std::nullopt;
}

}  // namespace

Expected<std::unique_ptr<RE2>, std::string> compile_name_glob(std::string_view glob) {
  const std::string re = glob_to_regex(glob);
  if (auto err = check_braces(re)) return unexpected(std::move(*err));
  return compile_agent_regex(re);
}

namespace {

bool is_meta(char c) { return c == '*' || c == '?' || c == '[' || c == '\\' || c == '{'; }

// Bytes from 0x80 up go out unescaped so that UTF-8 sequences stay whole. The unsigned copy is
// needed because isalnum is undefined for negative values.
void append_literal(std::string& out, char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x80 && !std::isalnum(u) && c != '_' && c != '/') out += '\\';
  out += c;
}

// The bracket expression starting at glob[i] == '['; advances i past it.
// Empty when it is not closed.
std::optional<std::string> bracket(std::string_view g, size_t& i) {
  // Works on a copy of the position, so i is unchanged when no "]" is found and the caller can
  // still take "[" as a literal.
  size_t j = i + 1;
  std::string body;
  bool negated = false;
  if (j < g.size() && (g[j] == '!' || g[j] == '^')) {
    negated = true;
    ++j;
  }
  // A "]" in first place is a member: "[]a]" gives the body "\]a" and matches "]" or "a".
  bool first = true;
  while (j < g.size() && (g[j] != ']' || first)) {
    char c = g[j];
    // A glob escape yields the bare character, which is then escaped again if it is special inside
    // a regex class. "-" is left alone, so "[a-z]" stays a range.
    if (c == '\\' && j + 1 < g.size()) c = g[++j];
    if (c == '\\' || c == '[' || c == ']' || c == '^') body += '\\';
    body += c;
    first = false;
    ++j;
  }
  if (j >= g.size()) return std::nullopt;
  i = j + 1;
  // A bracket never matches the separator.
  return negated ? "[^/" + body + "]" : "[" + body + "]";
}

Expected<std::string, std::string> translate(std::string_view g, GlobDialect dialect) {
  const bool strict = dialect != GlobDialect::IgnoreFile;
  std::string out = "^";
  bool in_alt = false;
  size_t i = 0;
  while (i < g.size()) {
    const char c = g[i];
    if (c == '*') {
      size_t stars = 0;
      while (i + stars < g.size() && g[i + stars] == '*') ++stars;
      // "**" crosses separators only when it fills a whole component; "a**b" becomes "a[^/]*b",
      // like a single star.
      const bool at_start = i == 0 || g[i - 1] == '/';
      const bool at_end = i + stars == g.size() || g[i + stars] == '/';
      if (stars >= 2 && at_start && at_end) {
        if (i + stars == g.size()) {
          out += ".*";
          i += stars;
        } else {
          out += "(?:.*/)?";
          i += stars + 1;  // the slash after the stars belongs to the group
        }
      } else {
        out += "[^/]*";
        i += stars;
      }
      continue;
    }
    if (c == '?') {
      out += "[^/]";
      ++i;
      continue;
    }
    if (c == '[') {
      size_t j = i;
      if (auto cls = bracket(g, j)) {
        out += *cls;
        i = j;
        continue;
      }
      if (strict) return unexpected(std::string("unclosed character class; missing ']'"));
      append_literal(out, c);
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= g.size()) {
        if (strict) return unexpected(std::string("dangling '\\'"));
        append_literal(out, c);
        ++i;
        continue;
      }
      append_literal(out, g[i + 1]);
      i += 2;
      continue;
    }
    if (strict && c == '{') {
      if (in_alt) return unexpected(std::string("nested alternate groups are not allowed"));
      in_alt = true;
      out += "(?:";
      ++i;
      continue;
    }
    // A comma separates alternatives only inside braces; elsewhere it falls through to the literal
    // case.
    if (strict && in_alt && c == ',') {
      out += '|';
      ++i;
      continue;
    }
    if (strict && c == '}') {
      if (!in_alt) return unexpected(std::string("unopened alternate group; missing '{'"));
      in_alt = false;
      out += ')';
      ++i;
      continue;
    }
    append_literal(out, c);
    ++i;
  }
  if (in_alt) return unexpected(std::string("unclosed alternate group; missing '}'"));
  out += '$';
  return out;
}

bool has_meta(std::string_view s) {
  for (const char c : s) {
    if (is_meta(c)) return true;
  }
  return false;
}

}  // namespace

Expected<std::optional<GlobRule>, std::string> parse_glob_rule(std::string_view text, GlobDialect dialect) {
  std::string_view t = text;
  if (dialect == GlobDialect::IgnoreFile) {
    // Drops the carriage return of a CRLF line, which would otherwise become part of the pattern.
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    if (t.empty() || t.front() == '#') return std::optional<GlobRule>();
    // Trailing blanks go unless escaped.
    while (!t.empty() && t.back() == ' ' && !(t.size() >= 2 && t[t.size() - 2] == '\\')) t.remove_suffix(1);
  }
  GlobRule rule;
  const bool plain = dialect == GlobDialect::PlainGlob;
  if (!plain && !t.empty() && t.front() == '!') {
    rule.negated = true;
    t.remove_prefix(1);
  }
  if (!plain && !t.empty() && t.back() == '/' && !(t.size() >= 2 && t[t.size() - 2] == '\\')) {
    rule.dir_only = true;
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  }
  // Tested after the trailing slash is gone but before the leading one is: "build/" matches at any
  // depth, while "/build" is tied to the base directory though no slash remains in its text. In a
  // plain glob the trailing slash is still there and anchors too.
  rule.anchored = t.find('/') != std::string_view::npos;
  if (!t.empty() && t.front() == '/') t.remove_prefix(1);
  // Text made only of marks, such as "!" or "/", yields no rule.
  if (t.empty()) return std::optional<GlobRule>();
  // The fast forms compare names only, so they need an unanchored rule. has_meta counts "{" in
  // every dialect; an ignore-file line with a brace merely takes the regex path, where translate
  // escapes it.
  if (!rule.anchored && !has_meta(t)) {
    rule.literal = std::string(t);
  } else if (!rule.anchored && t.size() > 1 && t.front() == '*' && !has_meta(t.substr(1))) {
    rule.suffix = std::string(t.substr(1));
  } else {
    auto re = translate(t, dialect);
    if (!re) return unexpected(std::move(re).error());
    auto compiled = compile_agent_regex(*re);
    if (!compiled) {
      if (dialect != GlobDialect::IgnoreFile) return unexpected(std::move(compiled).error());
      // An ignore-file pattern that RE2 refuses is dropped like a blank line.
      return std::optional<GlobRule>();
    }
    rule.re = std::move(*compiled);
  }
  return std::optional<GlobRule>(std::move(rule));
}

bool GlobRule::matches(std::string_view rel, std::string_view name) const {
  if (literal) return name == *literal;
  // The length test must come first, or the subtraction would wrap around. The star may stand for
  // nothing, so "*.o" matches ".o" too.
  if (suffix) return name.size() >= suffix->size() && name.substr(name.size() - suffix->size()) == *suffix;
  return RE2::FullMatch(anchored ? rel : name, *re);
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  size_t pos = 0;
  // "<=" lets the last line be read without a line feed; pos then becomes size + 1 and ends the
  // loop. A text ending in a line feed gives one more empty line, which yields no rule.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    auto rule = parse_glob_rule(text.substr(pos, nl - pos), GlobDialect::IgnoreFile);
    if (rule && *rule) out.rules_.push_back(std::move(**rule));
    pos = nl + 1;
  }
  return out;
}

IgnoreMatch IgnoreRules::match(std::string_view rel, std::string_view name, bool is_dir) const {
  // Going backwards, the first hit is the last matching rule: "!keep.log" after "*.log" whitelists
  // keep.log.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->matches(rel, name)) return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

}  // namespace ombrix::mcp
