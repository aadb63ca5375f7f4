#include "graph/core/pattern_matching/column_matchers.h"

#include <algorithm>

#include "graph/dir_graph.h"
#include "graph/storage/node_columns.h"

namespace ombrix {
namespace {

// Keys whose value the node record answers before its stored properties.
bool is_virtual_key(std::string_view k) {
  return k == "id" || k == "nid" || k == "qid" || k == "name" || k == "title" || k == "label" || k == "type" ||
         k == "node_type";
}

// The text an equality asks for: an Equals of a text, or a parameter that
// holds one.
const std::string* equality_text(const PropertyMatcher& m, const PatternParams* params) {
  const Value* v = nullptr;
  if (const auto* x = m.get_if<PropertyMatcher::Equals>()) v = &x->value;
  if (const auto* x = m.get_if<PropertyMatcher::EqualsParam>(); x && params) {
    auto it = params->find(x->name);
    if (it != params->end()) v = &it->second;
  }
  return v ? v->if_string() : nullptr;
}

}  // namespace

std::optional<IntBounds> int_bounds(const PropertyMatcher& m, const PatternParams* params) {
  auto int_of = [](const Value& v) -> std::optional<int64_t> {
    if (!v.is(ValueTag::Int64)) return std::nullopt;
    return v.as_int64();
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  IntBounds b;
  if (const auto* x = m.get_if<PropertyMatcher::Equals>()) {
    auto v = int_of(x->value);
    if (!v) return std::nullopt;
    b.lo = b.hi = *v;
  } else if (const auto* x = m.get_if<PropertyMatcher::EqualsParam>()) {
    if (!params) return std::nullopt;
    auto it = params->find(x->name);
    if (it == params->end()) return std::nullopt;
    auto v = int_of(it->second);
    if (!v) return std::nullopt;
    b.lo = b.hi = *v;
  } else if (const auto* x = m.get_if<PropertyMatcher::GreaterThan>()) {
    auto v = int_of(x->value);
    if (!v || *v == kMax) return std::nullopt;
    b.lo = *v + 1;
  } else if (const auto* x = m.get_if<PropertyMatcher::GreaterOrEqual>()) {
    auto v = int_of(x->value);
    if (!v) return std::nullopt;
    b.lo = *v;
  } else if (const auto* x = m.get_if<PropertyMatcher::LessThan>()) {
    auto v = int_of(x->value);
    if (!v || *v == kMin) return std::nullopt;
    b.hi = *v - 1;
  } else if (const auto* x = m.get_if<PropertyMatcher::LessOrEqual>()) {
    auto v = int_of(x->value);
    if (!v) return std::nullopt;
    b.hi = *v;
  } else if (const auto* x = m.get_if<PropertyMatcher::Range>()) {
    auto l = int_of(x->lower), u = int_of(x->upper);
    if (!l || !u || (!x->lower_inclusive && *l == kMax) || (!x->upper_inclusive && *u == kMin)) return std::nullopt;
    b.lo = x->lower_inclusive ? *l : *l + 1;
    b.hi = x->upper_inclusive ? *u : *u - 1;
  } else {
    return std::nullopt;
  }
  return b;
}

ColumnMatchers::ColumnMatchers(const DirGraph& graph, const std::string& type, std::span<const uint32_t> list,
                               const PropertyMatchers& properties, const PatternParams* params) {
  const NodeColumnCache* cache = graph.graph.node_columns();
  if (!cache || list.empty()) return;
  size_t answered = 0;
  for (const auto& [key, m] : properties) {
    const std::string name = graph.resolve_field_alias(type, key);
    if (is_virtual_key(name)) continue;
    const std::optional<IntBounds> bounds = int_bounds(m, params);
    const std::string* text = bounds ? nullptr : equality_text(m, params);
    if (!bounds && !text) continue;
    auto col = cache->find({intern_key(type), intern_key(name)});
    if (!col || col->nodes->size() != list.size() || !std::equal(list.begin(), list.end(), col->nodes->begin()))
      continue;
    Entry e;
    if (bounds) {
      if (col->kind != NodePropertyColumn::Kind::Int) continue;
      e.bounds = *bounds;
    } else {
      if (col->kind != NodePropertyColumn::Kind::Text) continue;
      auto it = std::find(col->texts.begin(), col->texts.end(), *text);
      e.text_missing = it == col->texts.end();
      e.code = static_cast<uint32_t>(it - col->texts.begin());
    }
    e.column = std::move(col);
    entries_.push_back(std::move(e));
    ++answered;
  }
  all_ = answered == properties.size();
}

ColumnMatchers::Verdict ColumnMatchers::at(size_t i) const {
  bool sure = all_;
  for (const Entry& e : entries_) {
    const NodePropertyColumn& c = *e.column;
    if (c.kind == NodePropertyColumn::Kind::Int) {
      if (!c.present[i]) {
        sure = false;
        continue;
      }
      if (c.ints[i] < e.bounds.lo || c.ints[i] > e.bounds.hi) return Verdict::Fail;
      continue;
    }
    const uint32_t code = c.codes[i];
    if (code == NodePropertyColumn::kAbsent) {
      sure = false;
      continue;
    }
    // A stored text equals the one asked for exactly when their codes agree.
    if (e.text_missing || code != e.code) return Verdict::Fail;
  }
  return sure ? Verdict::Pass : Verdict::Unsure;
}

}  // namespace ombrix
