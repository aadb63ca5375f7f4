// Node and connection batches: rows of a load gathered and checked before
// they enter the graph in one pass.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/functional/function_ref.h"
#include "common/result.h"

#include "datatypes/values.h"
#include "graph/schema.h"

namespace ombrix {

class DirGraph;

// ---- node batches [nodes section] ----

// How a load treats a row whose id matches a node that already exists (or
// that an earlier row of the same load created). Declared in this order.
enum class ConflictHandling : uint8_t {
  Replace,   // title replaced when a title column is named; all old properties dropped
  Skip,      // node left untouched, the row counted nowhere
  Update,    // the default: the row's properties overwrite, the others stay
  Preserve,  // title and properties set only where the node has none
  Sum,       // for nodes exactly as Update (connections add numbers)
};

// "replace", "skip", "update", "preserve", "sum".
std::string_view conflict_handling_text(ConflictHandling mode);
// Exact, case-sensitive; none for any other text.
std::optional<ConflictHandling> conflict_handling_from_text(std::string_view text);
// An absent text is Update; an unknown one fails with
// "Unknown conflict handling mode: '{}'. Valid options: 'update' (default),
// 'replace', 'skip', 'preserve', 'sum'".
Expected<ConflictHandling, std::string> parse_conflict_handling(std::optional<std::string_view> text);

// A node to create. `title` is Null when the row has none.
struct NewNodeItem {
  std::string node_type;
  Value id;
  Value title;
  PropertyPairs properties;  // column order; no Null values
};

// A change to a node that exists. An absent title leaves the title alone; a
// present one may be Null (an empty title cell under a named title column).
struct ExistingNodeItem {
  uint32_t node = 0;
  std::optional<Value> title;
  PropertyPairs properties;
  ConflictHandling mode = ConflictHandling::Update;
};

using NodeBatchItem = std::variant<NewNodeItem, ExistingNodeItem>;

// Pending node changes, applied to the graph in one pass per execution.
// Small loads (below 1000 expected rows) are applied once, by finish(); large
// ones every 1000 new nodes and once more at the end.
class NodeBatch {
 public:
  struct Totals {
    uint64_t created = 0;
    uint64_t updated = 0;
    double exec_seconds = 0.0;
  };

  explicit NodeBatch(size_t expected_rows);

  // Queues the item; in the large size class an execution follows as soon
  // as max_batch_size new nodes are pending.
  void add(NodeBatchItem item, DirGraph& graph);
  // The same without the detour through the variant (the row loader's path).
  void add(NewNodeItem item, DirGraph& graph);
  void add(ExistingNodeItem item, DirGraph& graph);
  // Folds a later row of the same new id into the pending new item at
  // `pending` (a position in new_nodes()) under `mode`, as an update of an
  // existing node would treat it; counts one updated node unless the mode is
  // Skip. `title` as for ExistingNodeItem.
  void merge_into_pending(size_t pending, std::optional<Value> title, PropertyPairs properties,
                          ConflictHandling mode);
  // Applies whatever is still pending (nothing to do in the large class with
  // empty lists) and returns the totals.
  Totals finish(DirGraph& graph);
  // Applies and empties both lists; (created, updated) of this execution.
  std::pair<uint64_t, uint64_t> execute(DirGraph& graph);

  const std::vector<NewNodeItem>& new_nodes() const { return new_nodes_; }
  const std::vector<ExistingNodeItem>& updates() const { return updates_; }
  size_t max_batch_size() const { return max_batch_size_; }
  uint8_t size_class() const { return size_class_; }
  // Executions so far (for callers that need to know when items were applied).
  uint64_t executions() const { return executions_; }
  // Indices of the nodes created, in creation order, over every execution.
  const std::vector<uint32_t>& created_nodes() const { return created_nodes_; }
  // Every node created or reached by an update (repeats possible): what the
  // caller hands to DirGraph::index_nodes_changed once at the end.
  const std::vector<uint32_t>& touched_nodes() const { return touched_nodes_; }

 private:
  std::vector<NewNodeItem> new_nodes_;
  std::vector<ExistingNodeItem> updates_;
  size_t max_batch_size_ = 0;
  double exec_seconds_ = 0.0;
  uint64_t created_ = 0;
  uint64_t updated_ = 0;
  uint64_t merged_ = 0;
  uint8_t size_class_ = 0;
  uint64_t executions_ = 0;
  // The load's announced size and the items handed in so far: the rows
  // still to come bound the new nodes, which sizes the graph's node arrays
  // once instead of letting them grow as rows arrive.
  size_t expected_rows_ = 0;
  size_t rows_seen_ = 0;
  void after_add(DirGraph& graph);
  std::vector<uint32_t> created_nodes_;
  std::vector<uint32_t> touched_nodes_;
};

// ---- connection batches [connections section] ----

// One accepted row waiting in a connection batch: its properties (the cells
// that held a value, in frame order, names distinct), its two endpoints and
// the titles the row gives them. Titles are written only when the row is
// applied, so a row the mode drops leaves its endpoints as they were.
struct PendingConnection {
  std::vector<std::pair<std::string, Value>> properties;
  uint32_t source = 0;
  uint32_t target = 0;
  std::optional<Value> source_title;
  std::optional<Value> target_title;
};

// Applies the rows of one connection load to the graph. Rows of one
// (source, target) pair meet each other and the connections already in the
// graph under the load's ConflictHandling, whether or not the graph knew the
// connection type before: a type new to the graph only saves the look-ups
// of existing connections (there are none), it does not change the rule.
// Large loads (1000 rows or more) execute every 1000 accepted rows, smaller
// ones once in finish().
class ConnectionBatch {
 public:
  struct Totals {
    uint64_t created = 0;               // rows applied: new connections and merges
    uint64_t property_field_count = 0;  // distinct property names of the accepted rows
    double exec_seconds = 0.0;          // time spent applying rows
  };

  explicit ConnectionBatch(size_t expected_rows);

  void set_conflict_handling(ConflictHandling mode) { conflict_handling_ = mode; }
  ConflictHandling conflict_handling() const { return conflict_handling_; }
  // Set when the graph has no metadata for the load's connection type.
  void set_new_connection_type(bool v) { new_connection_type_ = v; }
  bool new_connection_type() const { return new_connection_type_; }
  uint8_t size_class() const { return size_class_; }
  size_t max_batch_size() const { return max_batch_size_; }
  size_t pending_count() const { return pending_.size(); }
  const absl::flat_hash_set<std::string>& property_names() const { return property_names_; }

  // Accepts the row, or drops it under Skip when the pair is already joined
  // by a connection of the type. A large load executes when the pending
  // list is full. False when the row was dropped.
  bool add(PendingConnection row, DirGraph& g, std::string_view connection_type);
  // Applies rows i = 0 .. n-1 (sources[i] -> targets[i], properties(i))
  // at once, as add() of each in order would when no two of them and no
  // connection of the type join the same pair, and when no row added later
  // joins one of their pairs either (the caller's promise: the type is new
  // and the pairs are distinct). `property_names` are the names of the cells
  // the rows hold. properties(i) runs on this thread, once per row in row
  // order, and may return the same scratch list each time (its pairs are
  // used up before the next call). Refuses, changing
  // nothing, when an endpoint is not a live node. `merged_rows` rows of the
  // load were folded into these connections by the caller (repeats of a
  // pair under Update); they count as applied, as add() counts them.
  Status add_new_pairs(DirGraph& g, std::string_view connection_type, std::span<const uint32_t> sources,
                       std::span<const uint32_t> targets, const std::vector<std::string>& property_names,
                       absl::FunctionRef<std::span<std::pair<InternedKey, Value>>(size_t)> properties,
                       uint64_t merged_rows = 0);
  // Records the type in the graph's connection-type set and applies what is
  // still pending.
  Totals finish(DirGraph& g, std::string_view connection_type);
  // Applies and empties the pending list: (rows applied, distinct property
  // names so far). Never fails; a row whose endpoint vanished is dropped.
  std::pair<uint64_t, size_t> execute(DirGraph& g, std::string_view connection_type);

 private:
  // (source << 32) | target.
  using PairKey = uint64_t;
  // The connection of the type joining the pair, walking the source's
  // outgoing list the first time the source is seen (known types only).
  std::optional<uint32_t> existing_edge(const DirGraph& g, InternedKey type, uint32_t source,
                                        uint32_t target);

  std::vector<PendingConnection> pending_;
  absl::flat_hash_set<std::string> property_names_;
  size_t max_batch_size_ = 0;
  double exec_seconds_ = 0.0;
  uint64_t created_ = 0;
  uint64_t property_field_count_ = 0;
  bool new_connection_type_ = false;
  uint8_t size_class_ = 0;
  ConflictHandling conflict_handling_ = ConflictHandling::Update;
  // Connections of the load's type by pair: those found in the graph and
  // those this load made. Lives as long as the batch, so rows of one pair
  // in different executions still meet. Sized for the load's rows by the
  // first row added one by one: a load applied at once (add_new_pairs)
  // never uses it.
  absl::flat_hash_map<PairKey, uint32_t> pair_edges_;
  size_t expected_rows_ = 0;
  absl::flat_hash_set<uint32_t> walked_sources_;
};

// Writes the titles a row gives its endpoints (moved out of the row).
void apply_connection_titles(DirGraph& g, PendingConnection& row);

// Adds two stored property values under "sum": Int64 + Int64 gives their sum,
// promoted to Float64 when it does not fit 64 bits (never wrapped); a number
// and a Float64 give the Float64 sum; any other pair gives `incoming`.
Value sum_connection_values(const Value& stored, const Value& incoming);

// A compact node whose own layout is a prefix of its type's current layout
// takes the type's layout, so that writing a key the type already knows
// reuses the shared layout instead of copying one per node.
void adopt_type_layout(DirGraph& graph, NodeData& node);

// Replaces a node's title (a columnar node keeps it in its store row).
void set_node_title(NodeData& node, Value title);

}  // namespace ombrix
