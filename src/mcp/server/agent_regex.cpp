/*
 * Turns an agent's pattern into a compiled RE2 object in two steps: a textual rewrite of the Perl
 * classes, then the compilation under fixed limits. The rewrite is one left-to-right scan whose
 * only state is whether the position is inside brackets, because the same escape needs different
 * text there. Whatever the scan does not recognise is copied unchanged, so a malformed pattern
 * still reaches RE2 and the caller gets RE2's own message. The line-mode prefix is added after the
 * rewrite, and calls share no mutable state.
 */
#include "mcp/server/agent_regex.h"

namespace ombrix::mcp {

namespace {

// These are class bodies without brackets, so one text serves both uses: wrapped for a bare \w, or
// spliced into brackets the agent wrote. The underscore needs no entry of its own, since it
// belongs to \p{Pc}.
constexpr std::string_view kWord = "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}";
constexpr std::string_view kDigit = "\\p{Nd}";
// The range \t-\r is 0x09 to 0x0D, which takes in line feed, vertical tab and form feed; the
// ordinary space comes in through \p{Z}.
constexpr std::string_view kSpace = "\\t-\\r\\x{85}\\p{Z}";
constexpr std::string_view kMultiLine = "(?m)";

// Upper and lower case give the same body; the caller writes the ^ for a negation. The default
// branch stands for s and S, so call this only with one of the six class letters.
std::string_view class_body(char c) {
  switch (c) {
    case 'w': case 'W': return kWord;
    case 'd': case 'D': return kDigit;
    default: return kSpace;
  }
}

}  // namespace

// Each turn of the loop consumes one whole unit (an escape, a quoted run, a class opening, a POSIX
// name or a single character) and moves i past it. Thus `\d+[\w-]` becomes `[\p{Nd}]+[`, the word
// body, then `-]`.
std::string unicode_perl_classes(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    // A lone backslash at the very end has no partner and falls through to the plain copy, leaving
    // RE2 to report it.
    if (c == '\\' && i + 1 < p.size()) {
      const char n = p[i + 1];
      if (n == 'Q' && !in_class) {
        // A quoted literal runs to \E (or the end) untouched.
        const size_t end = p.find("\\E", i + 2);
        // When \E is found, stop lies just past its two characters. In `\Qa[\E\w` the quoted [
        // therefore opens no class, and the \w after it is still rewritten.
        const size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      if (n == 'w' || n == 'd' || n == 's') {
        // Inside brackets only the body may be added: `[\w.]` is already a class, and a second
        // pair of brackets would change its meaning.
        if (in_class) {
          out += class_body(n);
        } else {
          out += '[';
          out += class_body(n);
          out += ']';
        }
        i += 2;
        continue;
      }
      // A negation inside brackets cannot be spliced in as a body, since ^ negates only a whole
      // class. There `\W` drops through to the two-character copy and keeps RE2's ASCII meaning.
      if ((n == 'W' || n == 'D' || n == 'S') && !in_class) {
        out += "[^";
        out += class_body(n);
        out += ']';
        i += 2;
        continue;
      }
      // The braces are copied with their content, as in `\p{Greek}`. An unclosed brace takes the
      // rest of the pattern along, which RE2 then rejects.
      if ((n == 'p' || n == 'P' || n == 'x') && i + 2 < p.size() && p[i + 2] == '{') {
        const size_t close = p.find('}', i + 3);
        const size_t stop = close == std::string_view::npos ? p.size() : close + 1;
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      // Both characters must go together. In `\\w` the second backslash is the escaped one and
      // must not start a \w; likewise `\[` opens no class and `\]` closes none.
      out.append(p.substr(i, 2));
      i += 2;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      ++i;
      // The order matters: ^ comes first, then a possible literal ]. For `[^]\d]` both are
      // consumed here, so in_class is still true at \d and the body goes in without brackets of
      // its own.
      if (i < p.size() && p[i] == '^') out += p[i++];
      if (i < p.size() && p[i] == ']') out += p[i++];  // a leading ] is literal
      continue;
    }
    // A POSIX name is copied whole so that its own ] does not end the class: in `[[:alpha:]\d]`
    // the \d is still inside. With no `:]` further on, the [ is an ordinary member.
    if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const size_t close = p.find(":]", i + 2);
      if (close != std::string_view::npos) {
        out.append(p.substr(i, close + 2 - i));
        i = close + 2;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out += c;
    ++i;
  }
  return out;
}

// The rewrite comes before the prefix, and the result is either a usable RE2 or a message, never
// an object whose ok() is false.
Expected<std::unique_ptr<RE2>, std::string> compile_agent_regex(std::string_view pattern, RegexOptions options) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(!options.case_insensitive);
  // 256 shifted left by 20 is 268,435,456 bytes. This is a ceiling for the compiled program and
  // its matching caches, not an allocation made up front; a pattern whose program does not fit
  // fails to compile. Unicode classes under counted repetition make programs large.
  o.set_max_mem(int64_t{256} << 20);
  std::string text = unicode_perl_classes(pattern);
  if (options.per_line) {
    // The two settings do separate jobs: never_nl keeps a match from containing a line feed, and
    // the prefix makes ^ and $ work per line. With both, `^b$` finds the second line of a buffer
    // holding a, a line feed and b.
    o.set_never_nl(true);
    // Placed at the front, the flag holds for every alternative of the pattern. It is not a
    // capturing group, so the agent's group numbers stay as written.
    text.insert(0, kMultiLine);
  }
  // RE2 reports a bad pattern through ok() and error() rather than by throwing, so the check below
  // has to come before any use of the object.
  auto re = std::make_unique<RE2>(text, o);
  if (!re->ok()) {
    // The compiler quotes the failing fragment; keep our prefix out of it.
    std::string message = re->error();
    if (options.per_line) {
      // Not every message quotes the start of the pattern, hence the test for npos. For `(abc` the
      // quoted text would begin with `(?m)(abc`, and the erase gives the agent back what it wrote.
      if (const size_t at = message.find(kMultiLine); at != std::string::npos) message.erase(at, kMultiLine.size());
    }
    return unexpected(std::move(message));
  }
  return re;
}

}  // namespace ombrix::mcp
