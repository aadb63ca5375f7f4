/*
 * Rewrites long texts of an item record in two stages: long sections and code blocks first
 * collapse to stubs, and only a result that is still over the byte limit is cut. Bodies and
 * comments both go through shorten_text, which calls collapse_code_blocks, and each caller then
 * marks the record if a cut happened. The elements object is shared by all steps and may be null;
 * the text shown is shortened either way, but stubs then carry no ids. Comments are handled in two
 * separate passes, maintainers and others, so each group can have its own limit.
 */
#include "mcp/github/compact_texts.h"

#include <memory>
#include <vector>

#include <re2/re2.h>

#include "absl/strings/match.h"

#include "mcp/github/elements.h"
#include "mcp/github/text_lines.h"
#include "mcp/server/agent_regex.h"
#include "mcp/server/file_text.h"

namespace ombrix::mcp::github {

namespace {

constexpr size_t kMaxShownDetailsLines = 3;
// Must stay at or above twice kCodeContext: the head and tail shown would otherwise overlap, and
// the unsigned count of hidden lines would wrap around.
constexpr size_t kMaxShownCodeLines = 20;
constexpr size_t kCodeContext = 5;
constexpr const char* kDash = " \u2014 ";

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         absl::EqualsIgnoreCase(absl::string_view(s.data(), prefix.size()), absl::string_view(prefix.data(), prefix.size()));
}

bool is_fence(std::string_view line) { return trim_space(line).starts_with("```"); }
bool is_details_open(std::string_view line) { return starts_with_nocase(trim_space(line), "<details"); }
bool is_details_close(std::string_view line) { return starts_with_nocase(trim_space(line), "</details"); }
bool is_summary(std::string_view line) { return starts_with_nocase(trim_space(line), "<summary"); }

// Compiled on first use and kept for the life of the process. If the shared compiler refuses the
// pattern, it is compiled directly, so the returned reference is valid in both cases.
const RE2& fence_language() {
  static const std::unique_ptr<RE2> re = [] {
    auto r = compile_agent_regex("^```(\\w*)");
    return r ? std::move(*r) : std::make_unique<RE2>("^```(\\w*)");
  }();
  return *re;
}

// `line` without its summary tags. Matches are taken as views: strings
// that the RE2 library builds come from another allocator than the
// module's and must not be freed here.
std::string without_summary_tags(std::string_view line) {
  std::string out;
  re2::StringPiece rest(line.data(), line.size());
  re2::StringPiece tag;
  static const RE2 with_group("((?i)</?summary[^>]*>)");
  // Each round copies the text before the next tag and moves past the tag, so "<summary>Build
  // log</summary>" yields "Build log". Other markup inside the summary is left as it is.
  while (RE2::PartialMatch(rest, with_group, &tag)) {
    out.append(rest.data(), size_t(tag.data() - rest.data()));
    rest.remove_prefix(size_t(tag.data() - rest.data()) + tag.size());
    if (tag.empty()) break;
  }
  out.append(rest.data(), rest.size());
  return out;
}

}  // namespace

std::string collapse_code_blocks(std::string_view text, Json* elements) {
  if (text.empty()) return {};
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<std::string> out;
  const size_t count = lines.size();
  size_t i = 0;
  while (i < count) {
    if (is_details_open(lines[i])) {
      size_t e = i + 1;
      std::string summary;
      // The section ends at the first closing line, also when sections are nested. Without a
      // closing line e reaches count, and everything to the end of the text counts as hidden.
      while (e < count && !is_details_close(lines[e])) {
        if (summary.empty() && is_summary(lines[e])) {
          summary = std::string(trim_space(without_summary_tags(trim_space(lines[e]))));
        }
        ++e;
      }
      const size_t hidden = e - i - 1;
      // A short section is not copied as a whole: only its opening line is output here, and the
      // main loop goes on with the next line. A fence inside it is thus still recognised.
      if (hidden <= kMaxShownDetailsLines) {
        out.emplace_back(lines[i]);
        ++i;
        continue;
      }
      if (summary.empty()) summary = "collapsed section";
      if (elements) {
        const std::string id = "details_" + std::to_string(next_element_number(*elements));
        (*elements)[id] = Json{{"type", "details"}, {"summary", summary}, {"total_lines", hidden},
                               {"content", join_lines(lines, i + 1, e)}};
        out.push_back("[" + summary + kDash + std::to_string(hidden) + " lines hidden, id:" + id + "]");
      } else {
        out.push_back("[" + summary + kDash + std::to_string(hidden) + " lines hidden]");
      }
      i = e + 1;  // past the closing line, or the end
      continue;
    }
    if (is_fence(lines[i])) {
      // Any line that starts with three backticks ends the block, with or without a language after
      // them. An unclosed block runs to the end of the text.
      size_t j = i + 1;
      while (j < count && !is_fence(lines[j])) ++j;
      const bool closed = j < count;
      const size_t body = j - i - 1;
      if (body <= kMaxShownCodeLines) {
        // A short block is copied with both fences at once, so the closing fence is not met again
        // by the main loop and taken for the start of a new block.
        for (size_t k = i; k < (closed ? j + 1 : count); ++k) out.emplace_back(lines[k]);
        i = closed ? j + 1 : count;
        continue;
      }
      if (elements) {
        const std::string_view fence = trim_space(lines[i]);
        re2::StringPiece group;
        RE2::PartialMatch(re2::StringPiece(fence.data(), fence.size()), fence_language(), &group);
        const std::string language(group.data(), group.size());
        const std::string id = "cb_" + std::to_string(next_element_number(*elements));
        (*elements)[id] = Json{{"type", "code_block"}, {"language", language}, {"total_lines", body},
                               {"content", join_lines(lines, i + 1, j)}};
        out.push_back(std::string(lines[i]) + " [id:" + id + ", " + std::to_string(body) + " lines]");
      } else {
        out.emplace_back(lines[i]);
      }
      for (size_t k = i + 1; k < i + 1 + kCodeContext; ++k) out.emplace_back(lines[k]);
      // Only blocks of more than 20 lines get here. A block of 21 lines shows 5 at the top and 5
      // at the bottom and reports 11 as hidden.
      out.push_back("  ... (" + std::to_string(body - 2 * kCodeContext) + " lines hidden)");
      for (size_t k = j - kCodeContext; k < j; ++k) out.emplace_back(lines[k]);
      if (closed) out.emplace_back(lines[j]);
      i = closed ? j + 1 : count;
      continue;
    }
    out.emplace_back(lines[i]);
    ++i;
  }
  std::string result;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += '\n';
    result += out[k];
  }
  return result;
}

// The limit applies to the collapsed text, so a long text may fit without being cut. The flag is
// then false even though sections were replaced by stubs.
std::pair<std::string, bool> shorten_text(std::string_view text, size_t limit, Json* elements) {
  if (text.empty()) return {std::string(), false};
  std::string c = collapse_code_blocks(text, elements);
  if (c.size() <= limit) return {std::move(c), false};
  c.resize(char_boundary_at_or_before(c, limit));
  // The marker comes on top of the limit: it adds 14 bytes in UTF-8, so a cut at 1000 can return
  // up to 1014 bytes.
  c += "\u2026[truncated]";
  return {std::move(c), true};
}

void truncate_body(Json& item, size_t limit, Json* elements) {
  if (!item.is_object()) return;
  auto body = item.find("body");
  if (body == item.end() || !body->is_string()) return;
  const std::string& text = body->get_ref<const std::string&>();
  if (text.empty() || text.size() <= limit) return;
  // shorten_text returns a string of its own, which is why the body can be overwritten while
  // `text` still refers to it.
  auto [shortened, truncated] = shorten_text(text, limit, elements);
  *body = std::move(shortened);
  if (truncated) item["_body_truncated"] = true;
}

void compact_comment(Json& comment, size_t limit, Json* elements) {
  if (!comment.is_object()) return;
  auto marked = comment.find("_truncated");
  if (marked != comment.end() && marked->is_boolean() && marked->get<bool>()) return;
  auto body = comment.find("body");
  if (body == comment.end() || !body->is_string()) return;
  // A copy is needed because the body is overwritten below, while the element must keep the text
  // as it was before shortening.
  std::string full = body->get<std::string>();
  if (full.empty() || full.size() <= limit) return;
  auto [shortened, truncated] = shorten_text(full, limit, elements);
  comment["body"] = std::move(shortened);
  // A body that fits after collapsing is stored but not marked, so a later call with a lower limit
  // can still cut it.
  if (!truncated) return;
  comment["_truncated"] = true;
  if (!elements) return;
  // The thread digest files comments under their position ("comment_3"):
  // a counter number already taken that way is passed over.
  const std::string id = next_free_element_id(*elements, "comment_");
  auto author = comment.find("author");
  // One more than the number of newlines, counted before `full` is moved into the element: "a\nb"
  // gives 2.
  size_t total_lines = 1;
  for (char ch : full) total_lines += ch == '\n';
  (*elements)[id] = Json{{"type", "comment"},
                         {"author", author != comment.end() && author->is_string() ? author->get<std::string>() : ""},
                         {"total_lines", total_lines},
                         {"content", std::move(full)}};
  comment["_element_id"] = id;
}

namespace {

void truncate_comments(Json& item, size_t limit, Json* elements, bool maintainers) {
  if (!item.is_object()) return;
  auto comments = item.find("comments");
  if (comments == item.end() || !comments->is_array()) return;
  for (Json& c : *comments) {
    if (is_maintainer_comment(c) == maintainers) compact_comment(c, limit, elements);
  }
}

}  // namespace

void truncate_maintainer_comments(Json& item, size_t limit, Json* elements) {
  truncate_comments(item, limit, elements, true);
}

void truncate_other_comments(Json& item, size_t limit, Json* elements) {
  truncate_comments(item, limit, elements, false);
}

}  // namespace ombrix::mcp::github
