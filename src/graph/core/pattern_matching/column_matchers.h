// Property matchers of a node pattern settled from the columns the graph
// keeps for the pattern's type (storage/node_columns.h): an integer bound
// from the node's stored integer, a text equality from the code of its
// stored text. A few bytes a node instead of the record, for scans over a
// type's whole node list.
//
// A column only speaks for the nodes that store a value of its kind; for
// the others (Null, absent, another kind) the verdict is unsure and the
// caller tests the record, so the answers are the record test's.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "graph/core/pattern_matching/match_records.h"
#include "graph/interned_key.h"
#include "graph/core/pattern_matching/pattern.h"

namespace ombrix {

class DirGraph;
struct NodePropertyColumn;

// One integer range [lo, hi] a node's stored integer must fall in.
struct IntBounds {
  int64_t lo = std::numeric_limits<int64_t>::min();
  int64_t hi = std::numeric_limits<int64_t>::max();
};

// The bounds `m` sets on an integer, for a matcher of integer literals (or
// an integer parameter); none for any other matcher.
std::optional<IntBounds> int_bounds(const PropertyMatcher& m, const PatternParams* params);

// The column over `list` (which the column shares) of stored property
// `key` of the nodes of `type`, or of their titles without a key: of the
// kind of the first integer or text a node holds there (titles: texts
// only), of floats where no node holds either but some a float; entries of nodes of another type and of values of another kind are
// absent. Null when no
// node holds such a value; none once the deadline passed. Built on the
// worker pool.
std::optional<std::shared_ptr<const NodePropertyColumn>> build_node_column(
    const DirGraph& graph, const std::shared_ptr<const std::vector<uint32_t>>& list, InternedKey type,
    std::optional<InternedKey> key, const Deadline& deadline);

class ColumnMatchers {
 public:
  enum class Verdict : uint8_t { Fail, Pass, Unsure };

  // The matchers of `properties` (on nodes of `type`) that a kept column
  // over exactly `list` answers; the others leave every verdict unsure
  // except a failing one. With `may_build`, a column asked for before
  // since the last change is built and kept (so a graph written between
  // every two scans never pays for one).
  ColumnMatchers(const DirGraph& graph, const std::string& type, std::span<const uint32_t> list,
                 const PropertyMatchers& properties, const PatternParams* params, bool may_build = false,
                 const Deadline& deadline = std::nullopt);

  // Some matcher is answered by a column.
  bool any() const { return !entries_.empty(); }
  // The verdict on entry i of the list.
  Verdict at(size_t i) const {
    // One integer bound, the common range test, without the general loop.
    if (one_int_.present) {
      if (!one_int_.present[i]) return Verdict::Unsure;
      const int64_t v = one_int_.ints[i];
      if (v < one_int_.bounds.lo || v > one_int_.bounds.hi) return Verdict::Fail;
      return all_ ? Verdict::Pass : Verdict::Unsure;
    }
    return at_any(i);
  }

 private:
  Verdict at_any(size_t i) const;
  struct OneInt {
    const uint8_t* present = nullptr;  // none: not the one-integer case
    const int64_t* ints = nullptr;
    IntBounds bounds;
  };
  OneInt one_int_;
  struct Entry {
    std::shared_ptr<const NodePropertyColumn> column;  // kept alive for the scan
    IntBounds bounds;                                  // an integer column
    uint32_t code = 0;                                 // a text column: the code of the text asked for
    bool text_missing = false;                         // ... which no node stores
  };
  std::vector<Entry> entries_;
  bool all_ = false;  // every matcher has an entry
};

}  // namespace ombrix
