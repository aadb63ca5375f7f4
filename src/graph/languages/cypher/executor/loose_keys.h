// The keys an exact-Value lookup (a hash map or a property index, which
// tell Int64 1 from Float64 1.0) must ask so that it finds everything the
// query equality (values_equal) calls equal to a value.
#pragma once

#include <optional>
#include <vector>

#include "datatypes/values.h"

namespace ombrix::cypher {

// Every structurally distinct value w with values_equal(w, v), possibly with
// a few more (callers that must be exact check candidates afterwards): for
// numbers the same number in the other numeric kinds, for a text its
// ["..."] list form and, for list-form text, the inner text. Empty for
// Null and NaN, which equal nothing. None when the keys cannot be listed:
// an integral float from 2^53 up equals many integers.
std::optional<std::vector<Value>> loose_equal_keys(const Value& v);

}  // namespace ombrix::cypher
