// Role words of the column_types argument of the loaders: words that say a
// column gives a node's location, a named point or shape, its geometry, or
// one end of its validity in time. Each parser turns the words into the
// configuration record of the type and rewrites every role word into the
// plain type name its column is loaded as, so that the frame conversion only
// ever sees names it knows.
//
// Pure: the binding layer reads the Python dict into (column, type) pairs,
// calls these and builds the rewritten dict from the pairs handed back.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "graph/schema_records.h"

namespace ombrix {

// (column name, type name) in the caller's dict order.
using ColumnTypePairs = std::vector<std::pair<std::string, std::string>>;

template <class Config>
struct ColumnRoleResult {
  std::optional<Config> config;  // none when no role word was seen
  ColumnTypePairs types;         // the pairs to hand on (unchanged when none was seen)
};

// Spatial words, matched on the lower-cased type name: "location.lat",
// "location.lon" (loaded as "float"), "geometry" (as "str"),
// "point.<name>.lat" / "point.<name>.lon" ("float") and "shape.<name>"
// ("str"). Point and shape names are lower case. Fails with the ValueError
// text for a malformed point word, an incomplete location or an incomplete
// point.
Expected<ColumnRoleResult<SpatialConfig>, std::string> parse_spatial_column_types(
    const ColumnTypePairs& types);

// Temporal words, matched on the lower-cased type name: "validfrom" and
// "validto", both loaded as "datetime". Both or neither must be given.
Expected<ColumnRoleResult<TemporalConfig>, std::string> parse_temporal_column_types(
    const ColumnTypePairs& types);

}  // namespace ombrix
