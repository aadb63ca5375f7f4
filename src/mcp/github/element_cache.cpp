/*
 * Serves a request from elements kept per repository and number, and fetches the item only when
 * none are held or a refresh is asked for. A fetch replaces the item's elements, and a result too
 * large to return is itself added as one more element with only a preview sent back. Drill-down
 * requests branch off first and read what an earlier fetch stored.
 */
#include "mcp/github/element_cache.h"

#include <algorithm>

#include "mcp/github/drill_down.h"
#include "mcp/github/issue_fetch.h"
#include "mcp/github/records.h"
#include "mcp/github/repo_api.h"
#include "mcp/github/text_lines.h"

namespace ombrix::mcp::github {

ElementCache::ElementCache(ItemFetcher fetcher)
    : fetcher_(fetcher ? std::move(fetcher)
                       : ItemFetcher([](const std::string& repo, uint64_t number) { return fetch_issue_full(repo, number); })) {}

// Cuts on a character boundary and then back to the last full line: "ab\ncdef" with limit 5
// becomes "ab\ncd" and then "ab". A newline at position 0 is ignored, as cutting there would leave
// nothing.
std::string overflow_preview(std::string_view text, size_t limit) {
  std::string_view piece = text.substr(0, char_boundary_at_or_before(text, limit));
  size_t nl = piece.rfind('\n');
  if (nl != std::string_view::npos && nl > 0) piece = piece.substr(0, nl);
  return std::string(piece);
}

std::string ElementCache::fetch_issue(const FetchRequest& r) {
  if (r.element_id) return drill_down(*this, r);
  if (auto message = validate_repo_name(r.repo)) return *message;
  // GitHub numbers issues and pull requests from 1; asking for 0 would only
  // cost a request that cannot succeed.
  if (r.number == 0) return "Invalid number 0: issue and pull request numbers start at 1.";
  if (!r.refresh) {
    // An item counts as cached only if it has elements. One that was short enough to need none is
    // fetched again on each call.
    std::vector<std::string> ids = element_ids(r.repo, r.number);
    if (!ids.empty()) {
      return "Cached " + r.repo + "#" + std::to_string(r.number) + " \u2014 " + std::to_string(ids.size()) +
             " elements available: " + join_texts(ids, ", ") +
             "\nUse element_id='...' to drill down, or refresh=True to re-fetch.";
    }
  }
  Expected<CompactedItem, std::string> fetched = fetcher_(r.repo, r.number);
  if (!fetched) return std::move(fetched).error();
  // Must come before the overflow element is merged below, because storing replaces the whole set
  // and would drop it.
  if (fetched->elements) store_elements(r.repo, r.number, *fetched->elements);
  const std::string& text = fetched->text;
  if (text.size() <= kMaxResultBytes) return std::move(fetched->text);
  const uint64_t lines = line_count(text);
  Json overflow = {{"overflow", Json{{"type", "overflow"},
                                     {"total_chars", text.size()},
                                     {"total_lines", lines},
                                     {"content", text}}}};
  merge_elements(r.repo, r.number, overflow.dump(-1, ' ', false, Json::error_handler_t::replace));
  return overflow_preview(text, kOverflowPreviewBytes) + "\n\n... [" + std::to_string(text.size()) + " chars, " +
         std::to_string(lines) +
         " lines \u2014 truncated]\nUse element_id='overflow' with lines='N-M' or grep='pattern' to explore the full "
         "result.";
}

// Text that does not parse to an object leaves the cache as it was, even when replacing. Keys that
// start with an underscore are skipped, so they can neither be listed nor drilled into.
void ElementCache::put_elements(const std::string& repo, uint64_t number, std::string_view text, bool replace) {
  Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_object()) return;
  ElementMap fresh;
  ElementMap& target = replace ? fresh : items_[Key(repo, number)];
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    if (it.key().starts_with('_')) continue;
    target[it.key()] = std::move(*it);
  }
  if (replace) items_[Key(repo, number)] = std::move(fresh);
}

void ElementCache::store_elements(const std::string& repo, uint64_t number, std::string_view text) {
  put_elements(repo, number, text, true);
}

void ElementCache::merge_elements(const std::string& repo, uint64_t number, std::string_view text) {
  put_elements(repo, number, text, false);
}

std::vector<std::string> ElementCache::element_ids(const std::string& repo, uint64_t number) const {
  std::vector<std::string> ids;
  auto it = items_.find(Key(repo, number));
  if (it == items_.end()) return ids;
  for (const auto& [id, _] : it->second) ids.push_back(id);
  // The order is by bytes, not by number: "comment_10" comes before "comment_2".
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The result points into the cache and must not be kept across a store for the same item, which
// replaces its elements.
const Json* ElementCache::find(const std::string& repo, uint64_t number, const std::string& id) const {
  auto it = items_.find(Key(repo, number));
  if (it == items_.end()) return nullptr;
  auto e = it->second.find(id);
  return e == it->second.end() ? nullptr : &e->second;
}

}  // namespace ombrix::mcp::github
