/*
 * Builds an Aho-Corasick automaton over byte patterns and finds the longest pattern at each start
 * offset of a text. The constructor inserts the patterns into a trie, then links its nodes
 * breadth-first; `step` follows those links, and `longest_by_start` drives it to fill the arrays
 * that `scan` reads.
 */
#include "code_tree/builder/name_automaton.h"

#include <deque>

namespace ombrix::code_tree {

NameAutomaton::NameAutomaton(const std::vector<std::string_view>& patterns) {
  nodes_.emplace_back();
  lengths_.reserve(patterns.size());
  std::vector<std::vector<std::pair<unsigned char, int32_t>>> children(1);
  bool any = false;
  for (uint32_t i = 0; i < patterns.size(); ++i) {
    std::string_view p = patterns[i];
    lengths_.push_back(static_cast<uint32_t>(p.size()));
    if (p.empty()) continue;
    any = true;
    int32_t at = 0;
    for (unsigned char c : p) {
      int32_t next = child(at, c);
      if (next < 0) {
        next = static_cast<int32_t>(nodes_.size());
        Node n;
        n.depth = nodes_[at].depth + 1;
        nodes_.push_back(n);
        children.emplace_back();
        children[at].push_back({c, next});
        edges_[(static_cast<uint64_t>(at) << 8) | c] = next;
      }
      at = next;
    }
    // The first of two equal patterns keeps the node, so a match carries the lower index.
    if (nodes_[at].pattern < 0) nodes_[at].pattern = static_cast<int32_t>(i);
  }
  // An empty `lengths_` is how `scan` knows that there is nothing to look for.
  if (!any) lengths_.clear();
  // Breadth-first, so that every fail target is final before it is used.
  std::deque<int32_t> queue;
  for (auto [c, n] : children[0]) queue.push_back(n);
  while (!queue.empty()) {
    int32_t at = queue.front();
    queue.pop_front();
    const int32_t fail = nodes_[at].fail;
    nodes_[at].output = nodes_[fail].pattern >= 0 ? fail : nodes_[fail].output;
    for (auto [c, n] : children[at]) {
      // `fail` is shallower than `at`, so `step` meets only finished links. With "he" and "she",
      // the node of "she" fails to that of "he".
      nodes_[n].fail = at == 0 ? 0 : step(fail, c);
      queue.push_back(n);
    }
  }
}

int32_t NameAutomaton::step(int32_t node, unsigned char c) const {
  for (;;) {
    int32_t next = child(node, c);
    if (next >= 0) return next;
    if (node == 0) return 0;
    node = nodes_[node].fail;
  }
}

void NameAutomaton::longest_by_start(std::string_view text, std::vector<uint32_t>& length,
                                     std::vector<uint32_t>& pattern) const {
  length.assign(text.size(), 0);
  pattern.assign(text.size(), 0);
  int32_t at = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    at = step(at, static_cast<unsigned char>(text[i]));
    // Every pattern ending at byte i: this node's own, then those on its
    // output chain, each shorter than the one before.
    for (int32_t n = nodes_[at].pattern >= 0 ? at : nodes_[at].output; n > 0; n = nodes_[n].output) {
      const uint32_t len = nodes_[n].depth;
      // A two-byte pattern ending at byte 4 starts at 4 + 1 - 2 = 3.
      const size_t start = i + 1 - len;
      if (len > length[start]) {
        length[start] = len;
        pattern[start] = static_cast<uint32_t>(nodes_[n].pattern);
      }
    }
  }
}

}  // namespace ombrix::code_tree
