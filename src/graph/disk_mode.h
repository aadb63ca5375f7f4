// What the container's write operations share about a disk graph.
#pragma once


namespace ombrix {

class DirGraph;

// Writes the disk graph's records changed in place (node_weight_mut,
// edge properties) into its stores, so that reads see them, and lets the
// container see the column stores that replaced; nothing in other forms.
// Every write operation ends with it: a disk graph's reads see only what
// was flushed.
void flush_disk_writes(DirGraph& graph);

// Registers in the graph's interner every name its records refer to by key
// or that a disk save writes as a key: the node types of the column stores
// and layouts (also of types left without nodes), the names of the type
// metadata and the properties of each connection type. A graph read from a
// file that named only the keys of its nodes then still resolves all of
// them, and its saves hold every name they refer to.
void intern_referenced_names(DirGraph& graph);

}  // namespace ombrix
