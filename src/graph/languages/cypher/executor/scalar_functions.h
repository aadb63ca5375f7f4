// The function families behind call_scalar_function, each in its own file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/unicode_text.h"  // the Unicode helpers the text family shares

namespace ombrix::cypher {

// The largest list range() builds; beyond it the call fails instead of
// exhausting memory.
inline constexpr uint64_t kMaxRangeValues = 100'000'000;

// The text family (left, right, substring, trims, replace, split, reverse,
// case mapping, tostring and the text_* functions). Counts and cuts by
// Unicode scalar values; case mapping and white space follow Unicode.
bool is_text_function(std::string_view name);
ExecResult<Value> call_text_function(const CypherExecutor& ex, std::string_view name,
                                     const std::vector<Expression>& args, const BindingRow& row);

// The dates and durations (date, datetime, date_diff, duration,
// duration.between), the validity tests valid_at and valid_during, and the
// ts_* functions over node timeseries channels.
bool is_temporal_function(std::string_view name);
ExecResult<Value> call_temporal_function(const CypherExecutor& ex, std::string_view name,
                                         const std::vector<Expression>& args, const BindingRow& row);

// The spatial family (point, latitude, longitude, distance, contains,
// intersects, centroid, area, perimeter and the geom_* functions).
bool is_spatial_function(std::string_view name);
ExecResult<Value> call_spatial_function(const CypherExecutor& ex, std::string_view name,
                                        const std::vector<Expression>& args, const BindingRow& row);
// vector_score, embedding_norm and text_score (vector_functions.cpp).
ExecResult<Value> call_vector_function(const CypherExecutor& ex, std::string_view name,
                                       const std::vector<Expression>& args, const BindingRow& row);

}  // namespace ombrix::cypher
