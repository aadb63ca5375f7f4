// Start nodes of a pattern: the cheapest strategy that can answer, from a
// bound variable or an id down to a scan of a type or of the whole graph.
//
// Indexes compare their keys structurally (Int64 3 is not Float64 3.0, and
// a range index orders kinds by rank), while the pattern's tests use the
// loose query equality and ordering. So an equality lookup asks for every
// key the loose equality would accept, a range lookup asks each numeric
// kind separately with bounds that cover the loose ordering, and every list
// an index gives is checked with the general node test. Creating an index
// therefore never changes which nodes match, only how fast.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <span>

#include "graph/core/pattern_matching/column_matchers.h"
#include "graph/core/pattern_matching/element_tests.h"
#include "graph/core/pattern_matching/matcher.h"
#include "graph/core/value_operations.h"
#include "graph/dir_graph.h"
#include "oneapi/tbb/parallel_for.h"

namespace ombrix {
namespace {

constexpr size_t kScanCheckInterval = 4096;
// Nodes per run of a type scan tested on the worker pool; a list shorter
// than two runs is tested in one pass.
constexpr size_t kScanRun = 8192;

bool past(const Deadline& deadline) { return deadline && std::chrono::steady_clock::now() > *deadline; }

// A node named twice in a listed condition (IN [2, 2], or 3 and 3.0) is
// still one start node: a repeat would give its matches twice.
std::vector<uint32_t> first_of_each(std::vector<uint32_t> nodes) {
  std::vector<uint32_t> seen(nodes);
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) == seen.end()) return nodes;
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  std::vector<bool> taken(seen.size(), false);
  std::vector<uint32_t> out;
  out.reserve(seen.size());
  for (uint32_t n : nodes) {
    size_t at = static_cast<size_t>(std::lower_bound(seen.begin(), seen.end(), n) - seen.begin());
    if (!taken[at]) {
      taken[at] = true;
      out.push_back(n);
    }
  }
  return out;
}

bool is_id_name(std::string_view k) { return k == "id" || k == "nid" || k == "qid"; }
bool is_title_name(std::string_view k) { return k == "name" || k == "title" || k == "label"; }

bool is_ordered(const PropertyMatcher& m) {
  uint8_t t = m.tag();
  return t >= 5 && t <= 9;  // GreaterThan .. Range
}

struct Pair {
  std::string name;
  const Value* value;
};

// The equality constraints of a pattern in map order: Equals values and the
// values of present parameters.
std::vector<Pair> indexed_conditions(const PropertyMatchers& props, const PatternParams* params) {
  std::vector<Pair> out;
  for (const auto& [key, m] : props) {
    if (const auto* eq = m.get_if<PropertyMatcher::Equals>()) {
      out.push_back(Pair{key, &eq->value});
    } else if (const auto* p = m.get_if<PropertyMatcher::EqualsParam>()) {
      if (!params) continue;
      auto it = params->find(p->name);
      if (it != params->end()) out.push_back(Pair{key, &it->second});
    }
  }
  return out;
}



class Finder {
 public:
  Finder(const MatchContext& ctx, const NodePattern& node)
      : ctx_(ctx), g_(*ctx.graph), node_(node), props_(node.properties ? node.properties->size() : 0) {}

  MatchResult<std::vector<uint32_t>> run() {
    if (node_.variable) {
      for (const auto& [name, idx] : ctx_.bound_nodes) {
        if (name != *node_.variable) continue;
        if (g_.graph.node_type_of(idx) && passes(idx)) return std::vector<uint32_t>{idx};
        return std::vector<uint32_t>{};
      }
    }
    if (node_.node_type) return typed(*node_.node_type);
    if (!node_.properties) return all_nodes(false);
    return untyped();
  }

 private:
  bool type_ok(uint32_t n) const { return !node_.node_type || node_type_matches(g_, n, *node_.node_type); }
  bool props_ok(uint32_t n) const {
    return !node_.properties || node_matches_pattern(g_, ctx_.params, n, *node_.properties);
  }
  bool passes(uint32_t n) const { return type_ok(n) && props_ok(n); }

  std::vector<uint32_t> verified(std::vector<uint32_t> nodes) const {
    std::erase_if(nodes, [&](uint32_t n) { return !passes(n); });
    return nodes;
  }
  std::vector<uint32_t> filtered_if_more(std::vector<uint32_t> nodes, size_t answered) const {
    if (props_ > answered) std::erase_if(nodes, [&](uint32_t n) { return !props_ok(n); });
    return nodes;
  }

  // Equality index lookups of one value in every key form; none when the
  // forms cannot be listed.
  std::optional<std::vector<uint32_t>> index_lookup(std::string_view type, std::string_view prop,
                                                    const Value& v) const {
    auto keys = loose_equal_keys(v);
    if (!keys) return std::nullopt;
    std::vector<uint32_t> out;
    for (const Value& k : *keys)
      if (auto list = g_.lookup_property_index(type, prop, k)) out.insert(out.end(), list->begin(), list->end());
    return out;
  }

  // Through the type's id index, built on first need and kept on the graph
  // (every change of the type's nodes keeps it current or drops it), so
  // that a query anchoring many rows on ids, or many queries anchoring a
  // few, pay one probe per id instead of a scan of the type.
  std::optional<uint32_t> id_lookup(const std::string& type, const Value& id) const {
    return g_.lookup_by_id_indexed(type, id);
  }

  MatchResult<std::vector<uint32_t>> typed(const std::string& type) {
    if (!node_.properties) {
      auto list = g_.type_indices.get(type);
      return list ? list->to_vec() : std::vector<uint32_t>{};
    }
    const PropertyMatchers& props = *node_.properties;

    // Listed ids.
    if (auto it = props.find("id"); it != props.end()) {
      if (const auto* in = it->second.get_if<PropertyMatcher::In>()) {
        std::vector<uint32_t> out;
        for (const Value& v : in->values)
          if (auto n = id_lookup(type, v)) out.push_back(*n);
        return filtered_if_more(first_of_each(std::move(out)), 1);
      }
    }
    // Listed values of an indexed property.
    for (const auto& [key, m] : props) {
      const auto* in = m.get_if<PropertyMatcher::In>();
      if (!in || key == "id" || !g_.has_property_index(type, key)) continue;
      std::vector<uint32_t> out;
      bool usable = true;
      for (const Value& v : in->values) {
        auto found = index_lookup(type, key, v);
        if (!found) {
          usable = false;
          break;
        }
        out.insert(out.end(), found->begin(), found->end());
      }
      if (usable) return verified(first_of_each(std::move(out)));
    }

    std::vector<Pair> pairs = indexed_conditions(props, ctx_.params);
    bool any_ordered = std::any_of(props.begin(), props.end(), [](const auto& e) { return is_ordered(e.second); });
    if (!pairs.empty() || any_ordered) {
      // Id anchor.
      if (pairs.size() == 1) {
        const std::string& name = pairs[0].name;
        auto alias = g_.id_field_aliases.find(type);
        if (is_id_name(name) || (alias != g_.id_field_aliases.end() && alias->second == name)) {
          if (auto n = id_lookup(type, *pairs[0].value)) {
            if (props_ == 1 || props_ok(*n)) return std::vector<uint32_t>{*n};
            return std::vector<uint32_t>{};
          }
        }
      }
      if (pairs.size() >= 2) {
        std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.name < b.name; });
        if (auto found = composite_lookup(type, pairs)) return verified(std::move(*found));
      }
      for (const Pair& p : pairs) {
        if (!g_.has_property_index(type, p.name)) continue;
        if (auto found = index_lookup(type, p.name, *p.value)) return verified(std::move(*found));
      }
      for (const Pair& p : pairs) {
        if (!p.value->is(ValueTag::String)) continue;
        if (auto found = g_.graph.lookup_by_property_eq(type, p.name, p.value->as_string()))
          return verified(std::move(*found));
      }
      for (const auto& [key, m] : props) {
        const auto* sw = m.get_if<PropertyMatcher::StartsWith>();
        if (!sw) continue;
        if (auto found = g_.graph.lookup_by_property_prefix(type, key, sw->prefix, std::numeric_limits<size_t>::max()))
          return verified(std::move(*found));
      }
      for (const auto& [key, m] : props) {
        if (!is_ordered(m)) continue;
        if (auto found = range_lookup(type, key, m)) return verified(std::move(*found));
      }
    }
    if (auto found = global_lookup()) return std::move(*found);
    return type_scan(type);
  }

  // Every combination of the pairs' key forms; none when no composite index
  // covers exactly these names or a value's forms cannot be listed.
  std::optional<std::vector<uint32_t>> composite_lookup(const std::string& type, const std::vector<Pair>& pairs) const {
    std::vector<std::string> names;
    for (const Pair& p : pairs) names.push_back(p.name);
    if (!g_.composite_indices.contains(CompositeIndexKeyView{type, std::span<const std::string>(names)}))
      return std::nullopt;
    std::vector<std::vector<Value>> forms;
    for (const Pair& p : pairs) {
      auto keys = loose_equal_keys(*p.value);
      if (!keys) return std::nullopt;
      forms.push_back(std::move(*keys));
    }
    std::vector<uint32_t> out;
    std::vector<size_t> pick(forms.size(), 0);
    if (std::any_of(forms.begin(), forms.end(), [](const auto& f) { return f.empty(); })) return out;
    while (true) {
      std::vector<Value> values;
      for (size_t i = 0; i < forms.size(); ++i) values.push_back(forms[i][pick[i]]);
      if (auto list = g_.lookup_composite_index(type, names, values)) out.insert(out.end(), list->begin(), list->end());
      size_t i = 0;
      while (i < pick.size() && ++pick[i] == forms[i].size()) pick[i++] = 0;
      if (i == pick.size()) break;
    }
    return out;
  }

  // A range index answers only for numeric bounds, one query per numeric
  // kind with bounds wide enough for the loose ordering (the node test then
  // decides). Other bounds cross kinds (dates against date texts) in ways a
  // rank-ordered index cannot follow, so the search passes on.
  std::optional<std::vector<uint32_t>> range_lookup(const std::string& type, const std::string& key,
                                                    const PropertyMatcher& m) const {
    const Value* lo = nullptr;
    const Value* hi = nullptr;
    if (const auto* x = m.get_if<PropertyMatcher::GreaterThan>()) lo = &x->value;
    if (const auto* x = m.get_if<PropertyMatcher::GreaterOrEqual>()) lo = &x->value;
    if (const auto* x = m.get_if<PropertyMatcher::LessThan>()) hi = &x->value;
    if (const auto* x = m.get_if<PropertyMatcher::LessOrEqual>()) hi = &x->value;
    if (const auto* x = m.get_if<PropertyMatcher::Range>()) {
      lo = &x->lower;
      hi = &x->upper;
    }
    auto numeric = [](const Value* v) {
      return v && (v->is(ValueTag::Int64) || v->is(ValueTag::UniqueId) ||
                   (v->is(ValueTag::Float64) && !std::isnan(v->as_float64())));
    };
    if ((lo && !numeric(lo)) || (hi && !numeric(hi))) return std::nullopt;
    auto as_double = [](const Value& v) {
      return v.is(ValueTag::Float64) ? v.as_float64()
             : v.is(ValueTag::Int64) ? double(v.as_int64()) : double(v.as_unique_id());
    };
    double dlo = lo ? as_double(*lo) : -std::numeric_limits<double>::infinity();
    double dhi = hi ? as_double(*hi) : std::numeric_limits<double>::infinity();
    if (dlo > dhi) return std::vector<uint32_t>{};

    std::vector<uint32_t> out;
    auto query = [&](RangeBound l, RangeBound u) -> bool {
      auto r = g_.range_index_query(type, key, l, u);
      if (!r) return false;
      out.insert(out.end(), r->begin(), r->end());
      return true;
    };
    // Floats: every float between the two doubles, inclusive (the node test
    // settles the ends).
    if (!query(RangeBound::inclusive(Value::float64(dlo)), RangeBound::inclusive(Value::float64(dhi))))
      return std::nullopt;
    // Integers and unique ids: integer bounds as they are; a float bound
    // widened by more than its spacing (an integer compares through its
    // rounded double), then clamped to the kind.
    auto widened = [](double d, bool lower) {
      double pad = std::max(2.0, std::fabs(d) * 1e-15);
      return lower ? std::floor(d) - pad : std::ceil(d) + pad;
    };
    auto int_end = [&](const Value* v, bool lower) -> int64_t {
      constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
      if (!v) return lower ? kMin : kMax;
      if (v->is(ValueTag::Int64)) return v->as_int64();
      if (v->is(ValueTag::UniqueId)) return int64_t{v->as_unique_id()};
      double d = widened(v->as_float64(), lower);
      if (!(d > -9.2e18)) return kMin;
      if (!(d < 9.2e18)) return kMax;
      return static_cast<int64_t>(d);
    };
    int64_t ilo = int_end(lo, true), ihi = int_end(hi, false);
    if (ilo <= ihi) query(RangeBound::inclusive(Value::int64(ilo)), RangeBound::inclusive(Value::int64(ihi)));
    constexpr int64_t kUMax = std::numeric_limits<uint32_t>::max();
    if (ihi >= 0 && ilo <= kUMax && ilo <= ihi)
      query(RangeBound::inclusive(Value::unique_id(uint32_t(std::max<int64_t>(ilo, 0)))),
            RangeBound::inclusive(Value::unique_id(uint32_t(std::min<int64_t>(ihi, kUMax)))));
    return out;
  }

  // A global text index over all types, under each candidate name.
  std::optional<std::vector<uint32_t>> global_lookup() const {
    for (const auto& [key, m] : *node_.properties) {
      const auto* eq = m.get_if<PropertyMatcher::Equals>();
      const auto* sw = m.get_if<PropertyMatcher::StartsWith>();
      if (!(eq && eq->value.is(ValueTag::String)) && !sw) continue;
      for (const std::string& name : property_name_candidates(key, g_)) {
        auto found = eq ? g_.graph.lookup_by_property_eq_any_type(name, eq->value.as_string())
                        : g_.graph.lookup_by_property_prefix_any_type(name, sw->prefix,
                                                                      std::numeric_limits<size_t>::max());
        if (found) return verified(std::move(*found));
      }
    }
    return std::nullopt;
  }

  MatchResult<std::vector<uint32_t>> type_scan(const std::string& type) const {
    std::vector<uint32_t> out;
    auto list = g_.type_indices.get(type);
    if (!list) return out;
    std::optional<NodePropertyTest> test;
    if (node_.properties) test.emplace(g_, type, *node_.properties);
    // The columns the graph keeps for tested properties over this very
    // list settle most nodes from a few bytes (an integer out of bounds, a
    // text other than the one asked for); the others take the record test.
    std::optional<ColumnMatchers> columns;
    if (test) {
      columns.emplace(g_, type, list->ids, *node_.properties, ctx_.params, list->size() >= 2 * kScanRun,
                      ctx_.deadline);
      if (!columns->any()) columns.reset();
    }
    auto passes = [&](size_t i) {
      if (columns) {
        const ColumnMatchers::Verdict v = columns->at(i);
        if (v != ColumnMatchers::Verdict::Unsure) return v == ColumnMatchers::Verdict::Pass;
      }
      return test->matches(ctx_.params, (*list)[i]);
    };
    // The property tests of a large scan only read the records: runs of
    // nodes on the pool, kept in list order (the one-pass scan's order).
    if (test && list->size() >= 2 * kScanRun && g_.graph.has_stable_graph()) {
      const size_t runs = (list->size() + kScanRun - 1) / kScanRun;
      std::vector<std::vector<uint32_t>> kept(runs);
      std::atomic<bool> late{false};
      tbb::parallel_for(size_t{0}, runs, [&](size_t r) {
        if (late.load(std::memory_order_relaxed)) return;
        if (past(ctx_.deadline)) {
          late.store(true, std::memory_order_relaxed);
          return;
        }
        const size_t end = std::min(list->size(), (r + 1) * kScanRun);
        for (size_t i = r * kScanRun; i < end; ++i)
          if (passes(i)) kept[r].push_back((*list)[i]);
      });
      if (late.load()) return unexpected(std::string(kNodeScanTimedOut));
      size_t total = 0;
      for (const auto& k : kept) total += k.size();
      out.reserve(total);
      for (const auto& k : kept) out.insert(out.end(), k.begin(), k.end());
      return out;
    }
    // Untested: the list itself, copied in one go.
    if (!test) {
      if (past(ctx_.deadline)) return unexpected(std::string(kNodeScanTimedOut));
      return list->to_vec();
    }
    for (size_t i = 0; i < list->size(); ++i) {
      if (i % kScanCheckInterval == 0 && past(ctx_.deadline)) return unexpected(std::string(kNodeScanTimedOut));
      uint32_t n = (*list)[i];
      if (passes(i)) out.push_back(n);
    }
    return out;
  }

  MatchResult<std::vector<uint32_t>> all_nodes(bool filter) const {
    std::vector<uint32_t> out;
    size_t i = 0;
    for (uint32_t n : g_.graph.node_indices()) {
      if (i++ % kScanCheckInterval == 0 && past(ctx_.deadline)) return unexpected(std::string(kNodeScanTimedOut));
      if (!filter || props_ok(n)) out.push_back(n);
    }
    return out;
  }

  MatchResult<std::vector<uint32_t>> untyped() {
    const PropertyMatchers& props = *node_.properties;
    for (const char* id_name : {"id", "nid", "qid"}) {
      auto it = props.find(id_name);
      if (it == props.end()) continue;
      const auto* eq = it->second.get_if<PropertyMatcher::Equals>();
      if (!eq) continue;
      // Ids are unique within a type only, so every type may hold one node
      // with this id; each such node matches. Sorted so that the answer does
      // not depend on the order the type names come in.
      std::vector<uint32_t> out;
      for (const std::string& type : g_.type_indices.type_names()) {
        auto n = id_lookup(type, eq->value);
        if (n && (props_ == 1 || props_ok(*n))) out.push_back(*n);
      }
      std::sort(out.begin(), out.end());
      return out;
    }
    if (auto found = global_lookup()) return std::move(*found);
    return all_nodes(true);
  }

  const MatchContext& ctx_;
  const DirGraph& g_;
  const NodePattern& node_;
  size_t props_;
};

}  // namespace

std::vector<std::string> property_name_candidates(std::string_view key, const DirGraph& graph) {
  std::vector<std::string> out{std::string(key)};
  auto add = [&](std::string_view name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
  };
  if (is_id_name(key)) {
    for (const char* n : {"id", "nid", "qid"}) add(n);
    for (const auto& [type, column] : graph.id_field_aliases) add(column);
  } else if (is_title_name(key)) {
    for (const char* n : {"title", "label", "name"}) add(n);
    for (const auto& [type, column] : graph.title_field_aliases) add(column);
  }
  return out;
}

MatchResult<std::vector<uint32_t>> node_candidates(const MatchContext& ctx, const NodePattern& node) {
  return Finder(ctx, node).run();
}

}  // namespace ombrix
