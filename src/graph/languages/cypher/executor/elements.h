// Graph elements held as values. After WITH n AS a, an UNWIND of collect(n)
// or an item taken from a list ([n][0], head(collect(n))), a variable holds a
// Node, Relationship or Path value instead of a binding. Such a value still
// stands for the live element it was built from: these lookups are the one
// place that turns a name into a node, relationship or path, so every
// clause and function that takes an element accepts either form and reads
// or writes the graph, never the copy inside the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

// The node a Node or NodeRef value stands for.
std::optional<uint32_t> value_node(const Value& v);
// The relationship of a Relationship value, with the stored ends it records.
std::optional<EdgeBinding> value_edge(const Value& v);
// The path of a Path value: its first node, then one hop per relationship.
// None for a path that lost a node (one gone when the value was built).
std::optional<PathBinding> value_path(const Value& v);

// The node `name` stands for in `row`: its node binding, else a Node or
// NodeRef value. Whether the node still exists is the caller's question.
std::optional<uint32_t> element_node(const BindingRow& row, std::string_view name);
// The relationship: its relationship binding, else a Relationship value.
std::optional<EdgeBinding> element_edge(const BindingRow& row, std::string_view name);
// The path: its path binding, else a Path value rebuilt into `storage`;
// nullptr when the name stands for no path.
const PathBinding* element_path(const BindingRow& row, std::string_view name, PathBinding& storage);

// After a projection has bound its columns as values: a node, relationship
// or path binding under a column's name goes, unless the column's value is
// that same element (WITH n keeps n's node binding). From then on the name
// means the value, as written.
void drop_shadowed_bindings(BindingRow& row);

}  // namespace ombrix::cypher
