#include "mcp/github/issue_refs.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <optional>
#include <set>

#include "mcp/github/decimal.h"
#include "mcp/github/repo_api.h"

namespace ombrix::mcp::github {

namespace {

// Compiled once, shared read-only by all threads. Unicode \d and \b; text
// that is not valid UTF-8 is still searched (its bad bytes never match).
class Pattern {
 public:
  explicit Pattern(const std::string& source) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Calls `on_match(groups)` for each non-overlapping match, left to right;
  // stops at the end or at a matcher error.
  template <class F>
  void for_each(std::string_view text, F&& on_match) const {
    if (!code_) return;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (!md) return;
    PCRE2_SIZE at = 0;
    while (at <= text.size()) {
      const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, 0, md, nullptr);
      if (rc < 0) break;  // no further match, or an error: keep what was found
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      std::vector<std::string_view> groups;
      for (int g = 0; g < rc; ++g) {
        groups.push_back(ov[2 * g] == PCRE2_UNSET ? std::string_view() : text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
      }
      on_match(groups);
      at = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
    pcre2_match_data_free(md);
  }

 private:
  pcre2_code* code_ = nullptr;
};

std::string escaped_host() {
  std::string out;
  for (char c : github_web_host()) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

const Pattern& url_pattern() {
  static const Pattern p("https?://" + escaped_host() +
                         "/([a-zA-Z0-9_.\\-]+/[a-zA-Z0-9_.\\-]+)/(?:issues|pull)/(\\d+)");
  return p;
}
const Pattern& qualified_pattern() {
  static const Pattern p("([a-zA-Z0-9_.\\-]+/[a-zA-Z0-9_.\\-]+)#(\\d+)\\b");
  return p;
}
const Pattern& bare_pattern() {
  static const Pattern p("(?<![a-zA-Z0-9/])#(\\d+)\\b");
  return p;
}

// Digits of other scripts, which \d also takes, do not parse; nor does 0
// ("#0", "#00"), as numbering starts at 1.
std::optional<uint64_t> parse_number(std::string_view s) {
  std::optional<uint64_t> n = parse_decimal_u64(s);
  if (n && *n == 0) return std::nullopt;
  return n;
}

}  // namespace

std::vector<IssueRef> extract_issue_refs(std::string_view text, std::string_view default_repo) {
  if (text.empty()) return {};
  std::set<IssueRef> found;
  auto qualified = [&](const std::vector<std::string_view>& g) {
    if (g.size() < 3) return;
    if (auto n = parse_number(g[2])) found.insert(IssueRef{std::string(g[1]), *n});
  };
  url_pattern().for_each(text, qualified);
  qualified_pattern().for_each(text, qualified);
  bare_pattern().for_each(text, [&](const std::vector<std::string_view>& g) {
    if (g.size() < 2) return;
    if (auto n = parse_number(g[1])) found.insert(IssueRef{std::string(default_repo), *n});
  });
  return {found.begin(), found.end()};
}

}  // namespace ombrix::mcp::github
