// A multi-pattern substring automaton (Aho-Corasick) reporting the
// leftmost-longest, non-overlapping occurrences of a fixed set of byte
// strings: at each scan position the match that starts first wins, among
// those the longest, and the scan resumes after it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace ombrix::code_tree {

class NameAutomaton {
 public:
  struct Match {
    uint32_t pattern;  // index into the pattern list
    size_t start;
    size_t end;  // one past the last byte
  };

  // Empty patterns are ignored.
  explicit NameAutomaton(const std::vector<std::string_view>& patterns);

  // Calls `on_match(Match)` for every match, left to right.
  template <class F>
  void scan(std::string_view text, F&& on_match) const;

  std::vector<Match> find_all(std::string_view text) const {
    std::vector<Match> out;
    scan(text, [&](const Match& m) { out.push_back(m); });
    return out;
  }

 private:
  struct Node {
    int32_t fail = 0;
    int32_t pattern = -1;     // the pattern ending exactly here
    int32_t output = -1;      // nearest node on the fail chain (self excluded) that ends a pattern
    uint32_t depth = 0;
  };
  std::vector<Node> nodes_;
  // (node << 8 | byte) -> child: the trie's edges, sparse.
  absl::flat_hash_map<uint64_t, int32_t> edges_;
  int32_t child(int32_t node, unsigned char c) const {
    auto it = edges_.find((static_cast<uint64_t>(node) << 8) | c);
    return it == edges_.end() ? -1 : it->second;
  }
  // The automaton's transition: the child, else along the fail links.
  int32_t step(int32_t node, unsigned char c) const;
  std::vector<uint32_t> lengths_;

  // For every start offset the longest pattern beginning there (0 = none).
  void longest_by_start(std::string_view text, std::vector<uint32_t>& length,
                        std::vector<uint32_t>& pattern) const;
};

template <class F>
void NameAutomaton::scan(std::string_view text, F&& on_match) const {
  if (text.empty() || lengths_.empty()) return;
  std::vector<uint32_t> length, pattern;
  longest_by_start(text, length, pattern);
  for (size_t i = 0; i < text.size();) {
    if (length[i] == 0) {
      ++i;
      continue;
    }
    on_match(Match{pattern[i], i, i + length[i]});
    i += length[i];
  }
}

}  // namespace ombrix::code_tree
