/*
 * Prints and compares filter conditions, keeps them by property name in an insertion-ordered list,
 * and tests whether a regex pattern compiles. Printing and equality both visit the variant and
 * choose a branch at compile time by payload type, recursing through Not. ConditionMap builds on
 * them: its text and its equality delegate to the conditions it holds. No condition is evaluated
 * against a node here.
 */
#include "graph/core/filtering.h"

#include <re2/re2.h>

#include <algorithm>

#include "common/text.h"

namespace ombrix {

namespace {

constexpr const char* kKindNames[] = {
    "Equals", "NotEquals", "GreaterThan", "GreaterThanEquals", "LessThan", "LessThanEquals", "In", "Between",
    "IsNull", "IsNotNull", "Contains", "StartsWith", "EndsWith", "Regex", "Not",
};
// Checks the count only: two swapped names would still compile, so the table must be kept in the
// order of Kind.
static_assert(std::size(kKindNames) == std::variant_size_v<FilterCondition::Variant>);

// Matches the nine alternatives whose payload is a single field called value, so that printing and
// equality handle them in one branch.
template <class T>
concept OneValue = requires(const T& t) {
  { t.value } -> std::convertible_to<const Value&>;
};

// Order and duplicates count: [1, 2] differs from [2, 1]. Sizes are compared first because
// std::equal takes its length from a and would read past the end of a shorter b.
bool values_same(const std::vector<Value>& a, const std::vector<Value>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), Value::eq);
}

}  // namespace

const char* filter_condition_kind_name(FilterCondition::Kind kind) {
  auto i = static_cast<size_t>(kind);
  return i < std::size(kKindNames) ? kKindNames[i] : "?";
}

void FilterCondition::append_debug_text(std::string& out) const {
  out += filter_condition_kind_name(kind());
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (OneValue<T>) {
          out += '(';
          c.value.append_debug_text(out);
          out += ')';
        } else if constexpr (std::is_same_v<T, In>) {
          out += "([";
          for (size_t i = 0; i < c.values.size(); ++i) {
            if (i) out += ", ";
            c.values[i].append_debug_text(out);
          }
          out += "])";
        } else if constexpr (std::is_same_v<T, Between>) {
          out += '(';
          c.min.append_debug_text(out);
          out += ", ";
          c.max.append_debug_text(out);
          out += ')';
        } else if constexpr (std::is_same_v<T, Regex>) {
          out += '(';
          append_debug_quoted(out, c.pattern);
          out += ')';
        } else if constexpr (std::is_same_v<T, Not>) {
          out += '(';
          // Recursion nests the text: negating IsNull prints "Not(IsNull)", and a double negation
          // is not collapsed.
          c.inner->append_debug_text(out);
          out += ')';
        }
        // IsNull and IsNotNull print their name alone.
      },
      v_);
}

FilterCondition FilterCondition::negate(FilterCondition inner) { return Not{Box<FilterCondition>(std::move(inner))}; }

std::string FilterCondition::debug_text() const {
  std::string out;
  append_debug_text(out);
  return out;
}

bool operator==(const FilterCondition& a, const FilterCondition& b) {
  // Equal indexes ensure that std::get below finds the same alternative instead of throwing.
  if (a.v_.index() != b.v_.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.v_);
        if constexpr (OneValue<T>) {
          return Value::eq(x.value, y.value);
        } else if constexpr (std::is_same_v<T, FilterCondition::In>) {
          return values_same(x.values, y.values);
        } else if constexpr (std::is_same_v<T, FilterCondition::Between>) {
          return Value::eq(x.min, y.min) && Value::eq(x.max, y.max);
        } else if constexpr (std::is_same_v<T, FilterCondition::Regex>) {
          return x.pattern == y.pattern;
        } else if constexpr (std::is_same_v<T, FilterCondition::Not>) {
          return *x.inner == *y.inner;
        } else {
          // A new kind with a payload needs its own branch above; landing here would make any two
          // of its conditions equal.
          return true;  // IsNull, IsNotNull
        }
      },
      a.v_);
}

bool ConditionMap::insert_or_assign(std::string name, FilterCondition condition) {
  for (auto& e : entries_) {
    if (e.first == name) {
      e.second = std::move(condition);
      return false;
    }
  }
  entries_.emplace_back(std::move(name), std::move(condition));
  return true;
}

// The result points into entries_, so inserting a new name or erasing one can leave it dangling.
const FilterCondition* ConditionMap::find(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.first == name) return &e.second;
  return nullptr;
}

bool ConditionMap::erase(std::string_view name) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == name; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::string ConditionMap::debug_text() const {
  std::string out = "{";
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i) out += ", ";
    out += entries_[i].first;
    out += ": ";
    entries_[i].second.append_debug_text(out);
  }
  out += '}';
  return out;
}

// One direction is enough: names are unique within a map, so with equal sizes, finding each name
// of a in b leaves no extra name in b.
bool operator==(const ConditionMap& a, const ConditionMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, cond] : a) {
    const FilterCondition* other = b.find(name);
    if (!other || !(*other == cond)) return false;
  }
  return true;
}

// Compiles the pattern just to read its status, then discards it. Passing the length means the
// view need not be null-terminated.
Expected<void, std::string> regex_compiles(std::string_view pattern) {
  // Quiet: a bad user pattern is reported to the caller, not logged.
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
  if (!re.ok()) return unexpected(std::string(re.error()));
  return {};
}

}  // namespace ombrix
