// Whether a node is valid at a date or during a period, by its type's
// temporal configuration.
//
// The bounds are the node's fields named by the configuration (read like any
// field, so "id" and "title" name the id and title). Only a DateTime value
// bounds: a missing field, a Null or a value of any other kind (a string
// holding a date included) leaves that end open. Both ends are inclusive.
#pragma once

#include "datatypes/date.h"
#include "graph/schema_records.h"

namespace ombrix {

struct NodeData;
struct EdgeData;

// Not valid when valid_from is a date after `date` or valid_to a date
// before it.
bool is_valid_at(const NodeData& node, const TemporalConfig& config, Date date);

// Not valid during [start, end] when valid_from is a date after `end` or
// valid_to a date before `start`; touching ends overlap.
bool overlaps(const NodeData& node, const TemporalConfig& config, Date start, Date end);

}  // namespace ombrix
