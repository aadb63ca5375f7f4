/*
 * Aggregates rows from a stream into groups, and picks the first k rows of an ordering without
 * sorting the whole input. streaming_specs decides whether a list of return items fits; its specs
 * then drive stream_aggregate, which first tries to group by node and otherwise groups row by row
 * on the key values. Both ways fold through the same accumulators. The node-first way may give up
 * after reading every row, so it leaves the stream intact until its result is certain. Long loops
 * over rows check the query deadline at intervals.
 */
#include "graph/languages/cypher/executor/stream/aggregate.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "graph/core/value_operations.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/elements.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/order_compare.h"
#include "graph/languages/cypher/executor/where_clause.h"

namespace ombrix::cypher {

namespace {

// Rows or groups between two deadline checks, which spreads the cost of a check over many cheap
// steps.
constexpr size_t kDeadlineInterval = 4096;
// Marks a carried variable that had no node in the group's first row; it relies on no real node
// having this index.
constexpr uint32_t kUnbound = 0xFFFFFFFFu;

// What DISTINCT needs beyond the plain accumulator; made on first use.
struct DistinctState {
  // Nodes and relationships are counted by index, with no value built for them. The sets are
  // separate because node 7 and relationship 7 are different things.
  absl::flat_hash_set<uint32_t> nodes;
  absl::flat_hash_set<uint32_t> edges;
  absl::flat_hash_set<Value> values;
  uint64_t nan_values = 0;       // a value holding a NaN equals nothing
  DistinctNumbers numbers;
  std::vector<Value> taken;      // the numbers summed, for merging groups
};

// The running state of one aggregate in one group. The DISTINCT part is allocated on demand, so a
// null pointer means no row has needed it yet, and readers must allow for that.
struct StreamAccumulator {
  Accumulator plain;
  std::unique_ptr<DistinctState> distinct;

  DistinctState& state() {
    if (!distinct) distinct = std::make_unique<DistinctState>();
    return *distinct;
  }

  // Adds a number the first time it is seen and ignores repeats and values that are not numbers:
  // 2, 3, 2 leaves a total of 5.
  void take_number(const Value& v) {
    DistinctState& d = state();
    if (!is_numeric_value(v) || !d.numbers.take(v)) return;
    plain.total.add(v);
    d.taken.push_back(v);
  }

  void merge(StreamAccumulator&& later, const AggregateSpec& spec) {
    if (!spec.distinct || spec.kind == AggregateKind::Min || spec.kind == AggregateKind::Max ||
        spec.kind == AggregateKind::CountRows) {
      plain.merge(std::move(later.plain), spec.kind);
      return;
    }
    if (!later.distinct) return;
    DistinctState& from = *later.distinct;
    if (spec.kind == AggregateKind::CountValues) {
      DistinctState& to = state();
      to.nodes.insert(from.nodes.begin(), from.nodes.end());
      to.edges.insert(from.edges.begin(), from.edges.end());
      to.values.insert(from.values.begin(), from.values.end());
      to.nan_values += from.nan_values;
      return;
    }
    // Sum and average: each number of the united set counts once.
    for (const Value& v : from.taken) take_number(v);
  }

  ExecResult<Value> result(const AggregateSpec& spec) const {
    if (spec.distinct && spec.kind == AggregateKind::CountValues) {
      if (!distinct) return Value::int64(0);
      const DistinctState& d = *distinct;
      // The four parts cannot overlap, so their sizes add up: two nodes, one text and three NaN
      // values count as 6.
      return Value::int64(static_cast<int64_t>(d.nodes.size() + d.edges.size() + d.values.size() + d.nan_values));
    }
    return plain.result(spec.kind);
  }
};

// The bindings a group carries from its first row: the node of every
// carried variable, and the relationship or path of a bare-variable key, as
// the clause-by-clause grouping keeps them.
struct CarriedBinding {
  uint32_t node = kUnbound;
  std::optional<EdgeBinding> edge;
  std::optional<PathBinding> path;
};

// Accumulators stand in the order of the specs and carried bindings in the order of the carried
// names; both are reached by index.
struct StreamGroup {
  std::vector<StreamAccumulator> accumulators;
  std::vector<CarriedBinding> carried;  // one per carried variable
};

// Folds one row's value of `spec` into its accumulator.
std::optional<std::string> fold(const CypherExecutor& ex, const AggregateSpec& spec, const Expression* argument,
                                StreamAccumulator& acc, const BindingRow& row) {
  // Handled before anything reads `argument`, which is null for a star call.
  if (spec.kind == AggregateKind::CountRows) {
    ++acc.plain.count;
    return std::nullopt;
  }
  // A projected value with the variable's name takes precedence over a binding, so the shortcut by
  // index applies only when the row holds no such value. A variable bound to neither a node nor a
  // relationship is evaluated below.
  if (spec.distinct && spec.kind == AggregateKind::CountValues && spec.node_variable &&
      !row.values.get(*spec.node_variable)) {
    if (const uint32_t* n = row.nodes.get(*spec.node_variable)) {
      acc.state().nodes.insert(*n);
      return std::nullopt;
    }
    if (const EdgeBinding* e = row.edges.get(*spec.node_variable)) {
      acc.state().edges.insert(e->edge);
      return std::nullopt;
    }
  }
  ExecResult<Value> v = ex.evaluate_expression(*argument, row);
  if (!v) return std::move(v).error();
  // Repeats cannot change a minimum or maximum, so those two use the plain accumulator even under
  // DISTINCT.
  if (!spec.distinct || spec.kind == AggregateKind::Min || spec.kind == AggregateKind::Max) {
    acc.plain.add(*v, spec.kind);
    return std::nullopt;
  }
  if (spec.kind == AggregateKind::CountValues) {
    if (v->is_null()) return std::nullopt;
    DistinctState& d = acc.state();
    // A set cannot recognise a NaN as a repeat, because it differs even from itself. Two rows
    // holding NaN therefore count as two distinct values.
    if (value_holds_nan(*v)) {
      ++d.nan_values;
    } else {
      d.values.insert(std::move(*v));
    }
    return std::nullopt;
  }
  // A sum's kind follows the first row's value, taken or not.
  if (spec.kind == AggregateKind::Sum) acc.plain.total.note(*v);
  acc.take_number(*v);
  return std::nullopt;
}

// The variable that every key reads (as itself or through a property),
// else nothing.
std::optional<std::string> keys_variable(const std::vector<Expression>& keys) {
  std::optional<std::string> var;
  for (const Expression& k : keys) {
    const std::string* name = nullptr;
    if (const auto* v = k.as<expr::Variable>()) name = &v->name;
    if (const auto* p = k.as<expr::PropertyAccess>()) name = &p->variable;
    // Keys n.name and n.age give n; n.name and m.age give nothing, and so does a key of another
    // kind, which leaves `name` null.
    if (!name || (var && *var != *name)) return std::nullopt;
    var = *name;
  }
  return var;
}

// The state of one node before nodes with equal keys are merged. The row count is kept because a
// NaN key matters only for a node with more than one row.
struct NodeGroup {
  uint32_t node = 0;
  uint64_t rows = 0;
  std::vector<StreamAccumulator> accumulators;
};

// The fold grouped by the node the keys read, or nothing (the stream
// untouched) when the keys and aggregates do not allow it.
std::optional<ExecResult<RowStream>> node_first_aggregate(const CypherExecutor& ex, RowStream& input,
                                                          const std::vector<Expression>& keys,
                                                          const std::vector<std::string>& names, bool distinct,
                                                          const std::vector<size_t>& group_positions,
                                                          const std::vector<size_t>& aggregate_positions,
                                                          const std::vector<AggregateSpec>& specs,
                                                          const std::vector<std::optional<Expression>>& arguments) {
  if (keys.empty()) return std::nullopt;
  const std::optional<std::string> var = keys_variable(keys);
  if (!var) return std::nullopt;
  // The node itself among the keys: every node is a group of its own, so
  // any aggregate folds as it would row by row. Otherwise groups of nodes
  // may merge, which only counts do exactly.
  const bool by_node = keys_identify_node(keys, *var, false);
  // Partial counts can be added in whatever order the nodes come: 2 and 3 make 5. A floating-point
  // sum could change with the order, and DISTINCT would need the values themselves.
  const bool counts_only = std::all_of(specs.begin(), specs.end(), [](const AggregateSpec& s) {
    return !s.distinct && (s.kind == AggregateKind::CountRows || s.kind == AggregateKind::CountValues);
  });
  if (!by_node && !counts_only) return std::nullopt;
  // Checks that every remaining row binds the variable to a node, without consuming any. The
  // unchecked dereference in the fold below depends on this pass.
  if (!input.visit_remaining([&](const BindingRow& row) { return row.nodes.get(*var) != nullptr; }))
    return std::nullopt;

  // The rows stay in the stream until the groups are known to be those of
  // the fold row by row.
  using Out = std::optional<ExecResult<RowStream>>;
  absl::flat_hash_map<uint32_t, uint32_t> group_of;
  std::vector<NodeGroup> groups;
  const bool timed = ex.deadline().has_value();
  uint64_t read = 0;
  std::optional<std::string> failure;
  input.visit_remaining([&](const BindingRow& row) {
    if (++read % kDeadlineInterval == 0 && timed) {
      if ((failure = ex.check_deadline())) return false;
    }
    const uint32_t node = *row.nodes.get(*var);
    // The map holds a position in `groups`. A new node gets the current size, which is the slot
    // emplace_back fills next, so the two steps must stay together. Groups thus stand in the order
    // of their first rows.
    auto [it, fresh] = group_of.try_emplace(node, static_cast<uint32_t>(groups.size()));
    if (fresh) {
      NodeGroup& g = groups.emplace_back();
      g.node = node;
      g.accumulators.resize(specs.size());
    }
    NodeGroup& g = groups[it->second];
    ++g.rows;
    for (size_t s = 0; s < specs.size(); ++s) {
      const Expression* arg = arguments[s] ? &*arguments[s] : nullptr;
      // Returning false stops the visit; the message is picked up from `failure` afterwards.
      if ((failure = fold(ex, specs[s], arg, g.accumulators[s], row))) return false;
    }
    return true;
  });
  // An error is a final answer. Returning nothing instead would send the caller into the
  // row-by-row fold and repeat the work.
  if (failure) return Out(unexpected(std::move(*failure)));
  // Frees the map before the key values, which can be large, are collected.
  group_of = {};

  // Each node's key values, read once.
  BindingRow only;
  std::vector<std::vector<Value>> values(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i % kDeadlineInterval == 0 && timed)
      if (auto late = ex.check_deadline()) return Out(unexpected(std::move(*late)));
    // One row with just this variable bound is enough, since keys_variable has shown that the keys
    // read nothing else.
    only.nodes.insert(*var, groups[i].node);
    values[i].reserve(keys.size());
    for (const Expression& k : keys) {
      ExecResult<Value> v = ex.evaluate_expression(k, only);
      if (!v) return Out(unexpected(std::move(v).error()));
      values[i].push_back(std::move(*v));
    }
    // A NaN equals nothing: row by row, each of the node's rows would open
    // a group of its own.
    if (groups[i].rows > 1 && std::any_of(values[i].begin(), values[i].end(), value_holds_nan)) return std::nullopt;
  }
  // A node's id tells it apart from the other nodes of its type.
  bool apart = by_node;
  if (!apart && keys_identify_node(keys, *var, true)) {
    const DirGraph& graph = ex.graph();
    apart = true;
    std::optional<InternedKey> type;
    for (const NodeGroup& g : groups) {
      const auto t = graph.graph.node_type_of(g.node);
      // An id is unique only within a type: nodes with id 5 in two types have equal keys and must
      // merge. A second type, or a node without one, therefore ends the shortcut and leaves the
      // decision to the value comparison.
      if (!t || (type && *type != *t)) {
        apart = false;
        break;
      }
      type = t;
    }
  }
  // Otherwise nodes with equal values fold into the group of the first.
  std::vector<uint32_t> kept;  // the groups that come out, in order
  if (apart) {
    kept.resize(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) kept[i] = static_cast<uint32_t>(i);
  } else {
    // The payload is the position of the first group with these values. A table that has grown
    // after find_or_add shows that the key was new.
    GroupTable<uint32_t> table;
    for (size_t i = 0; i < groups.size(); ++i) {
      GroupKey key;
      // The key takes copies, because values[i] is moved into the output row later.
      for (const Value& v : values[i]) key.push_back(KeyElem{false, v});
      const size_t before = table.size();
      const int64_t pos = table.find_or_add(std::move(key), true);
      uint32_t& first = table.groups()[static_cast<size_t>(pos)].payload;
      if (table.size() != before) {
        first = static_cast<uint32_t>(i);
        kept.push_back(first);
        continue;
      }
      // Two nodes named Ann with 2 and 3 rows become one group that counts 5 and keeps the binding
      // of the first node.
      for (size_t s = 0; s < specs.size(); ++s)
        groups[first].accumulators[s].merge(std::move(groups[i].accumulators[s]), specs[s]);
    }
  }

  std::vector<BindingRow> out;
  out.reserve(kept.size());
  for (uint32_t i : kept) {
    BindingRow row;
    for (size_t k = 0; k < group_positions.size(); ++k)
      row.values.insert(names[group_positions[k]], std::move(values[i][k]));
    for (size_t s = 0; s < specs.size(); ++s) {
      ExecResult<Value> v = groups[i].accumulators[s].result(specs[s]);
      if (!v) return Out(unexpected(std::move(v).error()));
      row.values.insert(names[aggregate_positions[s]], std::move(*v));
    }
    // The node stays bound for later clauses. After a merge it is the node whose row came first,
    // as in the row-by-row fold.
    row.nodes.insert(*var, groups[i].node);
    drop_shadowed_bindings(row);
    out.push_back(std::move(row));
  }
  if (distinct) keep_distinct_rows(out, names);
  // The stream is emptied only here; the earlier returns of nothing left it whole for the
  // row-by-row fold.
  input = RowStream{};
  return Out(RowStream(names, std::move(out)));
}

}  // namespace

// Gives one spec per aggregate item, in item order, or nothing if some item does not fit. Grouping
// items must be a bare variable or a property access, and an aggregate must be a direct call with
// one argument, so count(n) + 1 is refused.
std::optional<std::vector<AggregateSpec>> streaming_specs(const std::vector<ReturnItem>& items) {
  std::vector<AggregateSpec> specs;
  bool any = false;
  for (const ReturnItem& item : items) {
    const Expression& e = item.expression;
    if (!contains_aggregate(e)) {
      if (e.tag() != ExprTag::Variable && e.tag() != ExprTag::PropertyAccess) return std::nullopt;
      continue;
    }
    any = true;
    const auto* call = e.as<expr::FunctionCall>();
    if (!call || call->args.size() != 1) return std::nullopt;
    const bool star = is_star(call->args[0]);
    auto kind = simple_aggregate_kind(call->name, star);
    if (!kind) return std::nullopt;
    AggregateSpec spec;
    spec.kind = *kind;
    spec.distinct = call->distinct;
    if (!star) {
      spec.argument = call->args[0];
      // Lets fold count distinct nodes and relationships by index instead of evaluating the
      // variable.
      if (const auto* var = call->args[0].as<expr::Variable>()) spec.node_variable = var->name;
    }
    specs.push_back(std::move(spec));
  }
  // Items without an aggregate are a plain projection, which this fold is not meant for.
  if (!any) return std::nullopt;
  return specs;
}

// Keys and specs are matched to output columns by index: specs[s] fills the column at
// aggregate_positions[s], and key k the one at group_positions[k]. The position lists must
// therefore follow the item order used by streaming_specs. The first evaluation error or a passed
// deadline fails the whole clause.
ExecResult<RowStream> stream_aggregate(const CypherExecutor& ex, RowStream input, const std::vector<ReturnItem>& items,
                                       bool distinct, const std::vector<size_t>& group_positions,
                                       const std::vector<size_t>& aggregate_positions,
                                       const std::vector<AggregateSpec>& specs) {
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const ReturnItem& item : items) names.push_back(item_name(item));

  // Prepared once: folded keys and arguments, carried variables.
  std::vector<Expression> keys;
  std::vector<std::string> carried_names;
  std::vector<bool> carried_whole;  // a bare-variable key: relationship and path bindings go too
  for (size_t pos : group_positions) keys.push_back(ex.fold_constant_expression(items[pos].expression));
  for (size_t pos : group_positions) {
    const Expression& e = items[pos].expression;
    std::string var;
    const auto* bare = e.as<expr::Variable>();
    if (bare) var = bare->name;
    if (const auto* p = e.as<expr::PropertyAccess>()) var = p->variable;
    // Keys n.name and n.age carry n once. A bare n among the keys turns on the whole binding,
    // whether it comes before or after the property keys.
    auto at = std::find(carried_names.begin(), carried_names.end(), var);
    if (at == carried_names.end()) {
      carried_names.push_back(std::move(var));
      carried_whole.push_back(bare != nullptr);
    } else if (bare) {
      carried_whole[static_cast<size_t>(at - carried_names.begin())] = true;
    }
  }
  std::vector<std::optional<Expression>> arguments;
  for (const AggregateSpec& spec : specs) {
    arguments.push_back(spec.argument ? std::optional(ex.fold_constant_expression(*spec.argument)) : std::nullopt);
  }

  // Has to come before the first input.next(), because it needs the complete stream; if it returns
  // nothing, no row has been lost.
  if (auto grouped = node_first_aggregate(ex, input, keys, names, distinct, group_positions, aggregate_positions,
                                          specs, arguments))
    return std::move(*grouped);

  GroupTable<StreamGroup> table;
  const bool timed = ex.deadline().has_value();
  uint64_t read = 0;
  while (auto row = input.next()) {
    if (++read % kDeadlineInterval == 0 && timed) {
      if (auto late = ex.check_deadline()) return unexpected(std::move(*late));
    }
    GroupKey key;
    for (size_t k = 0; k < keys.size(); ++k) {
      // A key that fails to evaluate fails the clause; as Null it would
      // merge unrelated rows into one group.
      ExecResult<Value> v = ex.evaluate_expression(keys[k], *row);
      if (!v) return unexpected(std::move(v).error());
      key.push_back(KeyElem{false, std::move(*v)});
    }
    const size_t before = table.size();
    // The reference is good only until the next find_or_add, since adding a group may move the
    // entries in memory.
    auto& group = table.groups()[static_cast<size_t>(table.find_or_add(std::move(key), true))].payload;
    // A grown table means this row opened the group. Its bindings are the ones carried; later rows
    // of the group only feed the accumulators.
    if (table.size() != before) {
      group.accumulators.resize(specs.size());
      group.carried.reserve(carried_names.size());
      for (size_t c = 0; c < carried_names.size(); ++c) {
        CarriedBinding& b = group.carried.emplace_back();
        if (const uint32_t* n = row->nodes.get(carried_names[c])) b.node = *n;
        // A property key such as r.weight carries just a node binding, if there is one; the
        // relationship or path goes along only for a bare variable.
        if (!carried_whole[c]) continue;
        if (const EdgeBinding* e = row->edges.get(carried_names[c])) b.edge = *e;
        if (const PathBinding* p = row->paths.get(carried_names[c])) b.path = *p;
      }
    }
    for (size_t s = 0; s < specs.size(); ++s) {
      const Expression* arg = arguments[s] ? &*arguments[s] : nullptr;
      if (auto err = fold(ex, specs[s], arg, group.accumulators[s], *row)) return unexpected(std::move(*err));
    }
  }

  std::vector<GroupTable<StreamGroup>::Entry> groups = std::move(table.groups());

  std::vector<BindingRow> out;
  // Over no rows, count(*) alone gives one row with 0, while n.name with count(*) gives no rows at
  // all.
  if (groups.empty() && group_positions.empty()) {
    // No grouping and no rows: one row of empty results.
    BindingRow row;
    for (size_t s = 0; s < specs.size(); ++s) {
      ExecResult<Value> v = StreamAccumulator{}.result(specs[s]);
      if (!v) return unexpected(std::move(v).error());
      row.values.insert(names[aggregate_positions[s]], std::move(*v));
    }
    out.push_back(std::move(row));
  }
  out.reserve(groups.size());
  for (auto& g : groups) {
    BindingRow row;
    for (size_t k = 0; k < group_positions.size(); ++k) {
      // The table's entries are not used again, so key values and paths are moved out, not copied.
      row.values.insert(names[group_positions[k]], std::move(g.key[k].value));
    }
    for (size_t s = 0; s < specs.size(); ++s) {
      ExecResult<Value> v = g.payload.accumulators[s].result(specs[s]);
      if (!v) return unexpected(std::move(v).error());
      row.values.insert(names[aggregate_positions[s]], std::move(*v));
    }
    for (size_t c = 0; c < carried_names.size(); ++c) {
      CarriedBinding& b = g.payload.carried[c];
      if (b.node != kUnbound) row.nodes.insert(carried_names[c], b.node);
      if (b.edge) row.edges.insert(carried_names[c], *b.edge);
      if (b.path) row.paths.insert(carried_names[c], std::move(*b.path));
    }
    drop_shadowed_bindings(row);
    out.push_back(std::move(row));
  }
  if (distinct) keep_distinct_rows(out, names);
  return RowStream(std::move(names), std::move(out));
}

// Gives the rows a full stable sort would put first, while holding at most k of them. With k = 2
// and ascending keys 5, 1, 3, the heap fills with 5 and 1, then 3 displaces 5, and the result is
// 1, 3.
ExecResult<RowStream> stream_top_k(const CypherExecutor& ex, RowStream input, const std::vector<OrderItem>& order,
                                   size_t k) {
  std::vector<std::string> columns = input.columns();
  // Also protects the loop below, which would otherwise read the front of an empty heap.
  if (k == 0) return RowStream(std::move(columns), {});

  std::vector<Expression> keys;
  std::vector<bool> nulls_last;
  for (const OrderItem& item : order) {
    keys.push_back(ex.fold_constant_expression(item.expression));
    nulls_last.push_back(nulls_last_of(item));
  }
  struct Held {
    std::vector<Value> keys;
    uint64_t seq = 0;  // input position: rows equal on every key keep their order
    BindingRow row;
  };
  // The position breaks ties, so no two entries compare equal. Heap operations are not stable by
  // themselves; this is what keeps equal rows in input order.
  auto less = [&](const Held& a, const Held& b) {
    if (order_keys_less(a.keys.data(), b.keys.data(), order, nulls_last)) return true;
    if (order_keys_less(b.keys.data(), a.keys.data(), order, nulls_last)) return false;
    return a.seq < b.seq;
  };
  uint64_t seq = 0;
  // A max-heap by the order: the row that comes last is at the front.
  std::vector<Held> heap;
  // A limit may be far larger than the input, so the smaller of the two is reserved.
  heap.reserve(std::min(k, input.remaining()));
  // Each row's keys go into one reused entry; a row that displaces the
  // last kept one hands that entry back for the next rows.
  Held h;
  while (auto row = input.next()) {
    h.seq = seq++;
    h.keys.clear();
    for (const Expression& key : keys) {
      ExecResult<Value> v = ex.evaluate_expression(key, *row);
      if (!v) return unexpected(std::move(v).error());
      h.keys.push_back(std::move(*v));
    }
    if (heap.size() < k) {
      h.row = std::move(*row);
      heap.push_back(std::move(h));
      // The entry was moved from; a fresh one gives the next row a known state to fill.
      h = Held{};
      std::push_heap(heap.begin(), heap.end(), less);
      continue;
    }
    // A row that does not come before the last kept one is dropped before its bindings are moved.
    // A tie on every key loses too, since the newer row has the higher position.
    if (!less(h, heap.front())) continue;
    // pop_heap moves the last-ranked row to the back, the swap puts the new entry in that slot,
    // and push_heap restores the order. The heap keeps its size of k throughout.
    std::pop_heap(heap.begin(), heap.end(), less);
    h.row = std::move(*row);
    std::swap(heap.back(), h);
    std::push_heap(heap.begin(), heap.end(), less);
  }
  // Sorts ascending by the same comparison the heap was built with, so the first row of the
  // ordering ends up at the front.
  std::sort_heap(heap.begin(), heap.end(), less);
  std::vector<BindingRow> rows;
  rows.reserve(heap.size());
  for (Held& h : heap) rows.push_back(std::move(h.row));
  return RowStream(std::move(columns), std::move(rows));
}

// Drains the stream into a materialised result, moving the rows out; the columns are copied and
// the space reserved before the first row is taken.
ResultSet collect_stream(RowStream stream) {
  ResultSet rs;
  rs.columns = stream.columns();
  rs.rows.reserve(stream.remaining());
  while (auto row = stream.next()) rs.rows.push_back(std::move(*row));
  return rs;
}

}  // namespace ombrix::cypher
