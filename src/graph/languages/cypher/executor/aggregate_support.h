// Pieces shared by the two aggregation paths (the grouped table and the
// streaming fold): the numeric total behind sum and avg, the set that makes
// a number count once under DISTINCT, the simple aggregate kinds and their
// per-group accumulator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"
#include "datatypes/values.h"
#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

inline constexpr std::string_view kSumOverflow =
    "sum() overflow: the total of the integer values lies outside the 64-bit integer range";

// The total of the numbers fed to sum/avg. Integers (Int64, UniqueId) are
// added exactly in 128 bits and floats apart, so a sum of integers is exact.
// The kind of a sum follows the value of the group's first row: Int64 when
// that value is an integer (an Int64, or a UniqueId node id) and the total
// is a whole number an Int64 holds,
// Float64 otherwise (a first row whose value is Null or a float included).
struct NumericTotal {
  enum class First : uint8_t { Unseen, Integer, Other };

  __int128 integers = 0;
  double floats = 0.0;
  uint64_t count = 0;
  bool any_float = false;
  First first = First::Unseen;
  // Where the first value stood, for folds that meet rows out of order (the
  // earlier position wins when two partial totals are merged).
  size_t first_at = 0;

  // Adds UniqueId, Int64 and Float64 values; every other kind is ignored.
  // A group's first value is noted here too, unless note() saw one before.
  void add(const Value& v);
  // Notes the value of a row, whatever its kind, as the group's first value
  // when none was noted yet (or when `at` lies before the one noted).
  void note(const Value& v, size_t at = 0) {
    note_first(v.is(ValueTag::Int64) || v.is(ValueTag::UniqueId), at);
  }
  void note_first(bool integer, size_t at = 0) {
    if (first != First::Unseen && at >= first_at) return;
    first = integer ? First::Integer : First::Other;
    first_at = at;
  }
  void merge(const NumericTotal& other);
  // Int64 0 without numbers; for a first value that is an Int64: the exact
  // Int64 total of integers only (an overflow error when it leaves the
  // Int64 range), or the Int64 of a whole mixed total that an Int64 holds;
  // else Float64.
  ExecResult<Value> sum() const;
  // Float64 total / count, Null without numbers.
  Value average() const;
};

// DISTINCT over numbers: a number is taken once per value of its 64-bit
// float form (1 and 1.0 are one number, 0.0 and -0.0 two), except that
// integers too large for an exact double are told apart by their own value.
class DistinctNumbers {
 public:
  // True when `v` is a number not taken before (it is then remembered).
  bool take(const Value& v);
  void merge(const DistinctNumbers& other) {
    bits_.insert(other.bits_.begin(), other.bits_.end());
    wide_.insert(other.wide_.begin(), other.wide_.end());
  }

 private:
  absl::flat_hash_set<uint64_t> bits_;
  absl::flat_hash_set<int64_t> wide_;
};

// The aggregates that both paths can fold row by row.
enum class AggregateKind : uint8_t { CountRows, CountValues, Sum, Average, Min, Max };

// The kind of a call written `name(arg)`: count(*) counts rows; nothing for
// names outside count, sum, avg/mean/average, min and max.
std::optional<AggregateKind> simple_aggregate_kind(std::string_view name, bool star_argument);

// One simple aggregate of one group, folded value by value.
struct Accumulator {
  std::optional<Value> best;  // min or max so far
  NumericTotal total;
  uint64_t count = 0;

  // A Null value changes nothing. Min/Max keep the earlier value on ties and
  // on values without an order against it.
  void add(const Value& v, AggregateKind kind);
  // Folds a later group's accumulator into this one.
  void merge(Accumulator&& later, AggregateKind kind);
  ExecResult<Value> result(AggregateKind kind) const;
};

// One element of a group key: a value, or (while rows are read) the node
// whose property the key item reads, resolved to the value at the end so a
// node's property is read once however many rows bind it.
struct KeyElem {
  bool node = false;
  Value value;  // the value, or Value::node_ref(index) for a node identity

  friend bool operator==(const KeyElem& a, const KeyElem& b) { return a.node == b.node && a.value == b.value; }
  template <class H>
  friend H AbslHashValue(H h, const KeyElem& k) {
    return H::combine(std::move(h), k.node, k.value);
  }
};
using GroupKey = absl::InlinedVector<KeyElem, 2>;

// True when a value element holds a NaN: such a key equals no other key.
bool key_holds_nan(const GroupKey& key);

// Groups keyed by equal keys, in order of creation. Each key is stored once,
// in its group; the hash index holds group positions. A key holding a NaN
// equals no other key, so it always starts a group of its own (and never
// enters the index, whose equality must be reflexive).
template <class Payload>
class GroupTable {
 public:
  struct Entry {
    GroupKey key;
    Payload payload;
  };

  GroupTable() : index_(0, Hash{&groups_}, Eq{&groups_}) {}
  GroupTable(const GroupTable&) = delete;
  GroupTable& operator=(const GroupTable&) = delete;

  // The position of the group of `key`, created when new and `may_create`;
  // -1 when the key is new and may not create a group.
  int64_t find_or_add(GroupKey&& key, bool may_create) {
    const bool nan = key_holds_nan(key);
    if (!nan) {
      auto it = index_.find(key);
      if (it != index_.end()) return static_cast<int64_t>(*it);
    }
    if (!may_create) return -1;
    const auto pos = static_cast<uint32_t>(groups_.size());
    groups_.push_back(Entry{std::move(key), Payload{}});
    if (!nan) index_.insert(pos);
    return pos;
  }
  // The entries, to be moved out once grouping is done.
  std::vector<Entry>& groups() { return groups_; }
  size_t size() const { return groups_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    const std::vector<Entry>* groups;
    size_t operator()(const GroupKey& k) const { return absl::HashOf(k); }
    size_t operator()(uint32_t pos) const { return absl::HashOf((*groups)[pos].key); }
  };
  struct Eq {
    using is_transparent = void;
    const std::vector<Entry>* groups;
    const GroupKey& key(const GroupKey& k) const { return k; }
    const GroupKey& key(uint32_t pos) const { return (*groups)[pos].key; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return key(a) == key(b); }
  };

  std::vector<Entry> groups_;
  absl::flat_hash_set<uint32_t, Hash, Eq> index_;
};

// Whether grouping keys `keys` (folded item expressions) that all read the
// one node variable `var` tell its nodes apart: one of them is the node
// itself, or its id on a variable of one node type (a node's id is unique
// within its type). Such keys can group by the node, their values read
// once for each group that comes out; groups with equal values never meet.
bool keys_identify_node(const std::vector<Expression>& keys, std::string_view var, bool typed);

// `e` is a literal Star (the argument of count(*)).
inline bool is_star(const Expression& e) { return e.tag() == ExprTag::Star; }

}  // namespace ombrix::cypher
