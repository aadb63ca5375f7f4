// The ordering of sort keys: a strict weak order over every pair of values,
// so that a sort never sees an inconsistent comparator.
//
// Numbers of all kinds compare by exact value (an Int64 against a Float64
// without rounding the integer). NaN sorts after every number and equal to
// any other NaN. Values of other kinds are grouped by kind in a fixed rank
// (Null, numbers, NaN, then String, Boolean, DateTime, Point, NodeRef,
// Duration, Node, Relationship, Path, List, Map); Strings compare by bytes,
// Booleans false before true, dates by day; the remaining kinds have no
// order among themselves and compare equal, so a stable sort keeps them in
// input order.
#pragma once

#include <vector>

#include "datatypes/values.h"
#include "graph/languages/cypher/parser/expression.h"

namespace ombrix::cypher {

// Negative, zero or positive.
int sort_compare_values(const Value& a, const Value& b);

// Where an item puts Null: NULLS FIRST / LAST as written, else last when
// ascending and first when descending.
inline bool nulls_last_of(const OrderItem& item) {
  return item.nulls ? *item.nulls == NullsOrder::Last : item.ascending;
}

// The ORDER BY comparison of two rows' keys (one per item, in item order):
// true when the row with keys `a` comes strictly before the row with `b`.
// Null placement is decided before, and independently of, the direction.
// Numbers compare exactly (as sort_compare_values does); other values by the
// query ordering, where two values without an order (a text and a number,
// a NaN) count as equal and the next key decides. That relation is not a
// strict weak order, so callers sort with a merge that never relies on one.
bool order_keys_less(const Value* a, const Value* b, const std::vector<OrderItem>& items,
                     const std::vector<bool>& nulls_last);

}  // namespace ombrix::cypher
