// Value: the one tagged value type of the system.
//
// Every property, id, title, DataFrame cell, index key and Cypher result is a
// Value. The tag numbers are the variant indices and are written by the
// binary record encoding, so they must never be renumbered.
//
// Relations (all defined here and nowhere else):
// - order (`cmp`, operator<=>): total. Different variants compare by a fixed
//   rank (Null < Boolean < UniqueId < Int64 < Float64 < String < DateTime <
//   Duration < Point < NodeRef < List < Map < Node < Relationship < Path),
//   never numerically across variants. A NaN orders above every number and
//   equal to any NaN, in Float64 and in Point coordinates alike.
// - equality (`eq`, operator==): same variant and same payload; Float64 and
//   Point coordinates by IEEE equality (NaN != NaN, -0.0 == 0.0).
// - hash (AbslHashValue): consistent with equality; NaN and -0.0 are
//   canonicalised for Float64 and for Point coordinates.
// Copying a Value is a deep copy in effect: a List's items are shared by the
// copies (one reference count) until one of them changes its list through
// the non-const accessor, which then takes a copy of its own first. Rows
// that repeat a long collected list (each row after an UNWIND of it) thus
// hold one list between them, not one each.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "datatypes/date.h"

namespace ombrix {

enum class ValueTag : uint32_t {
  UniqueId = 0,
  Int64 = 1,
  Float64 = 2,
  String = 3,
  Boolean = 4,
  DateTime = 5,
  Point = 6,
  Null = 7,
  NodeRef = 8,
  Duration = 9,
  Node = 10,
  Relationship = 11,
  Path = 12,
  List = 13,
  Map = 14,
};
inline constexpr uint32_t kValueVariantCount = 15;

// The variant name ("Int64", "Null", ...).
const char* value_tag_name(ValueTag tag);
// The cross-variant rank of the total order.
int value_rank(ValueTag tag);

struct Point {
  double lat = 0.0;
  double lon = 0.0;
};

struct Duration {
  int32_t months = 0;
  int32_t days = 0;
  int64_t seconds = 0;
  friend bool operator==(const Duration&, const Duration&) = default;
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// A heap-owned payload with deep-copy semantics.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) { if (this != &o) p_ = std::make_unique<T>(*o.p_); return *this; }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

class Value;

// A map from string to Value kept sorted by the keys' bytes; one value per key.
class ValueMap {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = std::vector<Entry>::iterator;

  ValueMap() = default;
  // Builds from entries in any order; a repeated key keeps the later value.
  explicit ValueMap(std::vector<Entry> entries);

  // Inserts or replaces; returns true when the key was new.
  bool insert(std::string key, Value v);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool erase(std::string_view key);
  // Defined below Value: clang instantiates these while Value is incomplete.
  size_t size() const;
  bool empty() const;
  void reserve(size_t n);
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

using ValueList = std::vector<Value>;

// The payload of a List: the items behind a shared count, copied on write.
// Copies share; `items()` reads; `own()` hands out a list that no other
// copy sees (copying the items first when they are shared). Reading one
// shared list from several threads at once is safe, as is changing it
// through `own()` on one thread while other threads read or drop their
// own copies. A moved-from payload reads as the empty list.
class SharedList {
 public:
  explicit SharedList(ValueList items);
  const ValueList& items() const;
  ValueList& own();
  // The copies that hold these items: 1 alone, 0 for an empty list (no block).
  long holders() const { return items_.use_count(); }

 private:
  std::shared_ptr<ValueList> items_;
};

// A node as a Cypher result value.
struct NodeValue {
  uint32_t id = 0;
  std::vector<std::string> labels;
  ValueMap properties;

  // The compact JSON object {"id":..,"labels":[..],"properties":{..}}.
  void write_json(std::string& out) const;
  // Appends the binary record (id, labels, properties in key order).
  void write_record(std::vector<uint8_t>& out) const;
};

// A connection as a Cypher result value.
struct RelValue {
  uint32_t id = 0;
  uint32_t start_id = 0;
  uint32_t end_id = 0;
  std::string rel_type;
  ValueMap properties;

  void write_json(std::string& out) const;
  void write_record(std::vector<uint8_t>& out) const;
};

struct PathValue {
  std::vector<NodeValue> nodes;
  std::vector<RelValue> rels;

  void write_json(std::string& out) const;
  void write_record(std::vector<uint8_t>& out) const;
};

class Value {
 public:
  // Alternatives in tag order; the index of the active one is the tag.
  using Storage = std::variant<uint32_t,            // UniqueId
                               int64_t,             // Int64
                               double,              // Float64
                               std::string,         // String
                               bool,                // Boolean
                               Date,                // DateTime
                               Point,               // Point
                               std::monostate,      // Null
                               uint32_t,            // NodeRef
                               Duration,            // Duration
                               Box<NodeValue>,      // Node
                               Box<RelValue>,       // Relationship
                               Box<PathValue>,      // Path
                               SharedList,          // List
                               ValueMap>;           // Map

  Value() : v_(std::in_place_index<7>) {}

  static Value unique_id(uint32_t v) { return Value(std::in_place_index<0>, v); }
  static Value int64(int64_t v) { return Value(std::in_place_index<1>, v); }
  static Value float64(double v) { return Value(std::in_place_index<2>, v); }
  static Value string(std::string v) { return Value(std::in_place_index<3>, std::move(v)); }
  static Value boolean(bool v) { return Value(std::in_place_index<4>, v); }
  static Value date(Date v) { return Value(std::in_place_index<5>, v); }
  static Value point(double lat, double lon) { return Value(std::in_place_index<6>, Point{lat, lon}); }
  static Value null() { return Value(); }
  static Value node_ref(uint32_t v) { return Value(std::in_place_index<8>, v); }
  static Value duration(int32_t months, int32_t days, int64_t seconds) {
    return Value(std::in_place_index<9>, Duration{months, days, seconds});
  }
  static Value node(NodeValue v) { return Value(std::in_place_index<10>, Box<NodeValue>(std::move(v))); }
  static Value relationship(RelValue v) { return Value(std::in_place_index<11>, Box<RelValue>(std::move(v))); }
  static Value path(PathValue v) { return Value(std::in_place_index<12>, Box<PathValue>(std::move(v))); }
  static Value list(ValueList v) { return Value(std::in_place_index<13>, SharedList(std::move(v))); }
  static Value map(ValueMap v) { return Value(std::in_place_index<14>, std::move(v)); }

  ValueTag tag() const { return static_cast<ValueTag>(v_.index()); }
  bool is(ValueTag t) const { return tag() == t; }
  bool is_null() const { return tag() == ValueTag::Null; }

  // Checked accessors: valid only when the tag matches.
  uint32_t as_unique_id() const { return std::get<0>(v_); }
  int64_t as_int64() const { return std::get<1>(v_); }
  double as_float64() const { return std::get<2>(v_); }
  const std::string& as_string() const { return std::get<3>(v_); }
  std::string& as_string() { return std::get<3>(v_); }
  bool as_boolean() const { return std::get<4>(v_); }
  Date as_date() const { return std::get<5>(v_); }
  const Point& as_point() const { return std::get<6>(v_); }
  uint32_t as_node_ref() const { return std::get<8>(v_); }
  const Duration& as_duration() const { return std::get<9>(v_); }
  const NodeValue& as_node() const { return *std::get<10>(v_); }
  NodeValue& as_node() { return *std::get<10>(v_); }
  const RelValue& as_relationship() const { return *std::get<11>(v_); }
  RelValue& as_relationship() { return *std::get<11>(v_); }
  const PathValue& as_path() const { return *std::get<12>(v_); }
  PathValue& as_path() { return *std::get<12>(v_); }
  const ValueList& as_list() const { return std::get<13>(v_).items(); }
  // The list's items for changing: copied first when another value shares them.
  ValueList& as_list() { return std::get<13>(v_).own(); }
  const ValueMap& as_map() const { return std::get<14>(v_); }
  ValueMap& as_map() { return std::get<14>(v_); }

  // Pointer accessors: nullptr when the tag differs.
  const std::string* if_string() const { return std::get_if<3>(&v_); }
  const int64_t* if_int64() const { return std::get_if<1>(&v_); }
  const double* if_float64() const { return std::get_if<2>(&v_); }

  const Storage& storage() const { return v_; }

  // The total order: negative, zero or positive.
  static int cmp(const Value& a, const Value& b);
  // Equality (IEEE for floats).
  static bool eq(const Value& a, const Value& b);
  Value clone() const { return *this; }

  // "Int64(-3)", "String(\"a\")", "List([Int64(1), Null])", ...
  std::string debug_text() const;
  void append_debug_text(std::string& out) const;

  // Feeds the hash of this value, byte by byte as the sink receives them.
  // Sink: void bytes(const void* p, size_t n).
  template <class Sink>
  void feed_hash(Sink& sink) const;

  template <class H>
  friend H AbslHashValue(H h, const Value& v) {
    struct AbslSink {
      H* h;
      void bytes(const void* p, size_t n) {
        *h = H::combine_contiguous(std::move(*h), static_cast<const unsigned char*>(p), n);
      }
    };
    AbslSink sink{&h};
    v.feed_hash(sink);
    return h;
  }

  friend bool operator==(const Value& a, const Value& b) { return eq(a, b); }
  friend std::weak_ordering operator<=>(const Value& a, const Value& b) {
    int c = cmp(a, b);
    return c < 0 ? std::weak_ordering::less
                 : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
  }

 private:
  template <size_t I, class... A>
  Value(std::in_place_index_t<I> i, A&&... a) : v_(i, std::forward<A>(a)...) {}

  Storage v_;
};

// An empty list holds no block at all.
inline SharedList::SharedList(ValueList items)
    : items_(items.empty() ? nullptr : std::make_shared<ValueList>(std::move(items))) {}
inline const ValueList& SharedList::items() const {
  static const ValueList kEmpty;
  return items_ ? *items_ : kEmpty;
}

inline size_t ValueMap::size() const { return entries_.size(); }
inline bool ValueMap::empty() const { return entries_.empty(); }

// Comparator for ordered containers keyed by Value.
struct ValueLess {
  bool operator()(const Value& a, const Value& b) const { return Value::cmp(a, b) < 0; }
};

// Comparison helpers for the composite payloads (the Node, Relationship and
// Path rules of the total order).
int compare_maps(const ValueMap& a, const ValueMap& b);
int compare_nodes(const NodeValue& a, const NodeValue& b);
int compare_rels(const RelValue& a, const RelValue& b);
int compare_paths(const PathValue& a, const PathValue& b);
bool equal_maps(const ValueMap& a, const ValueMap& b);

// ---- hashing ---------------------------------------------------------------

namespace value_hash_detail {
template <class Sink, class T>
inline void put(Sink& s, T v) {
  s.bytes(&v, sizeof v);
}
inline uint64_t canonical_float_bits(double d) {
  if (d != d) return 0x7ff8000000000000ULL;
  if (d == 0.0) return 0;
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}
template <class Sink>
inline void put_str(Sink& s, std::string_view str) {
  s.bytes(str.data(), str.size());
  put<Sink, uint8_t>(s, 0xFF);
}
template <class Sink>
void feed_map(Sink& s, const ValueMap& m);
template <class Sink>
void feed_node(Sink& s, const NodeValue& n);
template <class Sink>
void feed_rel(Sink& s, const RelValue& r);
}  // namespace value_hash_detail

template <class Sink>
void Value::feed_hash(Sink& s) const {
  using namespace value_hash_detail;
  put<Sink, uint64_t>(s, uint64_t(v_.index()));
  switch (tag()) {
    case ValueTag::UniqueId: put<Sink, uint32_t>(s, as_unique_id()); break;
    case ValueTag::NodeRef: put<Sink, uint32_t>(s, as_node_ref()); break;
    case ValueTag::Int64: put<Sink, int64_t>(s, as_int64()); break;
    case ValueTag::Float64: put<Sink, uint64_t>(s, canonical_float_bits(as_float64())); break;
    case ValueTag::String: put_str(s, as_string()); break;
    case ValueTag::Boolean: put<Sink, uint8_t>(s, as_boolean() ? 1 : 0); break;
    case ValueTag::DateTime: put<Sink, int32_t>(s, as_date().repr()); break;
    case ValueTag::Point:
      // Canonicalised like Float64 so that equal points (0.0 and -0.0) hash alike.
      put<Sink, uint64_t>(s, canonical_float_bits(as_point().lat));
      put<Sink, uint64_t>(s, canonical_float_bits(as_point().lon));
      break;
    case ValueTag::Null: put<Sink, uint32_t>(s, 0); break;
    case ValueTag::Duration:
      put<Sink, int32_t>(s, as_duration().months);
      put<Sink, int32_t>(s, as_duration().days);
      put<Sink, int64_t>(s, as_duration().seconds);
      break;
    case ValueTag::Node: feed_node(s, as_node()); break;
    case ValueTag::Relationship: feed_rel(s, as_relationship()); break;
    case ValueTag::Path: {
      const PathValue& p = as_path();
      put<Sink, uint64_t>(s, p.nodes.size());
      for (const auto& n : p.nodes) feed_node(s, n);
      put<Sink, uint64_t>(s, p.rels.size());
      for (const auto& r : p.rels) feed_rel(s, r);
      break;
    }
    case ValueTag::List:
      put<Sink, uint64_t>(s, as_list().size());
      for (const auto& e : as_list()) e.feed_hash(s);
      break;
    case ValueTag::Map: feed_map(s, as_map()); break;
  }
}

namespace value_hash_detail {
template <class Sink>
void feed_map(Sink& s, const ValueMap& m) {
  put<Sink, uint64_t>(s, m.size());
  for (const auto& [k, v] : m) {
    put_str(s, k);
    v.feed_hash(s);
  }
}
template <class Sink>
void feed_node(Sink& s, const NodeValue& n) {
  put<Sink, uint32_t>(s, n.id);
  put<Sink, uint64_t>(s, n.labels.size());
  for (const auto& l : n.labels) put_str(s, l);
  feed_map(s, n.properties);
}
template <class Sink>
void feed_rel(Sink& s, const RelValue& r) {
  put<Sink, uint32_t>(s, r.id);
  put<Sink, uint32_t>(s, r.start_id);
  put<Sink, uint32_t>(s, r.end_id);
  put_str(s, r.rel_type);
  feed_map(s, r.properties);
}
}  // namespace value_hash_detail

}  // namespace ombrix
