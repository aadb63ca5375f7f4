// Node lookup by an id a caller typed: the Python methods that take a
// (node type, id) pair accept the id in its text or its number form, since
// a caller rarely knows which one a loader stored.
//
// A lookup runs in two levels. The first takes the id as given, numbers of
// any kind being equal when their values are (Int64 7, UniqueId 7 and 7.0
// are one id). Only when no node answers there does the second try the id
// converted: a decimal text as its integer, an integer as its decimal text,
// and a letter-prefixed text ("Q42") as the number the engine's id index
// reads it as. So an exact match always beats a converted one, and a caller
// that spells an id exactly never meets a node of another form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "datatypes/values.h"
#include "graph/id_index.h"

namespace ombrix {

class DirGraph;
class GraphBackend;

enum class IdMatchLevel : uint8_t { Exact = 0, Converted = 1 };

// The forms of the second level: a text of decimal digits (optional sign)
// as its Int64, an Int64, UniqueId or integral Float64 as its decimal text.
// Empty for anything else.
IdCandidates text_converted_ids(const Value& id);

// The node of `type` whose id matches `id` at `level`, through the type's id
// index (built and kept on first use when `build_index`, else a scan when
// the type has none).
std::optional<uint32_t> find_user_id_at(const DirGraph& g, std::string_view type, const Value& id,
                                        IdMatchLevel level, bool build_index);
// Both levels in order.
std::optional<uint32_t> find_user_id(const DirGraph& g, std::string_view type, const Value& id, bool build_index);
// Both levels by one scan per level of the backend's nodes, building nothing
// (the one-off lookups of the path methods). "Node type cannot be empty" for "".
Expected<std::optional<uint32_t>, std::string> find_user_id_by_scan(const GraphBackend& backend,
                                                                    std::string_view type, const Value& id);

}  // namespace ombrix
