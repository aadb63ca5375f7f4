#include "graph/core/node_filter.h"

#include <re2/re2.h>

#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "absl/container/flat_hash_set.h"
#include "common/merge_sort.h"
#include "graph/core/value_operations.h"
#include "graph/dir_graph.h"
#include "graph/storage/disk/read_step.h"

namespace ombrix {

// ---- regex cache ----

// An In list tested element by element costs a comparison per element for
// every node: a long list against many nodes is quadratic. Instead each
// element is entered under every value its loose equality accepts
// (loose_equal_keys lists them), so a node's value finds the only element
// it can equal by one probe; the loose equality then confirms it. Elements
// whose values cannot be listed (huge integral floats) are tested one by one.
struct InListIndex {
  const std::vector<Value>* values = nullptr;
  absl::flat_hash_map<Value, uint32_t> first;  // accepted value -> the first element accepting it
  std::vector<uint32_t> unlisted;

  explicit InListIndex(const std::vector<Value>& list) : values(&list) {
    for (uint32_t i = 0; i < list.size(); ++i) {
      std::optional<std::vector<Value>> keys = loose_equal_keys(list[i]);
      if (!keys) {
        unlisted.push_back(i);
        continue;
      }
      for (Value& k : *keys) first.try_emplace(std::move(k), i);
    }
  }

  bool contains(const Value& v) const {
    const std::vector<Value>& list = *values;
    if (auto it = first.find(v); it != first.end()) {
      if (values_equal(v, list[it->second])) return true;
      // Entered under v by an element that does not equal it after all:
      // the plain test decides.
      for (const Value& e : list)
        if (values_equal(v, e)) return true;
      return false;
    }
    for (uint32_t i : unlisted)
      if (values_equal(v, list[i])) return true;
    return false;
  }
};

// Lists shorter than this are tested element by element.
constexpr size_t kIndexedInList = 16;

RegexCache::RegexCache() = default;
RegexCache::~RegexCache() = default;
RegexCache::RegexCache(RegexCache&&) noexcept = default;
RegexCache& RegexCache::operator=(RegexCache&&) noexcept = default;

namespace {

std::unique_ptr<re2::RE2> compile_pattern(const std::string& pattern) {
  auto re = std::make_unique<re2::RE2>(pattern, re2::RE2::Quiet);
  if (!re->ok()) return nullptr;
  return re;
}

const FilterCondition& strip_not(const FilterCondition& c, bool& negated) {
  const FilterCondition* cur = &c;
  while (const auto* n = cur->get_if<FilterCondition::Not>()) {
    negated = !negated;
    cur = &*n->inner;
  }
  return *cur;
}

}  // namespace

void RegexCache::precompile(const FilterCondition& condition) {
  bool negated = false;
  const FilterCondition& c = strip_not(condition, negated);
  if (const auto* in = c.get_if<FilterCondition::In>()) {
    if (in->values.size() >= kIndexedInList && !in_lists_.contains(in))
      in_lists_.emplace(in, std::make_unique<InListIndex>(in->values));
    return;
  }
  const auto* r = c.get_if<FilterCondition::Regex>();
  if (!r || map_.contains(r->pattern)) return;
  if (auto re = compile_pattern(r->pattern)) map_.emplace(r->pattern, std::move(re));
}

void RegexCache::precompile(const ConditionMap& conditions) {
  for (const auto& [name, c] : conditions) precompile(c);
}

const re2::RE2* RegexCache::find(const std::string& pattern) const {
  auto it = map_.find(pattern);
  return it == map_.end() ? nullptr : it->second.get();
}

const InListIndex* RegexCache::find_in_list(const void* in) const {
  auto it = in_lists_.find(in);
  return it == in_lists_.end() ? nullptr : it->second.get();
}

// ---- one value against one condition ----

namespace {

bool is_less(std::partial_ordering o) { return o == std::partial_ordering::less; }
bool is_greater(std::partial_ordering o) { return o == std::partial_ordering::greater; }
bool is_equal(std::partial_ordering o) { return o == std::partial_ordering::equivalent; }

// Both sides are texts and `test` holds on them.
template <class F>
bool text_test(const Value& v, const Value& x, F&& test) {
  return v.is(ValueTag::String) && x.is(ValueTag::String) && test(v.as_string(), x.as_string());
}

bool matches_plain(const Value& v, const FilterCondition& c, const RegexCache& cache) {
  using FC = FilterCondition;
  switch (c.kind()) {
    case FC::Kind::Equals: return values_equal(v, c.get_if<FC::Equals>()->value);
    case FC::Kind::NotEquals: return !values_equal(v, c.get_if<FC::NotEquals>()->value);
    case FC::Kind::GreaterThan: return is_greater(compare_values(v, c.get_if<FC::GreaterThan>()->value));
    case FC::Kind::GreaterThanEquals: {
      auto o = compare_values(v, c.get_if<FC::GreaterThanEquals>()->value);
      return is_greater(o) || is_equal(o);
    }
    case FC::Kind::LessThan: return is_less(compare_values(v, c.get_if<FC::LessThan>()->value));
    case FC::Kind::LessThanEquals: {
      auto o = compare_values(v, c.get_if<FC::LessThanEquals>()->value);
      return is_less(o) || is_equal(o);
    }
    case FC::Kind::In: {
      const auto* in = c.get_if<FC::In>();
      if (const InListIndex* index = cache.find_in_list(in)) return index->contains(v);
      for (const Value& e : in->values)
        if (values_equal(v, e)) return true;
      return false;
    }
    case FC::Kind::Between: {
      const auto* b = c.get_if<FC::Between>();
      auto lo = compare_values(v, b->min);
      auto hi = compare_values(v, b->max);
      return (is_greater(lo) || is_equal(lo)) && (is_less(hi) || is_equal(hi));
    }
    case FC::Kind::IsNull: return v.is_null();
    case FC::Kind::IsNotNull: return !v.is_null();
    case FC::Kind::Contains:
      // A list contains its items (a text its substrings).
      if (v.is(ValueTag::List)) {
        const Value& x = c.get_if<FC::Contains>()->value;
        for (const Value& e : v.as_list())
          if (values_equal(e, x)) return true;
        return false;
      }
      return text_test(v, c.get_if<FC::Contains>()->value,
                       [](const std::string& a, const std::string& b) { return a.find(b) != std::string::npos; });
    case FC::Kind::StartsWith:
      return text_test(v, c.get_if<FC::StartsWith>()->value,
                       [](const std::string& a, const std::string& b) { return a.starts_with(b); });
    case FC::Kind::EndsWith:
      return text_test(v, c.get_if<FC::EndsWith>()->value,
                       [](const std::string& a, const std::string& b) { return a.ends_with(b); });
    case FC::Kind::Regex: {
      if (!v.is(ValueTag::String)) return false;
      const std::string& pattern = c.get_if<FC::Regex>()->pattern;
      if (const re2::RE2* re = cache.find(pattern)) return re2::RE2::PartialMatch(v.as_string(), *re);
      auto once = compile_pattern(pattern);
      return once && re2::RE2::PartialMatch(v.as_string(), *once);
    }
    case FC::Kind::Not: break;  // stripped by the caller
  }
  return false;
}

// The absent-value rule: only a bare IsNull holds.
bool absent_matches(const FilterCondition& c) { return c.kind() == FilterCondition::Kind::IsNull; }

}  // namespace

bool condition_matches(const Value& value, const FilterCondition& condition, const RegexCache& cache) {
  bool negated = false;
  const FilterCondition& c = strip_not(condition, negated);
  return matches_plain(value, c, cache) != negated;
}

// ---- node values ----

namespace {

// The condition keys of one node type after its aliases, computed once per
// type met in a list (lists are mostly of one type).
class AliasedKeys {
 public:
  AliasedKeys(const DirGraph& graph, const ConditionMap& conditions) : graph_(graph), conditions_(conditions) {}

  const std::vector<std::string>& for_type(InternedKey type) {
    if (!has_ || type != type_) {
      type_ = type;
      has_ = true;
      keys_.clear();
      const std::string& name = graph_.interner.resolve(type);
      for (const auto& [key, c] : conditions_) keys_.push_back(graph_.resolve_field_alias(name, key));
    }
    return keys_;
  }

 private:
  const DirGraph& graph_;
  const ConditionMap& conditions_;
  InternedKey type_ = 0;
  bool has_ = false;
  std::vector<std::string> keys_;
};

bool meets_all_keys(const NodeData& node, const ConditionMap& conditions, const std::vector<std::string>& keys,
                    const RegexCache& cache) {
  size_t i = 0;
  for (const auto& [name, c] : conditions) {
    std::optional<ValueView> v = node.get_field(keys[i++]);
    if (!v) {
      if (!absent_matches(c)) return false;
    } else if (!condition_matches(v->get(), c, cache)) {
      return false;
    }
  }
  return true;
}

// Nodes per run of the parallel filter; shorter lists are tested in one pass.
constexpr size_t kFilterRun = 8192;

// The fields of the conditions for the nodes of one type, resolved once:
// id, title or a property key, and for the nodes in the compact layout met
// first, the property's slot in it. A node of another layout reads the
// property through its storage.
class TypeFields {
 public:
  TypeFields(const DirGraph& graph, const ConditionMap& conditions) : graph_(graph), conditions_(conditions) {}

  bool meets_all(const NodeData& node, const RegexCache& cache) {
    if (!has_ || node.node_type != type_) resolve(node.node_type);
    const auto* compact = node.properties.as_compact();
    if (compact && !layout_) take_layout(&*compact->layout);
    const bool in_layout = compact && &*compact->layout == layout_;
    size_t i = 0;
    for (const auto& entry : conditions_) {
      // Not a structured binding: clang 14 (the fuzz build) cannot capture one.
      const auto& c = entry.second;
      const Field& f = fields_[i++];
      auto holds = [&](const Value* v) { return v ? condition_matches(*v, c, cache) : absent_matches(c); };
      bool held = false;
      switch (f.kind) {
        case Field::Kind::Id: held = holds(&node.id_view().get()); break;
        case Field::Kind::Title: held = holds(&node.title_view().get()); break;
        case Field::Kind::Property:
          if (in_layout) {
            // As PropertyStorage::get reads it: a missing slot or a Null is no value.
            const bool present =
                f.slot && *f.slot < compact->values.size() && !compact->values[*f.slot].is_null();
            held = holds(present ? &compact->values[*f.slot] : nullptr);
          } else {
            std::optional<ValueView> view = node.properties.get(f.key);
            held = holds(view ? &view->get() : nullptr);
          }
          break;
      }
      if (!held) return false;
    }
    return true;
  }

 private:
  struct Field {
    enum class Kind : uint8_t { Id, Title, Property };
    Kind kind = Kind::Property;
    InternedKey key = 0;
    std::optional<uint16_t> slot;  // in layout_
  };

  // The fields as NodeData::get_field reads the type's aliased keys.
  void resolve(InternedKey type) {
    type_ = type;
    has_ = true;
    layout_ = nullptr;
    fields_.clear();
    const std::string& name = graph_.interner.resolve(type);
    for (const auto& [key, c] : conditions_) {
      const std::string field = graph_.resolve_field_alias(name, key);
      Field f;
      if (field == "id") f.kind = Field::Kind::Id;
      else if (field == "title") f.kind = Field::Kind::Title;
      else f.key = intern_key(field);
      fields_.push_back(f);
    }
  }
  void take_layout(const PropertySlots* layout) {
    layout_ = layout;
    for (Field& f : fields_)
      if (f.kind == Field::Kind::Property) f.slot = layout->slot_of(f.key);
  }

  const DirGraph& graph_;
  const ConditionMap& conditions_;
  InternedKey type_ = 0;
  bool has_ = false;
  const PropertySlots* layout_ = nullptr;
  std::vector<Field> fields_;
};

}  // namespace

std::optional<Value> node_condition_value(const DirGraph& graph, uint32_t node, std::string_view key) {
  DiskReadStep step(graph.graph);
  const NodeData* n = graph.node_weight(node);
  if (!n) return std::nullopt;
  const std::string field = graph.resolve_field_alias(graph.interner.resolve(n->node_type), key);
  std::optional<ValueView> v = n->get_field(field);
  if (!v) return std::nullopt;
  return v->to_owned();
}

bool node_meets_all(const DirGraph& graph, uint32_t node, const ConditionMap& conditions, const RegexCache& cache) {
  DiskReadStep step(graph.graph);
  const NodeData* n = graph.node_weight(node);
  if (!n) return false;
  AliasedKeys keys(graph, conditions);
  return meets_all_keys(*n, conditions, keys.for_type(n->node_type), cache);
}

// ---- index shortcuts ----

namespace {

bool is_plain_number(const Value& v) {
  if (v.is(ValueTag::Float64)) return !std::isnan(v.as_float64());
  return v.is(ValueTag::Int64) || v.is(ValueTag::UniqueId);
}

// A numeric bound: the value, whether it is inclusive; none for an open side.
struct NumBound {
  double approx = 0;  // for the Float64 and integer conversions
  std::optional<int64_t> exact;
};

NumBound num_bound(const Value& v) {
  NumBound b;
  if (v.is(ValueTag::Int64)) b.exact = v.as_int64();
  else if (v.is(ValueTag::UniqueId)) b.exact = int64_t(v.as_unique_id());
  b.approx = numeric_as_double(v);
  return b;
}

// The range query of one numeric kind, its bounds widened so that it holds
// every value of that kind the condition could accept; the caller re-tests
// each hit. Open sides become the kind's extremes so other kinds stay out.
std::optional<std::vector<uint32_t>> kind_range(const DirGraph& graph, std::string_view type, std::string_view key,
                                                ValueTag kind, const std::optional<NumBound>& lo,
                                                const std::optional<NumBound>& hi) {
  if (kind == ValueTag::Float64) {
    const double inf = std::numeric_limits<double>::infinity();
    double a = lo ? std::nextafter(lo->approx, -inf) : -inf;
    double b = hi ? std::nextafter(hi->approx, inf) : inf;
    return graph.range_index_query(type, key, RangeBound::inclusive(Value::float64(a)),
                                   RangeBound::inclusive(Value::float64(b)));
  }
  // Integers: through long double so that 2^63 and friends clamp instead of overflowing.
  const long double kMin = kind == ValueTag::UniqueId ? 0.0L : (long double)std::numeric_limits<int64_t>::min();
  const long double kMax = kind == ValueTag::UniqueId ? (long double)UINT32_MAX
                                                      : (long double)std::numeric_limits<int64_t>::max();
  long double a = lo ? (lo->exact ? (long double)*lo->exact : std::floor((long double)lo->approx)) : kMin;
  long double b = hi ? (hi->exact ? (long double)*hi->exact : std::ceil((long double)hi->approx)) : kMax;
  if (a < kMin) a = kMin;
  if (b > kMax) b = kMax;
  if (a > b) return std::vector<uint32_t>{};
  auto make = [&](long double x) {
    if (kind == ValueTag::UniqueId) return Value::unique_id(uint32_t(x));
    if (x >= (long double)std::numeric_limits<int64_t>::max()) return Value::int64(std::numeric_limits<int64_t>::max());
    return Value::int64(int64_t(x));
  };
  return graph.range_index_query(type, key, RangeBound::inclusive(make(a)), RangeBound::inclusive(make(b)));
}

// The candidate nodes of a numeric range condition from the range index, or
// none when it does not apply.
std::optional<std::vector<uint32_t>> range_candidates(const DirGraph& graph, std::string_view type,
                                                      std::string_view key, const FilterCondition& c) {
  using FC = FilterCondition;
  std::optional<NumBound> lo, hi;
  const Value* bound_values[2] = {nullptr, nullptr};
  switch (c.kind()) {
    case FC::Kind::GreaterThan: bound_values[0] = &c.get_if<FC::GreaterThan>()->value; break;
    case FC::Kind::GreaterThanEquals: bound_values[0] = &c.get_if<FC::GreaterThanEquals>()->value; break;
    case FC::Kind::LessThan: bound_values[1] = &c.get_if<FC::LessThan>()->value; break;
    case FC::Kind::LessThanEquals: bound_values[1] = &c.get_if<FC::LessThanEquals>()->value; break;
    case FC::Kind::Between:
      bound_values[0] = &c.get_if<FC::Between>()->min;
      bound_values[1] = &c.get_if<FC::Between>()->max;
      break;
    default: return std::nullopt;
  }
  for (const Value* v : bound_values)
    if (v && !is_plain_number(*v)) return std::nullopt;
  if (bound_values[0]) lo = num_bound(*bound_values[0]);
  if (bound_values[1]) hi = num_bound(*bound_values[1]);
  std::vector<uint32_t> out;
  for (ValueTag kind : {ValueTag::Int64, ValueTag::UniqueId, ValueTag::Float64}) {
    auto part = kind_range(graph, type, key, kind, lo, hi);
    if (!part) return std::nullopt;  // no range index
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

// Every stored key that the filter's equality calls equal, looked up in the
// equality index; none when the index is missing or the keys cannot be listed.
std::optional<std::vector<uint32_t>> equality_candidates(const DirGraph& graph, std::string_view type,
                                                         std::string_view key, const Value& value) {
  if (!graph.has_property_index(type, key)) return std::nullopt;
  auto keys = loose_equal_keys(value);
  if (!keys || keys->empty()) return std::nullopt;
  std::vector<uint32_t> out;
  for (const Value& k : *keys)
    if (auto part = graph.lookup_property_index(type, key, k)) out.insert(out.end(), part->begin(), part->end());
  return out;
}

std::optional<std::vector<uint32_t>> composite_candidates(const DirGraph& graph, std::string_view type,
                                                          const ConditionMap& conditions) {
  std::vector<std::pair<std::string, const Value*>> equals;
  for (const auto& [name, c] : conditions)
    if (const auto* e = c.get_if<FilterCondition::Equals>()) equals.emplace_back(name, &e->value);
  if (equals.size() < 2) return std::nullopt;
  for (const auto& [t, props] : graph.composite_index_keys) {
    if (t != type || props.size() != equals.size()) continue;
    std::vector<Value> values;
    for (const std::string& p : props) {
      auto it = std::find_if(equals.begin(), equals.end(), [&](const auto& e) { return e.first == p; });
      if (it == equals.end()) break;
      // Only values with a single structural form can be looked up exactly.
      auto keys = loose_equal_keys(*it->second);
      if (!keys || keys->size() != 1) break;
      values.push_back((*keys)[0]);
    }
    if (values.size() != props.size()) continue;
    return graph.lookup_composite_index(type, props, values);
  }
  return std::nullopt;
}

// The narrowed candidates of a list whose live nodes are all of one type.
std::optional<std::vector<uint32_t>> index_candidates(const DirGraph& graph, const std::string& type,
                                                      const ConditionMap& conditions) {
  if (auto c = composite_candidates(graph, type, conditions)) return c;
  for (const auto& [name, c] : conditions) {
    if (graph.resolve_field_alias(type, name) != name) continue;
    if (const auto* e = c.get_if<FilterCondition::Equals>())
      if (auto hit = equality_candidates(graph, type, name, e->value)) return hit;
  }
  for (const auto& [name, c] : conditions) {
    if (graph.resolve_field_alias(type, name) != name) continue;
    if (auto hit = range_candidates(graph, type, name, c)) return hit;
  }
  return std::nullopt;
}

bool has_any_index(const DirGraph& graph) {
  return !graph.property_index_keys.empty() || !graph.range_index_keys.empty() ||
         !graph.composite_index_keys.empty();
}

}  // namespace

std::vector<uint32_t> filter_nodes_by_conditions(const DirGraph& graph, std::vector<uint32_t> nodes,
                                                 const ConditionMap& conditions) {
  // The lone type condition keeps the nodes of that type.
  if (conditions.size() == 1 && conditions.begin()->first == "type") {
    if (const auto* e = conditions.begin()->second.get_if<FilterCondition::Equals>();
        e && e->value.is(ValueTag::String)) {
      const InternedKey want = intern_key(e->value.as_string());
      if (!graph.type_indices.get(e->value.as_string())) return {};
      size_t out = 0;
      for (uint32_t n : nodes)
        if (graph.graph.node_type_of(n) == std::optional<InternedKey>(want)) nodes[out++] = n;
      nodes.resize(out);
      return nodes;
    }
  }

  // One node type throughout: its indexes may narrow the candidates.
  if (has_any_index(graph) && !conditions.empty()) {
    std::optional<InternedKey> type;
    bool one_type = true;
    for (uint32_t n : nodes) {
      const std::optional<InternedKey> t = graph.graph.node_type_of(n);
      if (!t) continue;
      if (!type) type = *t;
      else if (*type != *t) {
        one_type = false;
        break;
      }
    }
    if (type && one_type) {
      if (auto candidates = index_candidates(graph, graph.interner.resolve(*type), conditions)) {
        absl::flat_hash_set<uint32_t> keep(candidates->begin(), candidates->end());
        size_t out = 0;
        for (uint32_t n : nodes)
          if (keep.contains(n)) nodes[out++] = n;
        nodes.resize(out);
      }
    }
  }

  RegexCache cache;
  cache.precompile(conditions);
  size_t out = 0;
  if (nodes.size() >= 2 * kFilterRun && graph.graph.has_stable_graph()) {
    // Runs of nodes tested on the pool (the tests only read), kept in order.
    std::vector<uint8_t> keep(nodes.size(), 0);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, nodes.size(), kFilterRun), [&](const tbb::blocked_range<size_t>& r) {
      TypeFields fields(graph, conditions);
      for (size_t i = r.begin(); i < r.end(); ++i) {
        const NodeData* d = graph.node_weight(nodes[i]);
        keep[i] = d && fields.meets_all(*d, cache);
      }
    });
    for (size_t i = 0; i < nodes.size(); ++i)
      if (keep[i]) nodes[out++] = nodes[i];
  } else {
    TypeFields fields(graph, conditions);
    // Each node's record is needed only for its own test.
    DiskReadStep step(graph.graph);
    for (uint32_t n : nodes) {
      step.next();
      const NodeData* d = graph.node_weight(n);
      if (d && fields.meets_all(*d, cache)) nodes[out++] = n;
    }
  }
  nodes.resize(out);
  return nodes;
}

// ---- sorting ----

std::vector<uint32_t> sort_nodes(const DirGraph& graph, std::vector<uint32_t> nodes, const SortSpec& sort) {
  if (nodes.size() < 2 || sort.empty()) return nodes;
  const size_t k = sort.size();
  // Values read once: row i of `values` holds node i's keys, none when absent.
  std::vector<std::optional<Value>> values(nodes.size() * k);
  std::vector<std::string> fields(k);
  InternedKey fields_type = 0;
  bool have_fields = false;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const NodeData* d = graph.node_weight(nodes[i]);
    if (!d) continue;
    if (!have_fields || d->node_type != fields_type) {
      // Keys through the type's aliases, as filters read them: a title
      // loaded from a "name" column sorts under "name".
      const std::string& type = graph.interner.resolve(d->node_type);
      for (size_t j = 0; j < k; ++j) fields[j] = graph.resolve_field_alias(type, sort[j].field);
      fields_type = d->node_type;
      have_fields = true;
    }
    for (size_t j = 0; j < k; ++j)
      if (auto v = d->get_field(fields[j])) values[i * k + j] = v->to_owned();
  }
  std::vector<size_t> order(nodes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto less = [&](size_t a, size_t b) {
    for (size_t j = 0; j < k; ++j) {
      const auto& va = values[a * k + j];
      const auto& vb = values[b * k + j];
      // Absent values come after present ones whatever the direction.
      if (!va || !vb) {
        if (va.has_value() != vb.has_value()) return va.has_value();
        continue;
      }
      std::partial_ordering o = compare_values(*va, *vb);
      int c;
      if (o == std::partial_ordering::unordered) {
        // No loose order: the kinds' fixed rank, then the structural order.
        c = Value::cmp(*va, *vb);
      } else {
        c = o == std::partial_ordering::less ? -1 : o == std::partial_ordering::greater ? 1 : 0;
      }
      if (c == 0) continue;
      return sort[j].ascending ? c < 0 : c > 0;
    }
    return false;
  };
  stable_merge_sort(order, less);
  std::vector<uint32_t> out(nodes.size());
  for (size_t i = 0; i < order.size(); ++i) out[i] = nodes[order[i]];
  return out;
}

std::vector<uint32_t> filter_nodes(const DirGraph& graph, std::vector<uint32_t> nodes, const ConditionMap* conditions,
                                   const SortSpec* sort, std::optional<uint64_t> limit) {
  if (conditions) nodes = filter_nodes_by_conditions(graph, std::move(nodes), *conditions);
  if (sort) nodes = sort_nodes(graph, std::move(nodes), *sort);
  if (limit && *limit < nodes.size()) nodes.resize(static_cast<size_t>(*limit));
  return nodes;
}

bool node_matches_any(const DirGraph& graph, const std::vector<ConditionMap>& maps, const RegexCache& cache,
                      uint32_t node) {
  DiskReadStep step(graph.graph);
  const NodeData* d = graph.node_weight(node);
  if (!d) return false;
  for (const ConditionMap& m : maps) {
    AliasedKeys keys(graph, m);
    if (meets_all_keys(*d, m, keys.for_type(d->node_type), cache)) return true;
  }
  return false;
}

}  // namespace ombrix
