// The glob languages of the source tools.
//
// - list_source's file-name glob: "*" and "?" become ".*" and ".", the
//   regex metacharacters $ ( ) + . \ ^ | are escaped and everything else,
//   brackets and braces included, keeps its regex meaning. A brace that is
//   not a valid counted repetition is refused (RE2 would read it literally),
//   so "*.{rs,py}" does not compile and the caller lists without a filter.
// - Ignore-file and search globs, with the rules of .gitignore files: "*"
//   and "?" stay inside one path component, "**" spans components, a
//   leading "!" negates, a trailing "/" matches directories only, and a
//   pattern with a slash is anchored at its base directory while one
//   without matches a name at any depth. Search globs also take {a,b}.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "common/result.h"

namespace ombrix::mcp {

// "^" + translated glob + "$".
std::string glob_to_regex(std::string_view glob);
// glob_to_regex compiled, or the compiler's message.
Expected<std::unique_ptr<RE2>, std::string> compile_name_glob(std::string_view glob);

enum class IgnoreMatch { None, Ignore, Whitelist };

// One gitignore-style rule.
struct GlobRule {
  bool negated = false;
  bool dir_only = false;
  bool anchored = false;  // matched against the relative path, else the name
  std::unique_ptr<RE2> re;
  // Fast forms of the commonest rules: a plain name, and "*" + a suffix.
  std::optional<std::string> literal;
  std::optional<std::string> suffix;

  bool matches(std::string_view rel, std::string_view name) const;
};

// How one rule text is read: ignore-file lines are lenient (a broken
// bracket is literal, braces are literal); a search glob is strict and
// takes {a,b} alternatives; a plain glob is a strict search glob in which
// a leading "!" and a trailing "/" are ordinary characters.
enum class GlobDialect { IgnoreFile, SearchGlob, PlainGlob };

// The rule of one line or glob; none for blank and comment lines. Errors
// only in the search dialect.
Expected<std::optional<GlobRule>, std::string> parse_glob_rule(std::string_view text, GlobDialect dialect);

// The rules of one ignore file, last match winning.
class IgnoreRules {
 public:
  static IgnoreRules parse(std::string_view file_text);
  bool empty() const { return rules_.empty(); }
  // `rel`: the path relative to the file's directory; `name`: its last
  // component.
  IgnoreMatch match(std::string_view rel, std::string_view name, bool is_dir) const;

 private:
  std::vector<GlobRule> rules_;
};

}  // namespace ombrix::mcp
