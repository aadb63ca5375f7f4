// variable.property and (expression).property.
//
// Graph elements and maps answer both forms alike: a node, relationship or
// path, bound or held as a value, reads the live element (as its binding
// would), and a map gives its entry. For the other kinds the two forms differ
// on purpose: a variable bound to a temporal value or text reads its fields
// (or hands the value back), while a computed value only yields its temporal,
// spatial and map-text components.
#include <cstdint>
#include <optional>
#include <string_view>

#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/elements.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/storage/disk/read_step.h"

namespace ombrix::cypher {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Map text such as "{a: 1}": the value under `key`, Null when the text is no
// map text or lacks the key.
Value map_text_component(const std::string& text, std::string_view key) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i == text.size() || text[i] != '{') return Value::null();
  if (auto v = map_text_get(text, key)) return std::move(*v);
  return Value::null();
}

Value date_ymd_component(Date d, std::string_view name) {
  if (name != "year" && name != "month" && name != "day") return Value::null();
  YearMonthDay ymd = d.ymd();
  if (name == "year") return Value::int64(ymd.year);
  if (name == "month") return Value::int64(ymd.month);
  return Value::int64(ymd.day);
}

// The fields of a duration are read as stored: 14 months have "years" 1 and
// "months" 14; divisions truncate toward zero.
Value duration_component(const Duration& d, std::string_view name) {
  if (name == "years") return Value::int64(d.months / 12);
  if (name == "months") return Value::int64(d.months);
  if (name == "days") return Value::int64(d.days);
  if (name == "hours") return Value::int64(d.seconds / 3600);
  if (name == "minutes") return Value::int64(d.seconds / 60);
  if (name == "seconds") return Value::int64(d.seconds);
  return Value::null();
}

Value path_component(uint64_t length, std::string_view name) {
  if (name == "hops" || name == "length") return Value::int64(static_cast<int64_t>(length));
  return Value::null();
}

// A node, relationship or path value as the live element it stands for, and
// a map's entry; nothing for the other kinds. A relationship value answers
// its identity (id, ends) itself and reads everything else from the graph.
std::optional<Value> element_component(const DirGraph& graph, const Value& v, std::string_view name) {
  if (auto n = value_node(v)) return node_component(graph, *n, name);
  switch (v.tag()) {
    case ValueTag::Relationship: {
      const RelValue& rel = v.as_relationship();
      if (name == "id") return Value::int64(rel.id);
      if (name == "start" || name == "start_id") return Value::int64(rel.start_id);
      if (name == "end" || name == "end_id") return Value::int64(rel.end_id);
      return resolve_edge_property(graph, rel.id, name);
    }
    case ValueTag::Path: return path_component(v.as_path().rels.size(), name);
    case ValueTag::Map: {
      const Value* e = v.as_map().find(name);
      return e ? *e : Value::null();
    }
    default: return std::nullopt;
  }
}

// variable.property on a value bound to the variable. Where the name reads
// nothing from it, a plain value answers with itself: a text that is no map
// text (or lacks the key), a point asked for no component, a number, a
// boolean or a list.
Value bound_value_component(const DirGraph& graph, const Value& v, std::string_view name) {
  if (auto element = element_component(graph, v, name)) return std::move(*element);
  switch (v.tag()) {
    case ValueTag::DateTime: return date_ymd_component(v.as_date(), name);
    case ValueTag::Duration: return duration_component(v.as_duration(), name);
    case ValueTag::Point: {
      Value c = point_component(v, name);
      return c.is_null() ? v : c;
    }
    case ValueTag::String: {
      const std::string& text = v.as_string();
      size_t i = 0;
      while (i < text.size() && is_space(text[i])) ++i;
      if (i < text.size() && text[i] == '{') {
        if (auto entry = map_text_get(text, name)) return std::move(*entry);
      }
      return v;
    }
    default: return v;
  }
}

// Unsigned digits, at least `min` and at most `max` of them.
std::optional<int64_t> read_digits(std::string_view s, size_t& pos, size_t min, size_t max) {
  size_t start = pos;
  int64_t n = 0;
  while (pos < s.size() && pos - start < max && s[pos] >= '0' && s[pos] <= '9') {
    n = n * 10 + (s[pos] - '0');
    ++pos;
  }
  if (pos - start < min) return std::nullopt;
  return n;
}

// "%Y-%m-%d" from `pos`: an optional sign and year digits, one- or
// two-digit month and day. Leaves `pos` after the day.
std::optional<Date> read_ymd(std::string_view s, size_t& pos) {
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    negative = s[pos] == '-';
    ++pos;
  }
  auto year = read_digits(s, pos, 1, 9);
  if (!year || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  auto month = read_digits(s, pos, 1, 2);
  if (!month || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  auto day = read_digits(s, pos, 1, 2);
  if (!day) return std::nullopt;
  int64_t y = negative ? -*year : *year;
  if (y < Date::kMinYear || y > Date::kMaxYear) return std::nullopt;
  return Date::from_ymd(static_cast<int32_t>(y), static_cast<uint32_t>(*month), static_cast<uint32_t>(*day));
}

// The date of a text that is all "%Y-%m-%d" or all "%Y-%m-%dT%H:%M:%S".
std::optional<Date> text_date(std::string_view s) {
  size_t pos = 0;
  auto d = read_ymd(s, pos);
  if (!d) return std::nullopt;
  if (pos == s.size()) return d;
  if (s[pos++] != 'T') return std::nullopt;
  const int64_t limits[] = {23, 59, 60};
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0 && (pos >= s.size() || s[pos++] != ':')) return std::nullopt;
    auto part = read_digits(s, pos, 1, 2);
    if (!part || *part > limits[i]) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return d;
}

int64_t iso_day_of_week(Date d) {
  // 1970-01-01 was a Thursday (ISO 4).
  int64_t days = d.days_since_epoch();
  return ((days + 3) % 7 + 7) % 7 + 1;
}

}  // namespace

Value node_component(const DirGraph& graph, uint32_t idx, std::string_view name) {
  // The answer is a value of its own: the record goes with this read.
  DiskReadStep step(graph.graph);
  const NodeData* node = graph.node_weight(idx);
  if (!node) return Value::null();
  return resolve_node_property(graph, idx, *node, name);
}

Value bound_property(const DirGraph& graph, std::string_view variable, std::string_view property,
                     const BindingRow& row) {
  if (const uint32_t* idx = row.nodes.get(variable)) return node_component(graph, *idx, property);
  if (const EdgeBinding* e = row.edges.get(variable)) return resolve_edge_property(graph, e->edge, property);
  if (const PathBinding* p = row.paths.get(variable)) return path_component(p->length, property);
  if (const Value* v = row.values.get(variable)) return bound_value_component(graph, *v, property);
  return Value::null();
}

Value CypherExecutor::eval_property_access(std::string_view variable, std::string_view property,
                                           const BindingRow& row) const {
  return bound_property(graph(), variable, property, row);
}

Value expression_property_component(const DirGraph& graph, const Value& v, std::string_view property) {
  if (auto element = element_component(graph, v, property)) return std::move(*element);
  switch (v.tag()) {
    case ValueTag::String: {
      if (property == "year" || property == "month" || property == "day") {
        if (auto d = text_date(v.as_string())) return date_ymd_component(*d, property);
      }
      return map_text_component(v.as_string(), property);
    }
    case ValueTag::DateTime: {
      Date d = v.as_date();
      if (property == "hour" || property == "minute" || property == "second") return Value::int64(0);
      if (property == "dayOfWeek") return Value::int64(iso_day_of_week(d));
      if (property == "dayOfYear") return Value::int64(d.ordinal());
      if (property == "epochSeconds") return Value::int64(int64_t{d.days_since_epoch()} * 86400);
      return date_ymd_component(d, property);
    }
    case ValueTag::Duration: return duration_component(v.as_duration(), property);
    case ValueTag::Point: return point_component(v, property);
    default: return Value::null();
  }
}

}  // namespace ombrix::cypher
