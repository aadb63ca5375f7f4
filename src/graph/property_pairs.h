// The two shapes a record's own properties take: a hash map from key to
// value, and (key, value) pairs in the record's order.
#pragma once

#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "datatypes/values.h"
#include "graph/interned_key.h"

namespace ombrix {

using PropertyMap = absl::flat_hash_map<InternedKey, Value>;
using PropertyPairs = std::vector<std::pair<InternedKey, Value>>;

}  // namespace ombrix
