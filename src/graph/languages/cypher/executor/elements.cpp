/*
 * Turns a held value, or a name in a row, into the node index, relationship ends or hop list it
 * stands for, and removes names and bindings a projection has ended. Lookups by name try the row's
 * binding map first and fall back on the value map, so a stale binding would hide a newer value.
 * The shadow check after a projection removes such bindings, using the same value readers to
 * compare. The scope functions find the WITH that closed a scope and erase the names it did not
 * list.
 */
#include "graph/languages/cypher/executor/elements.h"

#include <algorithm>

#include <string>
#include <utility>

#include "graph/languages/cypher/executor/render.h"
#include "graph/languages/cypher/executor/scope.h"

namespace ombrix::cypher {
namespace {

// Whether two paths visit the same nodes in the same order.
bool same_nodes(const PathBinding& a, const PathBinding& b) {
  // Only nodes are compared, so two paths over parallel relationships between the same nodes count
  // as the same.
  if (a.start != b.start || a.hops.size() != b.hops.size()) return false;
  for (size_t i = 0; i < a.hops.size(); ++i)
    if (a.hops[i].node != b.hops[i].node) return false;
  return true;
}

}  // namespace

std::optional<uint32_t> value_node(const Value& v) {
  if (v.is(ValueTag::Node)) return v.as_node().id;
  if (v.is(ValueTag::NodeRef)) return v.as_node_ref();
  return std::nullopt;
}

std::optional<EdgeBinding> value_edge(const Value& v) {
  if (!v.is(ValueTag::Relationship)) return std::nullopt;
  const RelValue& r = v.as_relationship();
  return EdgeBinding{r.start_id, r.end_id, r.id};
}

std::optional<PathBinding> value_path(const Value& v) {
  if (!v.is(ValueTag::Path)) return std::nullopt;
  const PathValue& p = v.as_path();
  // A whole path has one more node than relationships, say 3 and 2; this also keeps front() and
  // the i + 1 index below in range.
  if (p.nodes.empty() || p.nodes.size() != p.rels.size() + 1) return std::nullopt;
  PathBinding out;
  out.start = p.nodes.front().id;
  out.length = p.rels.size();
  out.hops.reserve(p.rels.size());
  for (size_t i = 0; i < p.rels.size(); ++i) {
    // The first node is held as start, so nodes 4, 7, 9 give start 4 and hops to 7 and 9.
    out.hops.push_back(PathHop{p.nodes[i + 1].id, p.rels[i].rel_type, p.rels[i].id});
  }
  return out;
}

std::optional<uint32_t> element_node(const BindingRow& row, std::string_view name) {
  if (const uint32_t* n = row.nodes.get(name)) return *n;
  if (const Value* v = row.values.get(name)) return value_node(*v);
  return std::nullopt;
}

std::optional<EdgeBinding> element_edge(const BindingRow& row, std::string_view name) {
  if (const EdgeBinding* e = row.edges.get(name)) return *e;
  if (const Value* v = row.values.get(name)) return value_edge(*v);
  return std::nullopt;
}

// The result points into the row or into storage, so both must outlive its use.
const PathBinding* element_path(const BindingRow& row, std::string_view name, PathBinding& storage) {
  if (const PathBinding* p = row.paths.get(name)) return p;
  const Value* v = row.values.get(name);
  if (!v) return nullptr;
  auto path = value_path(*v);
  if (!path) return nullptr;
  storage = std::move(*path);
  return &storage;
}

void drop_shadowed_bindings(BindingRow& row) {
  for (const auto& [name, v] : row.values) {
    // A value that is no node gives none here, which differs from any index, so the binding goes
    // in that case too.
    if (const uint32_t* n = row.nodes.get(name); n && value_node(v) != *n) row.nodes.erase(name);
    if (const EdgeBinding* e = row.edges.get(name)) {
      auto held = value_edge(v);
      if (!held || held->edge != e->edge) row.edges.erase(name);
    }
    if (const PathBinding* p = row.paths.get(name)) {
      // A path value that lost a node still is the path its binding holds.
      if (!v.is(ValueTag::Path)) {
        row.paths.erase(name);
      } else if (auto held = value_path(v); held && !same_nodes(*held, *p)) {
        row.paths.erase(name);
      }
    }
  }
}

// None means a star item: the names cannot be listed, and end_scope then drops nothing.
std::optional<std::vector<std::string>> with_scope(const WithClause& with) {
  std::vector<std::string> names;
  names.reserve(with.items.size());
  for (const ReturnItem& item : with.items) {
    if (item.expression.tag() == ExprTag::Star) return std::nullopt;
    names.push_back(item_name(item));
  }
  return names;
}

// For WITH, ORDER BY, LIMIT, MATCH, index 3 steps back over 2 and 1 to the WITH at 0, while index
// 1 or 2 gives nullptr because the scope is still open there.
const WithClause* scope_closed_before(const std::vector<Clause>& clauses, size_t index) {
  auto passes_scope = [](ClauseTag tag) {
    return tag == ClauseTag::OrderBy || tag == ClauseTag::Skip || tag == ClauseTag::Limit;
  };
  if (index >= clauses.size() || passes_scope(clauses[index].tag())) return nullptr;
  for (size_t k = index; k-- > 0;) {
    if (passes_scope(clauses[k].tag())) continue;
    const auto* with = clauses[k].as<clause::With>();
    return with ? &with->body : nullptr;
  }
  return nullptr;
}

void end_scope(const WithClause& with, std::vector<BindingRow>& rows) {
  auto names = with_scope(with);
  if (!names) return;
  auto kept = [&](std::string_view name) { return std::ranges::find(*names, name) != names->end(); };
  auto keep_only = [&](auto& map) {
    // Names are gathered first because erasing inside the loop would change the map being walked.
    std::vector<std::string> gone;
    for (const auto& entry : map)
      if (!kept(entry.first)) gone.push_back(entry.first);
    for (const std::string& name : gone) map.erase(name);
  };
  for (BindingRow& row : rows) {
    keep_only(row.nodes);
    keep_only(row.edges);
    keep_only(row.paths);
    keep_only(row.values);
  }
}

}  // namespace ombrix::cypher
