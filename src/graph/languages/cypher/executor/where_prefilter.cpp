// The index decides only rows whose node is of an indexed type and whose
// property the condition reads as the stored property the index holds
// (no id/title/type name, no field alias, no spatial virtual property).
// Every other row is kept for the general evaluation, which runs afterwards
// in any case. Lookups ask every key the query equality calls equal, so an
// Int64 literal also finds Float64 entries.
#include "graph/languages/cypher/executor/where_prefilter.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graph/core/value_operations.h"
#include "graph/dir_graph.h"

namespace ombrix::cypher {
namespace {

struct IndexedTest {
  std::string variable;
  std::string property;
  std::vector<Value> values;  // any of them
};

const expr::PropertyAccess* property_of(const Expression& e) { return e.as<expr::PropertyAccess>(); }

void collect(const Predicate& p, std::vector<IndexedTest>& out) {
  if (const auto* a = p.as<pred::And>()) {
    collect(*a->left, out);
    collect(*a->right, out);
  } else if (const auto* c = p.as<pred::Comparison>()) {
    if (c->op != ComparisonOp::Equals) return;
    const expr::PropertyAccess* pa = property_of(*c->left);
    const expr::Literal* lit = c->right->as<expr::Literal>();
    if (!pa || !lit) {
      pa = property_of(*c->right);
      lit = c->left->as<expr::Literal>();
    }
    if (pa && lit) out.push_back(IndexedTest{pa->variable, pa->property, {lit->value}});
  } else if (const auto* in = p.as<pred::In>()) {
    const expr::PropertyAccess* pa = property_of(*in->expr);
    if (!pa) return;
    IndexedTest t{pa->variable, pa->property, {}};
    for (const Expression& item : in->list) {
      const expr::Literal* lit = item.as<expr::Literal>();
      if (!lit) return;
      t.values.push_back(lit->value);
    }
    out.push_back(std::move(t));
  } else if (const auto* set = p.as<pred::InLiteralSet>()) {
    const expr::PropertyAccess* pa = property_of(*set->expr);
    if (!pa) return;
    out.push_back(IndexedTest{pa->variable, pa->property, {set->values.begin(), set->values.end()}});
  }
}

bool reads_stored_property(const DirGraph& g, const std::string& type, const std::string& prop) {
  static constexpr std::string_view kVirtual[] = {"id", "title", "name", "type", "label", "node_type"};
  for (std::string_view v : kVirtual)
    if (prop == v) return false;
  if (g.resolve_field_alias(type, prop) != prop) return false;
  if (const SpatialConfig* sc = g.get_spatial_config(type)) {
    if ((sc->location && prop == "location") || (sc->geometry && prop == "geometry") || sc->points.contains(prop) ||
        sc->shapes.contains(prop))
      return false;
  }
  return true;
}

// The nodes of `type` the index allows for the test; none when the index
// cannot decide (no index, keys that cannot be listed, or no entry at all).
std::optional<absl::flat_hash_set<uint32_t>> allowed_nodes(const DirGraph& g, const std::string& type,
                                                           const IndexedTest& t) {
  if (!g.has_property_index(type, t.property) || !reads_stored_property(g, type, t.property)) return std::nullopt;
  absl::flat_hash_set<uint32_t> allowed;
  for (const Value& v : t.values) {
    std::optional<std::vector<Value>> keys = loose_equal_keys(v);
    if (!keys) return std::nullopt;
    for (const Value& k : *keys)
      if (auto list = g.lookup_property_index(type, t.property, k)) allowed.insert(list->begin(), list->end());
  }
  if (allowed.empty()) return std::nullopt;
  return allowed;
}

}  // namespace

void apply_index_prefilters(const CypherExecutor& ex, const Predicate& predicate, std::vector<BindingRow>& rows) {
  std::vector<IndexedTest> tests;
  collect(predicate, tests);
  const DirGraph& g = ex.graph();
  for (const IndexedTest& t : tests) {
    // Per node type: the allowed nodes, or none to keep every row of it.
    absl::flat_hash_map<InternedKey, std::optional<absl::flat_hash_set<uint32_t>>> by_type;
    std::erase_if(rows, [&](const BindingRow& row) {
      const uint32_t* n = row.nodes.get(t.variable);
      if (!n) return false;
      const NodeData* data = g.node_weight(*n);
      if (!data) return false;
      auto it = by_type.find(data->node_type);
      if (it == by_type.end()) {
        const std::string* type = g.interner.try_resolve(data->node_type);
        std::optional<absl::flat_hash_set<uint32_t>> allowed;
        if (type) allowed = allowed_nodes(g, *type, t);
        it = by_type.emplace(data->node_type, std::move(allowed)).first;
      }
      return it->second && !it->second->contains(*n);
    });
  }
}

}  // namespace ombrix::cypher
