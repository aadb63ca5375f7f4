/*
 * Holds the binary record format of Value and its JSON writer. encode_value writes the tag as a
 * variant index and then the payload, recursing into containers; decode_value_at reads the same
 * fields in the same order and limits the nesting depth. No field names are stored, so both sides
 * must change together. The encoder is a template over its sink, so writing and size counting
 * share one description of the format. The JSON part only writes, in a tagged form and a bare
 * payload form.
 */
#include "datatypes/value_codec.h"

#include <charconv>
#include <cmath>

#include "common/text.h"

namespace ombrix {

// ---- binary encoding ---------------------------------------------------------

#define OB_BR_TRY(expr)            \
  do {                             \
    if (auto r_ = (expr); !r_) return r_; \
  } while (0)

// The entry count comes first, as it is the only thing that tells the decoder where the map ends.
// With the keys in fixed order, maps with the same entries give the same bytes.
template <class Sink>
BinrecStatus encode_value_map(BinrecEncoder<Sink>& enc, const ValueMap& m) {
  // ValueMap keeps its entries in ascending byte order of the keys.
  OB_BR_TRY(enc.count(m.size()));
  for (const auto& [k, v] : m) {
    // The first failure is returned at once; what was written before it stays in the sink.
    OB_BR_TRY(enc.str(k));
    OB_BR_TRY(encode_value(enc, v));
  }
  return {};
}

// Writes id, labels, then properties, with no variant index in front; encode_value adds that when
// the node is inside a Value. decode_node_at mirrors this order.
template <class Sink>
BinrecStatus encode_node_value(BinrecEncoder<Sink>& enc, const NodeValue& n) {
  OB_BR_TRY(enc.u32(n.id));
  OB_BR_TRY(enc.count(n.labels.size()));
  for (const auto& l : n.labels) OB_BR_TRY(enc.str(l));
  return encode_value_map(enc, n.properties);
}

// The three ids are plain 32-bit numbers in the order id, start, end. Nothing in the bytes tells
// them apart, so swapping two would go unnoticed by the decoder.
template <class Sink>
BinrecStatus encode_rel_value(BinrecEncoder<Sink>& enc, const RelValue& r) {
  OB_BR_TRY(enc.u32(r.id));
  OB_BR_TRY(enc.u32(r.start_id));
  OB_BR_TRY(enc.u32(r.end_id));
  OB_BR_TRY(enc.str(r.rel_type));
  return encode_value_map(enc, r.properties);
}

// All nodes come first and then all relationships, not alternating along the path. Both counts are
// written even when zero, so a path of a single node still carries an empty relationship list.
template <class Sink>
BinrecStatus encode_path_value(BinrecEncoder<Sink>& enc, const PathValue& p) {
  OB_BR_TRY(enc.count(p.nodes.size()));
  for (const auto& n : p.nodes) OB_BR_TRY(encode_node_value(enc, n));
  OB_BR_TRY(enc.count(p.rels.size()));
  for (const auto& r : p.rels) OB_BR_TRY(encode_rel_value(enc, r));
  return {};
}

template <class Sink>
BinrecStatus encode_value(BinrecEncoder<Sink>& enc, const Value& v) {
  // The numeric value of the tag goes into the record, so reordering or inserting ValueTag members
  // changes the meaning of records already written.
  OB_BR_TRY(enc.variant(static_cast<uint32_t>(v.tag())));
  switch (v.tag()) {
    case ValueTag::UniqueId: return enc.u32(v.as_unique_id());
    case ValueTag::Int64: return enc.i64(v.as_int64());
    case ValueTag::Float64: return enc.f64(v.as_float64());
    case ValueTag::String: return enc.str(v.as_string());
    case ValueTag::Boolean: return enc.boolean(v.as_boolean());
    case ValueTag::DateTime: return enc.date(v.as_date());
    // Latitude before longitude; the decoder relies on this order alone.
    case ValueTag::Point:
      OB_BR_TRY(enc.f64(v.as_point().lat));
      return enc.f64(v.as_point().lon);
    // The variant index is the whole record of a Null.
    case ValueTag::Null: return {};
    case ValueTag::NodeRef: return enc.u32(v.as_node_ref());
    case ValueTag::Duration: {
      const Duration& d = v.as_duration();
      OB_BR_TRY(enc.i32(d.months));
      OB_BR_TRY(enc.i32(d.days));
      return enc.i64(d.seconds);
    }
    case ValueTag::Node: return encode_node_value(enc, v.as_node());
    case ValueTag::Relationship: return encode_rel_value(enc, v.as_relationship());
    case ValueTag::Path: return encode_path_value(enc, v.as_path());
    case ValueTag::List: {
      const ValueList& l = v.as_list();
      // Each element carries its own variant index, so a list may mix kinds.
      OB_BR_TRY(enc.count(l.size()));
      for (const auto& e : l) OB_BR_TRY(encode_value(enc, e));
      return {};
    }
    case ValueTag::Map: return encode_value_map(enc, v.as_map());
  }
  return {};
}

// The template bodies live in this source file, so other files can link only against the sinks
// instantiated here. A new sink type needs its own line below.
#define OMBRIX_VALUE_CODEC_INSTANTIATE_(Sink)                                                \
  template BinrecStatus encode_value<Sink>(BinrecEncoder<Sink>&, const Value&);             \
  template BinrecStatus encode_value_map<Sink>(BinrecEncoder<Sink>&, const ValueMap&);      \
  template BinrecStatus encode_node_value<Sink>(BinrecEncoder<Sink>&, const NodeValue&);    \
  template BinrecStatus encode_rel_value<Sink>(BinrecEncoder<Sink>&, const RelValue&);      \
  template BinrecStatus encode_path_value<Sink>(BinrecEncoder<Sink>&, const PathValue&);
OMBRIX_VALUE_CODEC_INSTANTIATE_(VecWriter)
OMBRIX_VALUE_CODEC_INSTANTIATE_(IoWriter)
OMBRIX_VALUE_CODEC_INSTANTIATE_(SizeCounter)
OMBRIX_VALUE_CODEC_INSTANTIATE_(BoundedSizeChecker)
#undef OMBRIX_VALUE_CODEC_INSTANTIATE_

void append_value_binrec(std::vector<uint8_t>& out, const Value& v) {
  VecWriter w{out};
  BinrecEncoder<VecWriter> enc(w);
  (void)encode_value(enc, v);  // a vector never refuses bytes
}

// The lambda is generic so that encode_to_vec decides which sink type the encoder runs over.
BinrecResult<std::vector<uint8_t>> value_to_binrec(const Value& v, uint64_t budget) {
  return encode_to_vec([&](auto& enc) { return encode_value(enc, v); }, budget);
}

// The size comes from running encode_value itself, so a change to the format is counted without a
// second edit.
uint64_t binrec_size_of_value(const Value& v) {
  return binrec_size_of([&](auto& enc) { return encode_value(enc, v); });
}

uint64_t binrec_size_of_value_map(const ValueMap& m) {
  // Computed by hand rather than by running encode_value_map: 8 bytes for the entry count, then 8
  // for each key's length, the key's bytes and the value's record. An empty map takes 8; an entry
  // keyed "ab" adds 10 plus the size of its value. These widths must follow those of the encoder.
  uint64_t n = 8;
  for (const auto& [k, v] : m) n += 8 + k.size() + binrec_size_of_value(v);
  return n;
}

BinrecStatus serialize_value_map_binrec(const ValueMap& m, ByteStream& out) {
  return encode_to_stream([&](auto& enc) { return encode_value_map(enc, m); }, out);
}

// Writes the bare node, without the variant index a Value would have, so the bytes are for
// decode_node_value and not for decode_value.
void NodeValue::write_record(std::vector<uint8_t>& out) const {
  VecWriter w{out};
  BinrecEncoder<VecWriter> enc(w);
  (void)encode_node_value(enc, *this);
}

// Bare form as well: the matching reader is decode_rel_value.
void RelValue::write_record(std::vector<uint8_t>& out) const {
  VecWriter w{out};
  BinrecEncoder<VecWriter> enc(w);
  (void)encode_rel_value(enc, *this);
}

// Bare form as well: the matching reader is decode_path_value.
void PathValue::write_record(std::vector<uint8_t>& out) const {
  VecWriter w{out};
  BinrecEncoder<VecWriter> enc(w);
  (void)encode_path_value(enc, *this);
}

// ---- binary decoding ---------------------------------------------------------

#define OB_BR_ASSIGN(lhs, expr) OB_ASSIGN_OR_RETURN(lhs, expr)

namespace {

// `depth` is the nesting level of the values being decoded (1 for the value
// at the top); a level beyond kMaxValueDepth is refused.
template <class Source>
BinrecResult<Value> decode_value_at(BinrecDecoder<Source>& dec, size_t depth);

// The values in the map are decoded at `depth` itself, not one deeper: a caller that holds the map
// inside a Value has already added the level.
template <class Source>
BinrecResult<ValueMap> decode_map_at(BinrecDecoder<Source>& dec, size_t depth) {
  OB_BR_ASSIGN(uint64_t n, dec.count());
  std::vector<ValueMap::Entry> entries;
  // The count is only a number read from the input, before any entry has been seen, so the
  // reservation goes through reserve_cap_for. The vector still grows by itself if more entries
  // follow.
  entries.reserve(reserve_cap_for<ValueMap::Entry>(n));
  for (uint64_t i = 0; i < n; ++i) {
    OB_BR_ASSIGN(std::string key, dec.string());
    OB_BR_ASSIGN(Value v, decode_value_at(dec, depth));
    entries.emplace_back(std::move(key), std::move(v));
  }
  // In input order: a repeated key keeps the later value.
  return ValueMap(std::move(entries));
}

// Reads in the order of encode_node_value. The labels are plain strings and take no nesting level;
// only the properties can nest further, so `depth` is passed on to them alone.
template <class Source>
BinrecResult<NodeValue> decode_node_at(BinrecDecoder<Source>& dec, size_t depth) {
  NodeValue n;
  OB_BR_ASSIGN(n.id, dec.u32());
  OB_BR_ASSIGN(uint64_t count, dec.count());
  n.labels.reserve(reserve_cap_for<std::string>(count));
  for (uint64_t i = 0; i < count; ++i) {
    OB_BR_ASSIGN(std::string label, dec.string());
    n.labels.push_back(std::move(label));
  }
  OB_BR_ASSIGN(n.properties, decode_map_at(dec, depth));
  return n;
}

// Mirrors encode_rel_value field by field; any failed read returns its error and drops the partial
// relationship.
template <class Source>
BinrecResult<RelValue> decode_rel_at(BinrecDecoder<Source>& dec, size_t depth) {
  RelValue r;
  OB_BR_ASSIGN(r.id, dec.u32());
  OB_BR_ASSIGN(r.start_id, dec.u32());
  OB_BR_ASSIGN(r.end_id, dec.u32());
  OB_BR_ASSIGN(r.rel_type, dec.string());
  OB_BR_ASSIGN(r.properties, decode_map_at(dec, depth));
  return r;
}

// Nodes and relationships of a path get the same `depth`, because they sit side by side rather
// than inside each other.
template <class Source>
BinrecResult<PathValue> decode_path_at(BinrecDecoder<Source>& dec, size_t depth) {
  PathValue p;
  OB_BR_ASSIGN(uint64_t nodes, dec.count());
  p.nodes.reserve(reserve_cap_for<NodeValue>(nodes));
  for (uint64_t i = 0; i < nodes; ++i) {
    OB_BR_ASSIGN(NodeValue n, decode_node_at(dec, depth));
    p.nodes.push_back(std::move(n));
  }
  OB_BR_ASSIGN(uint64_t rels, dec.count());
  p.rels.reserve(reserve_cap_for<RelValue>(rels));
  for (uint64_t i = 0; i < rels; ++i) {
    OB_BR_ASSIGN(RelValue r, decode_rel_at(dec, depth));
    p.rels.push_back(std::move(r));
  }
  return p;
}

template <class Source>
BinrecResult<Value> decode_value_at(BinrecDecoder<Source>& dec, size_t depth) {
  // Checked before any byte of the value is read, which bounds the recursion whatever the input
  // says. Scalars count as a level too: in [[5]] the outer list is at depth 1, the inner list at 2
  // and the number at 3.
  if (depth > kMaxValueDepth) return unexpected(BinrecError::depth_limit(kMaxValueDepth));
  OB_BR_ASSIGN(uint32_t index, dec.variant(kValueVariantCount));
  switch (static_cast<ValueTag>(index)) {
    case ValueTag::UniqueId: {
      OB_BR_ASSIGN(uint32_t x, dec.u32());
      return Value::unique_id(x);
    }
    case ValueTag::Int64: {
      OB_BR_ASSIGN(int64_t x, dec.i64());
      return Value::int64(x);
    }
    case ValueTag::Float64: {
      OB_BR_ASSIGN(double x, dec.f64());
      return Value::float64(x);
    }
    case ValueTag::String: {
      OB_BR_ASSIGN(std::string s, dec.string());
      return Value::string(std::move(s));
    }
    case ValueTag::Boolean: {
      OB_BR_ASSIGN(bool b, dec.boolean());
      return Value::boolean(b);
    }
    case ValueTag::DateTime: {
      OB_BR_ASSIGN(Date d, dec.date());
      return Value::date(d);
    }
    case ValueTag::Point: {
      // Two separate statements, because C++ does not fix the order in which function arguments
      // are evaluated: reading both inside the call could swap latitude and longitude.
      OB_BR_ASSIGN(double lat, dec.f64());
      OB_BR_ASSIGN(double lon, dec.f64());
      return Value::point(lat, lon);
    }
    case ValueTag::Null: return Value::null();
    case ValueTag::NodeRef: {
      OB_BR_ASSIGN(uint32_t x, dec.u32());
      return Value::node_ref(x);
    }
    case ValueTag::Duration: {
      // Read one by one for the same reason as the point; the widths, 32, 32 and 64 bits, must
      // match encode_value.
      OB_BR_ASSIGN(int32_t months, dec.i32());
      OB_BR_ASSIGN(int32_t days, dec.i32());
      OB_BR_ASSIGN(int64_t seconds, dec.i64());
      return Value::duration(months, days, seconds);
    }
    case ValueTag::Node: {
      // The node itself is at `depth`, so its property values are one level further down.
      OB_BR_ASSIGN(NodeValue n, decode_node_at(dec, depth + 1));
      return Value::node(std::move(n));
    }
    case ValueTag::Relationship: {
      OB_BR_ASSIGN(RelValue r, decode_rel_at(dec, depth + 1));
      return Value::relationship(std::move(r));
    }
    case ValueTag::Path: {
      OB_BR_ASSIGN(PathValue p, decode_path_at(dec, depth + 1));
      return Value::path(std::move(p));
    }
    case ValueTag::List: {
      OB_BR_ASSIGN(uint64_t n, dec.count());
      ValueList list;
      // Reserves through reserve_cap_for as the map does, since the count is unproven until the
      // elements have been read.
      list.reserve(reserve_cap_for<Value>(n));
      for (uint64_t i = 0; i < n; ++i) {
        OB_BR_ASSIGN(Value e, decode_value_at(dec, depth + 1));
        list.push_back(std::move(e));
      }
      return Value::list(std::move(list));
    }
    case ValueTag::Map: {
      OB_BR_ASSIGN(ValueMap m, decode_map_at(dec, depth + 1));
      return Value::map(std::move(m));
    }
  }
  // An index that matches no case ends here as an error instead of running off the end of the
  // function.
  return unexpected(BinrecError::invalid_variant(index, kValueVariantCount));
}

}  // namespace

// The public entry points start at depth 1, the level of the outermost value.
template <class Source>
BinrecResult<Value> decode_value(BinrecDecoder<Source>& dec) {
  return decode_value_at(dec, 1);
}
template <class Source>
BinrecResult<ValueMap> decode_value_map(BinrecDecoder<Source>& dec) {
  return decode_map_at(dec, 1);
}
// A bare node starts at 1 as well, so its property values are at level 1, while those of the same
// node wrapped in a Value are at level 2. The map, relationship and path entry points count the
// same way.
template <class Source>
BinrecResult<NodeValue> decode_node_value(BinrecDecoder<Source>& dec) {
  return decode_node_at(dec, 1);
}
template <class Source>
BinrecResult<RelValue> decode_rel_value(BinrecDecoder<Source>& dec) {
  return decode_rel_at(dec, 1);
}
template <class Source>
BinrecResult<PathValue> decode_path_value(BinrecDecoder<Source>& dec) {
  return decode_path_at(dec, 1);
}

// As with the sinks, only the sources instantiated here can be linked from other files.
#define OMBRIX_VALUE_CODEC_INSTANTIATE_(Source)                                              \
  template BinrecResult<Value> decode_value<Source>(BinrecDecoder<Source>&);                \
  template BinrecResult<ValueMap> decode_value_map<Source>(BinrecDecoder<Source>&);         \
  template BinrecResult<NodeValue> decode_node_value<Source>(BinrecDecoder<Source>&);       \
  template BinrecResult<RelValue> decode_rel_value<Source>(BinrecDecoder<Source>&);         \
  template BinrecResult<PathValue> decode_path_value<Source>(BinrecDecoder<Source>&);
OMBRIX_VALUE_CODEC_INSTANTIATE_(SliceSource)
OMBRIX_VALUE_CODEC_INSTANTIATE_(StreamSource)
#undef OMBRIX_VALUE_CODEC_INSTANTIATE_

BinrecResult<Value> value_from_binrec(std::span<const uint8_t> bytes) {
  BinrecReader reader(bytes);
  return decode_value(reader);
}

// ---- JSON --------------------------------------------------------------------

namespace {

// NaN and the infinities have no JSON number form.
void append_json_float(std::string& out, double x) {
  // "null" keeps the output valid JSON, at the price that NaN and the infinities can no longer be
  // told apart.
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  out += format_float_json(x);
}

// The variant keys of the externally tagged form are the variant names.
const char* json_variant_key(ValueTag tag) { return value_tag_name(tag); }

}  // namespace

// Writes the value without its kind, so Int64 5 is just 5. `append_float` serves only a Float64 or
// Point at this level: members of lists and maps go through write_value_json, which uses its own
// float writer and adds the kind.
void write_value_json_payload(std::string& out, const Value& v, JsonFloatWriter append_float) {
  switch (v.tag()) {
    case ValueTag::UniqueId: append_int(out, v.as_unique_id()); break;
    case ValueTag::Int64: append_int(out, v.as_int64()); break;
    case ValueTag::Float64: append_float(out, v.as_float64()); break;
    case ValueTag::String: append_json_string(out, v.as_string()); break;
    case ValueTag::Boolean: out += v.as_boolean() ? "true" : "false"; break;
    case ValueTag::DateTime: append_json_string(out, format_date(v.as_date())); break;
    case ValueTag::Point:
      // The keys here are "lat" and "lon", while the Python dict of a point uses "latitude" and
      // "longitude".
      out += "{\"lat\":";
      append_float(out, v.as_point().lat);
      out += ",\"lon\":";
      append_float(out, v.as_point().lon);
      out += '}';
      break;
    // The bare payload is the JSON null; the tagged form in write_value_json is the string "Null"
    // instead.
    case ValueTag::Null: out += "null"; break;
    case ValueTag::NodeRef: append_int(out, v.as_node_ref()); break;
    case ValueTag::Duration: {
      const Duration& d = v.as_duration();
      out += "{\"months\":";
      append_int(out, d.months);
      out += ",\"days\":";
      append_int(out, d.days);
      out += ",\"seconds\":";
      append_int(out, d.seconds);
      out += '}';
      break;
    }
    case ValueTag::Node: v.as_node().write_json(out); break;
    case ValueTag::Relationship: v.as_relationship().write_json(out); break;
    case ValueTag::Path: v.as_path().write_json(out); break;
    case ValueTag::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_list()) {
        // The comma goes before each element but the first, so an empty list gives "[]" with no
        // special case.
        if (!first) out += ',';
        first = false;
        // Elements are tagged even though the list is not: a list of 5 and Null gives
        // [{"Int64":5},"Null"].
        write_value_json(out, e);
      }
      out += ']';
      break;
    }
    case ValueTag::Map: {
      // ValueMap iterates in ascending byte order of the keys.
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out += ',';
        first = false;
        // Keys go through the JSON string writer, since a map key may contain quotes or control
        // characters.
        append_json_string(out, k);
        out += ':';
        write_value_json(out, e);
      }
      out += '}';
      break;
    }
  }
}

void write_value_json(std::string& out, const Value& v) {
  // Null has no payload to put under a key, so it stands as a bare string and not as an object.
  if (v.is_null()) {
    out += "\"Null\"";
    return;
  }
  out += "{\"";
  out += json_variant_key(v.tag());
  out += "\":";
  // The key names the kind even where the payload cannot: a Float64 NaN becomes {"Float64":null},
  // which stays distinct from "Null".
  write_value_json_payload(out, v, append_json_float);
  out += '}';
}

}  // namespace ombrix
