// Whether (and how often) a connection of one type joins two given nodes,
// read from the per-type lists of typed_adjacency.h: the far ends of the
// first node are searched for the second, instead of walking its
// connection records and testing each one.
//
// A node's run of far ends is in list order, so a long run is searched
// after sorting: each entry keeps, beside it, a copy of its runs in
// ascending order, made once the lookups have scanned about a quarter of
// the entry's far ends one by one (about what sorting costs), and dropped
// with the entry, so it never outlives a change to the graph. Short runs
// are scanned: one or two cache lines either way.
#pragma once

#include <cstdint>

#include "graph/storage/typed_adjacency.h"

namespace ombrix {

// The number of far ends equal to `to` in the run of `from`: the
// connections of the entry's type and direction from `from` to `to`,
// parallel ones each counted. Safe on many threads at once.
uint32_t typed_pair_count(const TypedAdjacency& lists, uint32_t from, uint32_t to);

}  // namespace ombrix
