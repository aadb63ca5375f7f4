// Filter conditions, condition maps and sort keys: the data the fluent
// methods narrow and order node lists by.
//
// A condition map holds at most one condition per property name; a node
// passes a map when every condition holds for its value of that property.
// This header holds the data model only (building, copying, comparing and
// printing conditions); evaluating them belongs to the filtering engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "datatypes/values.h"

namespace ombrix {

class FilterCondition {
 public:
  // One value to compare with.
  struct Equals { Value value; };
  struct NotEquals { Value value; };
  struct GreaterThan { Value value; };
  struct GreaterThanEquals { Value value; };
  struct LessThan { Value value; };
  struct LessThanEquals { Value value; };
  // Membership: holds when the value equals at least one element.
  struct In { std::vector<Value> values; };
  // Both ends inclusive.
  struct Between { Value min; Value max; };
  struct IsNull {};
  struct IsNotNull {};
  // Text tests: hold only when both sides are Strings.
  struct Contains { Value value; };
  struct StartsWith { Value value; };
  struct EndsWith { Value value; };
  // The pattern text; compiling it is the evaluator's business.
  struct Regex { std::string pattern; };
  // The inner condition does not hold. Copying copies the inner condition.
  struct Not { Box<FilterCondition> inner; };

  // Alternatives in this order; the index is kind().
  using Variant = std::variant<Equals, NotEquals, GreaterThan, GreaterThanEquals, LessThan, LessThanEquals,
                               In, Between, IsNull, IsNotNull, Contains, StartsWith, EndsWith, Regex, Not>;

  enum class Kind : uint8_t {
    Equals, NotEquals, GreaterThan, GreaterThanEquals, LessThan, LessThanEquals,
    In, Between, IsNull, IsNotNull, Contains, StartsWith, EndsWith, Regex, Not,
  };

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  FilterCondition(V&& v) : v_(std::forward<V>(v)) {}

  // Wraps `inner` in Not.
  // Out of line (filtering.cpp): boxing a condition moves it, which visits
  // every kind.
  static FilterCondition negate(FilterCondition inner);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }

  // "Equals(Int64(5))", "In([Int64(1), String(\"a\")])",
  // "Between(Int64(1), Int64(3))", "IsNull", "Regex(\"^a\")",
  // "Not(Contains(String(\"x\")))".
  std::string debug_text() const;
  void append_debug_text(std::string& out) const;

  // Same variant and equal payloads, values compared by Value equality (so a
  // condition holding a NaN is not equal to itself, as the NaN is not).
  friend bool operator==(const FilterCondition& a, const FilterCondition& b);

 private:
  Variant v_;
};

// "Equals", "Not", ... for a kind.
const char* filter_condition_kind_name(FilterCondition::Kind kind);

// Property name -> condition, one condition per name. Entries keep the order
// in which they were first inserted, so walks over a map (index shortcuts,
// the display of a selection's operations) are repeatable. Maps are small,
// so lookups scan.
class ConditionMap {
 public:
  using Entry = std::pair<std::string, FilterCondition>;
  using const_iterator = std::vector<Entry>::const_iterator;

  ConditionMap() = default;

  // Inserts or replaces (a replaced entry keeps its place); true when new.
  bool insert_or_assign(std::string name, FilterCondition condition);
  const FilterCondition* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Removes the entry; true when there was one.
  bool erase(std::string_view name);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

  // "{name: Equals(Int64(5)), other: IsNull}" in entry order.
  std::string debug_text() const;

  // Equal as maps: the same names with equal conditions, in any order.
  friend bool operator==(const ConditionMap& a, const ConditionMap& b);

 private:
  std::vector<Entry> entries_;
};

// One key of a sort specification.
struct SortKey {
  std::string field;
  bool ascending = true;
  friend bool operator==(const SortKey&, const SortKey&) = default;
};

// Sort keys applied in order: the first decides, later ones break ties.
using SortSpec = std::vector<SortKey>;

// Whether `pattern` compiles as a filter regular expression; the error is
// the regex engine's own text. Filter patterns use a linear-time syntax: no
// look-around, no back-references, UTF-8 and case-sensitive by default,
// matched unanchored.
Expected<void, std::string> regex_compiles(std::string_view pattern);

}  // namespace ombrix
