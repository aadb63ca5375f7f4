// Order, equality and debug text of Value, the sorted ValueMap, and the JSON
// objects of the composite payloads.
//
// cmp and eq run inside sorts, index probes and hash-table lookups, so they
// never allocate: strings are compared as views and composites are walked in
// place.
#include "datatypes/values.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>

#include "common/text.h"

namespace ombrix {

// ---- shared lists ----------------------------------------------------------------

ValueList& SharedList::own() {
  // Copy on write: gives the caller a list that no other holder sees. A missing list becomes a new
  // empty one, a shared one is cloned, and a sole holder keeps its items in place. The reference
  // is private only until this SharedList is copied again, so call own() anew before later changes
  // rather than keeping the reference.
  if (!items_) {
    items_ = std::make_shared<ValueList>();
  } else if (items_.use_count() != 1) {
    // The clone is complete before the old pointer is let go, so an exception while copying leaves
    // items_ as it was. The other holders go on seeing the old items.
    items_ = std::make_shared<ValueList>(*items_);
  } else {
    // The count read as 1 after another holder let go on its own thread:
    // what it read of the items must come before any change made here.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *items_;
}

// The JSON form of a complete value, written by the value codec.
void write_value_json(std::string& out, const Value& v);

// ---- tags ------------------------------------------------------------------

const char* value_tag_name(ValueTag tag) {
  // There is no default label, so compilers that check enum switches can warn when a new tag has
  // no name. append_debug_text prints these names, so changing one changes the debug text.
  switch (tag) {
    case ValueTag::UniqueId: return "UniqueId";
    case ValueTag::Int64: return "Int64";
    case ValueTag::Float64: return "Float64";
    case ValueTag::String: return "String";
    case ValueTag::Boolean: return "Boolean";
    case ValueTag::DateTime: return "DateTime";
    case ValueTag::Point: return "Point";
    case ValueTag::Null: return "Null";
    case ValueTag::NodeRef: return "NodeRef";
    case ValueTag::Duration: return "Duration";
    case ValueTag::Node: return "Node";
    case ValueTag::Relationship: return "Relationship";
    case ValueTag::Path: return "Path";
    case ValueTag::List: return "List";
    case ValueTag::Map: return "Map";
  }
  return "Unknown";
}

// Gives the place of each type when values of different types are sorted: Null first, then
// Boolean, UniqueId, Int64, Float64 and so on up to Path. The ranks must stay distinct, because
// Value::cmp returns their comparison directly and a tie would make two different types order as
// equal. A new tag needs its entry at the position of its own number.
int value_rank(ValueTag tag) {
  // Indexed by tag.
  static constexpr int kRank[kValueVariantCount] = {
      2,   // UniqueId
      3,   // Int64
      4,   // Float64
      5,   // String
      1,   // Boolean
      6,   // DateTime
      8,   // Point
      0,   // Null
      9,   // NodeRef
      7,   // Duration
      12,  // Node
      13,  // Relationship
      14,  // Path
      10,  // List
      11,  // Map
  };
  auto i = static_cast<uint32_t>(tag);
  // A number outside the table ranks after all the listed types instead of reading past the array.
  return i < kValueVariantCount ? kRank[i] : int(kValueVariantCount);
}

// ---- ValueMap --------------------------------------------------------------

namespace {

// The first overload lets binary searches compare against a view without building a string; the
// second serves the sort. Both compare keys by bytes, and they must agree, or lookups would search
// in a different order from the one the entries are stored in.
struct KeyLess {
  bool operator()(const ValueMap::Entry& e, std::string_view k) const { return std::string_view(e.first) < k; }
  bool operator()(const ValueMap::Entry& a, const ValueMap::Entry& b) const { return a.first < b.first; }
};

}  // namespace

// Establishes what every lookup relies on: entries ascending by key, each key once. When a key
// repeats, the last value given wins: b:1, a:2, b:3 sorts to a:2, b:1, b:3 and is reduced to a:2,
// b:3.
ValueMap::ValueMap(std::vector<Entry> entries) : entries_(std::move(entries)) {
  // A stable sort keeps repeated keys in their given order, so the last of a
  // run is the later value.
  std::stable_sort(entries_.begin(), entries_.end(), KeyLess{});
  // Compacts in place. Each round finds the run of equal keys from `it` to `last` and keeps only
  // `last`. `out` never gets ahead of `it`, so no unread entry is overwritten.
  auto out = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto last = it;
    while (last + 1 != entries_.end() && (last + 1)->first == it->first) ++last;
    // Until the first repeated key is met, `out` and `last` are the same entry, and moving an
    // entry onto itself could empty its strings.
    if (out != last) *out = std::move(*last);
    ++out;
    it = last + 1;
  }
  // What lies from `out` onwards is dropped entries or moved-from leftovers.
  entries_.erase(out, entries_.end());
}

// Out of line: growing the entry vector instantiates the move of every
// alternative of Value, which the files that only name a map need not compile.
void ValueMap::reserve(size_t n) { entries_.reserve(n); }

// Returns true when the key is new and false when an existing value was replaced. A new entry goes
// in at its sorted place and shifts the later ones, so pointers obtained from find must not be
// used afterwards. To build a large map, the constructor that sorts once avoids the repeated
// shifting.
bool ValueMap::insert(std::string key, Value v) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(key), KeyLess{});
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(v);
    return false;
  }
  entries_.emplace(it, std::move(key), std::move(v));
  return true;
}

// Returns null when the key is absent. The pointer leads into the entry vector, so it lasts only
// until the map is next changed in size or capacity.
const Value* ValueMap::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
  // lower_bound stops at the first key not below the one sought, which need not be a match: with
  // keys a and c, a search for b lands on c.
  if (it != entries_.end() && it->first == key) return &it->second;
  return nullptr;
}

// Hands out only the value for writing, not the key, so a caller cannot disturb the sort order
// through it.
Value* ValueMap::find(std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
  if (it != entries_.end() && it->first == key) return &it->second;
  return nullptr;
}

// Returns false and changes nothing when the key is absent. Removal closes the gap by moving later
// entries, which keeps the order but invalidates pointers into them.
bool ValueMap::erase(std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

// ---- order -----------------------------------------------------------------

namespace {

// Compares instead of subtracting, since a difference such as the smallest int64 minus 1 would
// overflow. NaN would come out equal to every number here, so floats go through cmp_f64.
template <class T>
int three_way(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Float order: IEEE for numbers (-0.0 == 0.0), NaN above every number and
// equal to any NaN. Point coordinates use the same rule, which keeps the
// order transitive.
int cmp_f64(double a, double b) {
  // Only NaN differs from itself. NaN against 3.0 gives 1 - 0 = 1, 3.0 against NaN gives -1, and
  // two NaNs give 0.
  bool an = a != a;
  bool bn = b != b;
  if (an || bn) return int(an) - int(bn);
  return three_way(a, b);
}

// Reduces the result of compare, whose size is unspecified, to -1, 0 or 1. A string that is a
// prefix of another sorts before it.
int cmp_str(std::string_view a, std::string_view b) {
  // char_traits<char> compares as unsigned char, i.e. by UTF-8 bytes.
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Labels are compared in stored order, not as a set, so A, B and B, A are different.
int cmp_labels(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = cmp_str(a[i], b[i])) return c;
  }
  return three_way(a.size(), b.size());
}

int cmp_lists(const ValueList& a, const ValueList& b) {
  // Copies share their items, and a list orders equal to itself (NaN too).
  if (&a == &b) return 0;
  // The first differing element decides and length only breaks a tie: [1, 2] sorts before [1, 2,
  // 0], and both sort before [1, 3].
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = Value::cmp(a[i], b[i])) return c;
  }
  return three_way(a.size(), b.size());
}

// Has no shortcut for a list compared with itself, unlike cmp_lists: under eq a list holding NaN
// is not equal even to itself, and a shortcut would change that.
bool eq_lists(const ValueList& a, const ValueList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!Value::eq(a[i], b[i])) return false;
  }
  return true;
}

// The id alone does not settle equality: two values with the same id but different labels or
// properties are unequal.
bool eq_nodes(const NodeValue& a, const NodeValue& b) {
  return a.id == b.id && a.labels == b.labels && equal_maps(a.properties, b.properties);
}

bool eq_rels(const RelValue& a, const RelValue& b) {
  return a.id == b.id && a.start_id == b.start_id && a.end_id == b.end_id && a.rel_type == b.rel_type &&
         equal_maps(a.properties, b.properties);
}

}  // namespace

// Walks both maps in step, which works because both are sorted by key. At each position the key
// decides before the value, and size counts only when one map is the beginning of the other: {a:
// 2} sorts after {a: 1, b: 0}, although it is smaller.
int compare_maps(const ValueMap& a, const ValueMap& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (int c = cmp_str(ia->first, ib->first)) return c;
    if (int c = Value::cmp(ia->second, ib->second)) return c;
  }
  return three_way(a.size(), b.size());
}

// With equal sizes both iterators end together, so testing one of them is enough, and sorted
// unique keys mean that equal maps match position by position.
bool equal_maps(const ValueMap& a, const ValueMap& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !Value::eq(ia->second, ib->second)) return false;
  }
  return true;
}

// Labels and properties matter only between values with the same id. The fields are the ones
// eq_nodes checks; a field added to one function belongs in the other too.
int compare_nodes(const NodeValue& a, const NodeValue& b) {
  if (int c = three_way(a.id, b.id)) return c;
  if (int c = cmp_labels(a.labels, b.labels)) return c;
  return compare_maps(a.properties, b.properties);
}

int compare_rels(const RelValue& a, const RelValue& b) {
  if (int c = three_way(a.id, b.id)) return c;
  if (int c = three_way(a.start_id, b.start_id)) return c;
  if (int c = three_way(a.end_id, b.end_id)) return c;
  if (int c = cmp_str(a.rel_type, b.rel_type)) return c;
  return compare_maps(a.properties, b.properties);
}

// All nodes, and then their number, decide before any relationship is looked at, so a path over
// nodes 1, 2 sorts before one over 1, 2, 3 whatever their relationships are.
int compare_paths(const PathValue& a, const PathValue& b) {
  size_t n = std::min(a.nodes.size(), b.nodes.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = compare_nodes(a.nodes[i], b.nodes[i])) return c;
  }
  if (int c = three_way(a.nodes.size(), b.nodes.size())) return c;
  size_t m = std::min(a.rels.size(), b.rels.size());
  for (size_t i = 0; i < m; ++i) {
    if (int c = compare_rels(a.rels[i], b.rels[i])) return c;
  }
  return three_way(a.rels.size(), b.rels.size());
}

// The order over all values, returning -1, 0 or 1. Types are never converted: Int64 9 sorts before
// Float64 1.0, because rank 3 is below rank 4. A result of 0 does not always mean that eq holds,
// since two NaNs order as equal here but are unequal there.
int Value::cmp(const Value& a, const Value& b) {
  ValueTag ta = a.tag();
  ValueTag tb = b.tag();
  if (ta != tb) return three_way(value_rank(ta), value_rank(tb));
  switch (ta) {
    case ValueTag::Null: return 0;
    case ValueTag::Boolean: return three_way(a.as_boolean(), b.as_boolean());
    case ValueTag::UniqueId: return three_way(a.as_unique_id(), b.as_unique_id());
    case ValueTag::NodeRef: return three_way(a.as_node_ref(), b.as_node_ref());
    case ValueTag::Int64: return three_way(a.as_int64(), b.as_int64());
    case ValueTag::Float64: return cmp_f64(a.as_float64(), b.as_float64());
    case ValueTag::String: return cmp_str(a.as_string(), b.as_string());
    case ValueTag::DateTime: return three_way(a.as_date().repr(), b.as_date().repr());
    case ValueTag::Duration: {
      const Duration& x = a.as_duration();
      const Duration& y = b.as_duration();
      // Fields are compared as stored, without converting units, so 1 month sorts after 0 months
      // and 40 days.
      if (int c = three_way(x.months, y.months)) return c;
      if (int c = three_way(x.days, y.days)) return c;
      return three_way(x.seconds, y.seconds);
    }
    case ValueTag::Point: {
      const Point& x = a.as_point();
      const Point& y = b.as_point();
      // Latitude decides first; longitude counts only when the latitudes order as equal.
      if (int c = cmp_f64(x.lat, y.lat)) return c;
      return cmp_f64(x.lon, y.lon);
    }
    case ValueTag::List: return cmp_lists(a.as_list(), b.as_list());
    case ValueTag::Map: return compare_maps(a.as_map(), b.as_map());
    case ValueTag::Node: return compare_nodes(a.as_node(), b.as_node());
    case ValueTag::Relationship: return compare_rels(a.as_relationship(), b.as_relationship());
    case ValueTag::Path: return compare_paths(a.as_path(), b.as_path());
  }
  return 0;
}

// ---- equality --------------------------------------------------------------

bool Value::eq(const Value& a, const Value& b) {
  // Values of different types are never equal, so Int64 1 and Float64 1.0 differ.
  ValueTag t = a.tag();
  if (t != b.tag()) return false;
  switch (t) {
    case ValueTag::Null: return true;
    case ValueTag::Boolean: return a.as_boolean() == b.as_boolean();
    case ValueTag::UniqueId: return a.as_unique_id() == b.as_unique_id();
    case ValueTag::NodeRef: return a.as_node_ref() == b.as_node_ref();
    case ValueTag::Int64: return a.as_int64() == b.as_int64();
    // Plain IEEE equality: NaN is unequal to itself, while -0.0 equals 0.0. Point coordinates
    // below follow the same rule, and so does any composite that contains such a value.
    case ValueTag::Float64: return a.as_float64() == b.as_float64();
    case ValueTag::String: return a.as_string() == b.as_string();
    case ValueTag::DateTime: return a.as_date() == b.as_date();
    case ValueTag::Duration: return a.as_duration() == b.as_duration();
    case ValueTag::Point:
      return a.as_point().lat == b.as_point().lat && a.as_point().lon == b.as_point().lon;
    case ValueTag::List: return eq_lists(a.as_list(), b.as_list());
    case ValueTag::Map: return equal_maps(a.as_map(), b.as_map());
    case ValueTag::Node: return eq_nodes(a.as_node(), b.as_node());
    case ValueTag::Relationship: return eq_rels(a.as_relationship(), b.as_relationship());
    case ValueTag::Path: {
      const PathValue& x = a.as_path();
      const PathValue& y = b.as_path();
      // Checking both counts first keeps the indexed loops within the second path.
      if (x.nodes.size() != y.nodes.size() || x.rels.size() != y.rels.size()) return false;
      for (size_t i = 0; i < x.nodes.size(); ++i) {
        if (!eq_nodes(x.nodes[i], y.nodes[i])) return false;
      }
      for (size_t i = 0; i < x.rels.size(); ++i) {
        if (!eq_rels(x.rels[i], y.rels[i])) return false;
      }
      return true;
    }
  }
  return false;
}

// ---- debug text ------------------------------------------------------------

namespace {

// Calls back into append_debug_text for each value, so nested maps and lists expand fully. A map
// with a = 1 gives {"a": Int64(1)}.
void append_props_debug(std::string& out, const ValueMap& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, k);
    out += ": ";
    v.append_debug_text(out);
  }
  out += '}';
}

void append_node_debug(std::string& out, const NodeValue& n) {
  out += "NodeValue { id: ";
  append_int(out, n.id);
  out += ", labels: [";
  for (size_t i = 0; i < n.labels.size(); ++i) {
    if (i) out += ", ";
    append_debug_quoted(out, n.labels[i]);
  }
  out += "], properties: ";
  append_props_debug(out, n.properties);
  out += " }";
}

void append_rel_debug(std::string& out, const RelValue& r) {
  out += "RelValue { id: ";
  append_int(out, r.id);
  out += ", start_id: ";
  append_int(out, r.start_id);
  out += ", end_id: ";
  append_int(out, r.end_id);
  out += ", rel_type: ";
  append_debug_quoted(out, r.rel_type);
  out += ", properties: ";
  append_props_debug(out, r.properties);
  out += " }";
}

}  // namespace

// Appends the type name followed by the payload, so values that look alike stay distinguishable:
// Int64(1) against UniqueId(1). Lists, maps and properties recurse through this method, all into
// the same string.
void Value::append_debug_text(std::string& out) const {
  ValueTag t = tag();
  // Null has no payload, so it is finished here; its case in the switch only keeps the list of
  // tags complete.
  if (t == ValueTag::Null) {
    out += "Null";
    return;
  }
  out += value_tag_name(t);
  switch (t) {
    case ValueTag::Null: break;
    case ValueTag::UniqueId: out += '('; append_int(out, as_unique_id()); out += ')'; break;
    case ValueTag::NodeRef: out += '('; append_int(out, as_node_ref()); out += ')'; break;
    case ValueTag::Int64: out += '('; append_int(out, as_int64()); out += ')'; break;
    case ValueTag::Float64: out += '('; out += format_float_debug(as_float64()); out += ')'; break;
    case ValueTag::String: out += '('; append_debug_quoted(out, as_string()); out += ')'; break;
    case ValueTag::Boolean: out += as_boolean() ? "(true)" : "(false)"; break;
    case ValueTag::DateTime: out += '('; out += format_date_debug(as_date()); out += ')'; break;
    case ValueTag::Point:
      out += " { lat: ";
      out += format_float_debug(as_point().lat);
      out += ", lon: ";
      out += format_float_debug(as_point().lon);
      out += " }";
      break;
    case ValueTag::Duration:
      out += " { months: ";
      append_int(out, as_duration().months);
      out += ", days: ";
      append_int(out, as_duration().days);
      out += ", seconds: ";
      append_int(out, as_duration().seconds);
      out += " }";
      break;
    case ValueTag::Node:
      out += '(';
      append_node_debug(out, as_node());
      out += ')';
      break;
    case ValueTag::Relationship:
      out += '(';
      append_rel_debug(out, as_relationship());
      out += ')';
      break;
    case ValueTag::Path: {
      const PathValue& p = as_path();
      // A path without content reads Path(PathValue { nodes: [], rels: [] }).
      out += "(PathValue { nodes: [";
      for (size_t i = 0; i < p.nodes.size(); ++i) {
        if (i) out += ", ";
        append_node_debug(out, p.nodes[i]);
      }
      out += "], rels: [";
      for (size_t i = 0; i < p.rels.size(); ++i) {
        if (i) out += ", ";
        append_rel_debug(out, p.rels[i]);
      }
      out += "] })";
      break;
    }
    case ValueTag::List: {
      // Elements carry their own type names, as in List([Int64(1), Null]).
      out += "([";
      const ValueList& l = as_list();
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out += ", ";
        l[i].append_debug_text(out);
      }
      out += "])";
      break;
    }
    case ValueTag::Map:
      out += '(';
      append_props_debug(out, as_map());
      out += ')';
      break;
  }
}

std::string Value::debug_text() const {
  std::string out;
  append_debug_text(out);
  return out;
}

// ---- JSON of the composite payloads ---------------------------------------

namespace {

// Values are written in the tagged form, giving for instance {"a":{"Int64":1}}, so a reader can
// recover their types. Entries follow key order, which makes the member order independent of how
// the map was filled.
void write_props_json(std::string& out, const ValueMap& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, k);
    out += ':';
    write_value_json(out, v);
  }
  out += '}';
}

}  // namespace

// Writes the bare object without a "Node" tag around it, for example
// {"id":7,"labels":["A"],"properties":{}}. Text is appended, so whatever `out` already holds stays
// in front.
void NodeValue::write_json(std::string& out) const {
  out += "{\"id\":";
  append_int(out, id);
  out += ",\"labels\":[";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, labels[i]);
  }
  out += "],\"properties\":";
  write_props_json(out, properties);
  out += '}';
}

// The members have a fixed order, and rel_type goes through append_json_string like any other
// text, while the three ids are written as numbers.
void RelValue::write_json(std::string& out) const {
  out += "{\"id\":";
  append_int(out, id);
  out += ",\"start_id\":";
  append_int(out, start_id);
  out += ",\"end_id\":";
  append_int(out, end_id);
  out += ",\"rel_type\":";
  append_json_string(out, rel_type);
  out += ",\"properties\":";
  write_props_json(out, properties);
  out += '}';
}

// Nodes and relationships are written as bare objects, because each array holds a single kind and
// needs no tags. An empty path gives {"nodes":[],"rels":[]}.
void PathValue::write_json(std::string& out) const {
  out += "{\"nodes\":[";
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += ',';
    nodes[i].write_json(out);
  }
  out += "],\"rels\":[";
  for (size_t i = 0; i < rels.size(); ++i) {
    if (i) out += ',';
    rels[i].write_json(out);
  }
  out += "]}";
}

}  // namespace ombrix
