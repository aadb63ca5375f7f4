// Visited marks of a walk over the graph: one bit per node, reused by every
// walk of the same thread.
//
// A walk reads the mark of every connection's far end at a random place; a
// bit per node keeps the table of a graph of millions of nodes in the
// core's own cache, where a word per node does not fit. The marks a walk
// set are cleared when it ends (the whole table when it set many).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ombrix {

class NodeMarks {
 public:
  // Readies the table for nodes below `bound`; every mark is clear.
  void begin(size_t bound) {
    if (bits_.size() * 64 < bound) bits_.resize((bound + 63) / 64, 0);
  }
  // Marks `n`; false when it was marked already.
  bool mark(uint32_t n) {
    if (size_t{n} >= bits_.size() * 64) bits_.resize(size_t{n} / 64 + 1, 0);
    uint64_t& w = bits_[n >> 6];
    const uint64_t m = uint64_t{1} << (n & 63);
    if (w & m) return false;
    w |= m;
    set_.push_back(n);
    return true;
  }
  // Clears every mark. A word holding a mark holds only marks of this
  // walk, so it is zeroed whole.
  void clear() {
    if (set_.size() > bits_.size() / 8) {
      std::fill(bits_.begin(), bits_.end(), 0);
    } else {
      for (uint32_t n : set_) bits_[n >> 6] = 0;
    }
    set_.clear();
  }

 private:
  std::vector<uint64_t> bits_;
  std::vector<uint32_t> set_;  // the nodes marked since the last clear
};

// Clears the marks when the walk that set them ends, however it ends.
class MarksScope {
 public:
  MarksScope(NodeMarks& marks, size_t bound) : marks_(marks) { marks_.begin(bound); }
  ~MarksScope() { marks_.clear(); }
  MarksScope(const MarksScope&) = delete;
  MarksScope& operator=(const MarksScope&) = delete;

 private:
  NodeMarks& marks_;
};

}  // namespace ombrix
