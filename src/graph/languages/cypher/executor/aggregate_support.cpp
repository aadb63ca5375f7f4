/*
 * Folds values into counts, sums, averages, minima and maxima for one group, and decides when two
 * numbers count as the same under DISTINCT. Values enter through Accumulator::add, which passes
 * sum and average input on to a NumericTotal; partial accumulators are joined with merge, and
 * result reads the answer at the end. The same kind must be passed to add, merge and result, since
 * the accumulator does not store it. The remaining helpers recognise simple aggregate calls and
 * examine group keys.
 */
#include "graph/languages/cypher/executor/aggregate_support.h"

#include <bit>
#include <cmath>
#include <limits>

#include "graph/core/value_operations.h"
#include "graph/languages/cypher/executor/where_clause.h"

namespace ombrix::cypher {

namespace {

// Held as 128-bit values so the range test in sum() compares against the 128-bit total without
// narrowing it first.
constexpr __int128 kInt64Min = std::numeric_limits<int64_t>::min();
constexpr __int128 kInt64Max = std::numeric_limits<int64_t>::max();

// Integers of at most 53 bits convert to a double and back unchanged.
constexpr int64_t kExactDoubleInt = int64_t{1} << 53;

}  // namespace

void NumericTotal::add(const Value& v) {
  // This runs before the type switch, so a first value that is not a number still settles the kind
  // of the sum.
  if (first == First::Unseen) note(v);
  switch (v.tag()) {
    case ValueTag::Int64: integers += v.as_int64(); break;
    case ValueTag::UniqueId: integers += v.as_unique_id(); break;
    case ValueTag::Float64:
      floats += v.as_float64();
      any_float = true;
      break;
    default: return;
  }
  // Reached by numbers only, because the default case returns early; average() relies on this as
  // its divisor.
  ++count;
}

void NumericTotal::merge(const NumericTotal& other) {
  integers += other.integers;
  floats += other.floats;
  count += other.count;
  any_float = any_float || other.any_float;
  // The guard keeps an empty partial total from being recorded as a non-integer first value. At
  // equal positions the kind already noted here stays.
  if (other.first != First::Unseen) note_first(other.first == First::Integer, other.first_at);
}

ExecResult<Value> NumericTotal::sum() const {
  if (count == 0) return Value::int64(0);
  if (first == First::Integer) {
    if (!any_float) {
      // Only the final total is tested: the largest Int64 plus 1 plus -1 passes, whatever the
      // order of the rows.
      if (integers < kInt64Min || integers > kInt64Max) return unexpected(std::string(kSumOverflow));
      return Value::int64(static_cast<int64_t>(integers));
    }
    // A whole total beyond the Int64 range stays a float rather than being
    // cut to a bound, which would be another number.
    const double total = static_cast<double>(integers) + floats;
    // The upper bound is strict because 2^63 is itself a double but no Int64. With an integer
    // first, 2 + 0.5 + 0.5 gives Int64 3, while 2 + 0.5 gives Float64 2.5.
    if (std::trunc(total) == total && total >= -9223372036854775808.0 && total < 9223372036854775808.0)
      return Value::int64(static_cast<int64_t>(total));
    return Value::float64(total);
  }
  return Value::float64(static_cast<double>(integers) + floats);
}

Value NumericTotal::average() const {
  if (count == 0) return Value::null();
  if (!any_float) {
    // The exact total divided once, so large integers keep their precision.
    return Value::float64(static_cast<double>(static_cast<long double>(integers) / static_cast<long double>(count)));
  }
  return Value::float64((static_cast<double>(integers) + floats) / static_cast<double>(count));
}

bool DistinctNumbers::take(const Value& v) {
  int64_t i = 0;
  switch (v.tag()) {
    case ValueTag::Int64: i = v.as_int64(); break;
    case ValueTag::UniqueId: i = v.as_unique_id(); break;
    case ValueTag::Float64: return bits_.insert(std::bit_cast<uint64_t>(v.as_float64())).second;
    default: return false;
  }
  // Within this range each integer has its own double, so 1 shares the entry of 1.0.
  if (i >= -kExactDoubleInt && i <= kExactDoubleInt) {
    return bits_.insert(std::bit_cast<uint64_t>(static_cast<double>(i))).second;
  }
  // A large integer equal to a float already taken is the same number.
  const double d = static_cast<double>(i);
  // The range test must precede the cast back, which is undefined for a double outside Int64; the
  // largest Int64 rounds up to 2^63 and stops there. 2^53 + 1 rounds to 2^53, fails the round trip
  // and is kept by its own value.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && static_cast<int64_t>(d) == i &&
      bits_.contains(std::bit_cast<uint64_t>(d))) {
    return false;
  }
  return wide_.insert(i).second;
}

bool key_holds_nan(const GroupKey& key) {
  for (const KeyElem& k : key) {
    // Node elements are skipped, as they hold a node reference rather than a property value.
    if (!k.node && value_holds_nan(k.value)) return true;
  }
  return false;
}

std::optional<AggregateKind> simple_aggregate_kind(std::string_view name, bool star_argument) {
  if (name == "count") return star_argument ? AggregateKind::CountRows : AggregateKind::CountValues;
  if (star_argument) return std::nullopt;
  if (name == "sum") return AggregateKind::Sum;
  if (name == "avg" || name == "mean" || name == "average") return AggregateKind::Average;
  if (name == "min") return AggregateKind::Min;
  if (name == "max") return AggregateKind::Max;
  return std::nullopt;
}

void Accumulator::add(const Value& v, AggregateKind kind) {
  // Noted ahead of the Null test: the rows Null, 2, 3 sum to Float64 5.0, not Int64 5.
  if (kind == AggregateKind::Sum) total.note(v);
  if (v.is_null()) return;
  switch (kind) {
    case AggregateKind::CountRows:
    // Nulls have already returned, so a caller counting rows raises count itself, as
    // aggregated_entry_columns does.
    case AggregateKind::CountValues: ++count; break;
    case AggregateKind::Sum:
    case AggregateKind::Average: total.add(v); break;
    case AggregateKind::Min:
      if (!best || compare_values(v, *best) == std::partial_ordering::less) best = v;
      break;
    case AggregateKind::Max:
      if (!best || compare_values(v, *best) == std::partial_ordering::greater) best = v;
      break;
  }
}

void Accumulator::merge(Accumulator&& later, AggregateKind kind) {
  count += later.count;
  total.merge(later.total);
  if (later.best) {
    const auto wanted = kind == AggregateKind::Min ? std::partial_ordering::less : std::partial_ordering::greater;
    // Only a strictly better value replaces the current one, so ties keep the earlier group's
    // value.
    if (!best || compare_values(*later.best, *best) == wanted) best = std::move(later.best);
  }
}

ExecResult<Value> Accumulator::result(AggregateKind kind) const {
  switch (kind) {
    case AggregateKind::CountRows:
    case AggregateKind::CountValues: return Value::int64(static_cast<int64_t>(count));
    // Sum is the one kind that can fail here, on integer overflow.
    case AggregateKind::Sum: return total.sum();
    case AggregateKind::Average: return total.average();
    case AggregateKind::Min:
    case AggregateKind::Max: return best ? *best : Value::null();
  }
  return Value::null();
}

bool keys_identify_node(const std::vector<Expression>& keys, std::string_view var, bool typed) {
  bool identified = false;
  for (const Expression& k : keys) {
    if (const auto* v = k.as<expr::Variable>()) {
      if (v->name != var) return false;
      identified = true;
    } else if (const auto* p = k.as<expr::PropertyAccess>()) {
      if (p->variable != var) return false;
      // A property of the variable is allowed beside an identifying key but does not identify by
      // itself: n.name with n.id passes when typed, n.name alone does not. An empty key list gives
      // false.
      identified = identified || (typed && p->property == "id");
    } else {
      return false;
    }
  }
  return identified;
}

}  // namespace ombrix::cypher
