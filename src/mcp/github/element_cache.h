// The element cache of the github_issues tool: per fetched item (the
// repository name exactly as given, and the number), the drill-down
// elements that compaction set aside, kept for as long as the owning
// object lives. `fetch_issue` is the FETCH mode: a drill-down into a
// cached element, a short summary of what is cached, or a fetch from
// GitHub whose elements replace the cached ones. A result longer than
// 100000 bytes comes back as a preview; the whole text is the element
// "overflow".
//
// No lock of its own: the owner serialises all calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "mcp/github/budget.h"
#include "mcp/github/transport.h"

namespace ombrix::mcp::github {

// What a fetch of one item gives: the compacted text and its elements, or
// the error text.
using ItemFetcher = std::function<Expected<CompactedItem, std::string>(const std::string& repo, uint64_t number)>;

inline constexpr size_t kMaxResultBytes = 100000;
inline constexpr size_t kOverflowPreviewBytes = 40000;

struct FetchRequest {
  std::string repo;
  uint64_t number = 0;
  std::optional<std::string> element_id;
  std::optional<std::string> lines;
  std::optional<std::string> grep;
  uint64_t context = 3;
  bool refresh = false;
};

class ElementCache {
 public:
  // `fetcher` defaults to the GitHub fetch of an issue, pull request or
  // discussion.
  explicit ElementCache(ItemFetcher fetcher = {});

  std::string fetch_issue(const FetchRequest& request);

  // Replaces the item's elements with the members of the JSON object in
  // `text` (members named "_..." are not elements); adds them to the
  // existing ones for `merge_elements`. Text that is not a JSON object
  // changes nothing.
  void store_elements(const std::string& repo, uint64_t number, std::string_view text);
  void merge_elements(const std::string& repo, uint64_t number, std::string_view text);

  // The ids cached for the item, in byte order.
  std::vector<std::string> element_ids(const std::string& repo, uint64_t number) const;
  const Json* find(const std::string& repo, uint64_t number, const std::string& id) const;

 private:
  using Key = std::pair<std::string, uint64_t>;
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<std::string>()(k.first) ^ (k.second * 0x9E3779B97F4A7C15ull); }
  };
  using ElementMap = std::unordered_map<std::string, Json>;

  void put_elements(const std::string& repo, uint64_t number, std::string_view text, bool replace);

  ItemFetcher fetcher_;
  std::unordered_map<Key, ElementMap, KeyHash> items_;
};

// The first `limit` bytes of `text` cut back to a character boundary and
// then before its last line feed (when that is not its first byte).
std::string overflow_preview(std::string_view text, size_t limit);

}  // namespace ombrix::mcp::github
