// The two serialised forms of a Value: the binary record encoding and JSON.
//
// Binary: a u32 variant index (the ValueTag), then the payload:
//   UniqueId u32 | Int64 i64 | Float64 f64 bits | String string |
//   Boolean one byte | DateTime the date text as string | Point f64 lat, lon |
//   Null nothing | NodeRef u32 | Duration i32 months, i32 days, i64 seconds |
//   Node NodeValue | Relationship RelValue | Path PathValue |
//   List u64 count + Values | Map u64 count + (string key, Value) ascending
// NodeValue: u32 id, labels (u64 count + strings), properties (map as above).
// RelValue:  u32 id, start_id, end_id, string rel_type, properties.
// PathValue: u64 count + NodeValues, u64 count + RelValues (no indices).
//
// JSON: externally tagged and compact, e.g. {"Int64":3}, {"List":[...]},
// the JSON string "Null" for Null, NaN and the infinities as null.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "datatypes/values.h"
#include "graph/io/binrec.h"

namespace ombrix {

// Values nested deeper than this (a top-level value is level 1) are refused
// by the decoder instead of exhausting the stack.
inline constexpr size_t kMaxValueDepth = 512;

// ---- binary encoding ---------------------------------------------------------
// Explicitly instantiated for the four sinks VecWriter, IoWriter, SizeCounter
// and BoundedSizeChecker.

template <class Sink>
BinrecStatus encode_value(BinrecEncoder<Sink>& enc, const Value& v);
template <class Sink>
BinrecStatus encode_value_map(BinrecEncoder<Sink>& enc, const ValueMap& m);
template <class Sink>
BinrecStatus encode_node_value(BinrecEncoder<Sink>& enc, const NodeValue& n);
template <class Sink>
BinrecStatus encode_rel_value(BinrecEncoder<Sink>& enc, const RelValue& r);
template <class Sink>
BinrecStatus encode_path_value(BinrecEncoder<Sink>& enc, const PathValue& p);

#define OMBRIX_VALUE_CODEC_EXTERN_(Sink)                                                 \
  extern template BinrecStatus encode_value<Sink>(BinrecEncoder<Sink>&, const Value&);       \
  extern template BinrecStatus encode_value_map<Sink>(BinrecEncoder<Sink>&, const ValueMap&); \
  extern template BinrecStatus encode_node_value<Sink>(BinrecEncoder<Sink>&, const NodeValue&); \
  extern template BinrecStatus encode_rel_value<Sink>(BinrecEncoder<Sink>&, const RelValue&); \
  extern template BinrecStatus encode_path_value<Sink>(BinrecEncoder<Sink>&, const PathValue&);
OMBRIX_VALUE_CODEC_EXTERN_(VecWriter)
OMBRIX_VALUE_CODEC_EXTERN_(IoWriter)
OMBRIX_VALUE_CODEC_EXTERN_(SizeCounter)
OMBRIX_VALUE_CODEC_EXTERN_(BoundedSizeChecker)
#undef OMBRIX_VALUE_CODEC_EXTERN_

// Appends the binary form of `v` to `out` (cannot fail).
void append_value_binrec(std::vector<uint8_t>& out, const Value& v);
// The binary form of `v` after a size pass against `budget`.
BinrecResult<std::vector<uint8_t>> value_to_binrec(const Value& v, uint64_t budget = kBinrecDefaultBudget);
// The exact number of bytes the binary form of `v` takes.
uint64_t binrec_size_of_value(const Value& v);
// The encoded size of a text-keyed map of values: 8, plus per entry 8 + the
// key's length + the encoded size of the value.
uint64_t binrec_size_of_value_map(const ValueMap& m);
// Writes the map's binary form (count, then key and value per entry in key
// order) to a byte stream; a stream error ends the encoding.
BinrecStatus serialize_value_map_binrec(const ValueMap& m, ByteStream& out);

// ---- binary decoding ---------------------------------------------------------
// Explicitly instantiated for SliceSource and StreamSource.

template <class Source>
BinrecResult<Value> decode_value(BinrecDecoder<Source>& dec);
template <class Source>
BinrecResult<ValueMap> decode_value_map(BinrecDecoder<Source>& dec);
template <class Source>
BinrecResult<NodeValue> decode_node_value(BinrecDecoder<Source>& dec);
template <class Source>
BinrecResult<RelValue> decode_rel_value(BinrecDecoder<Source>& dec);
template <class Source>
BinrecResult<PathValue> decode_path_value(BinrecDecoder<Source>& dec);

#define OMBRIX_VALUE_CODEC_EXTERN_(Source)                                                   \
  extern template BinrecResult<Value> decode_value<Source>(BinrecDecoder<Source>&);           \
  extern template BinrecResult<ValueMap> decode_value_map<Source>(BinrecDecoder<Source>&);    \
  extern template BinrecResult<NodeValue> decode_node_value<Source>(BinrecDecoder<Source>&);  \
  extern template BinrecResult<RelValue> decode_rel_value<Source>(BinrecDecoder<Source>&);    \
  extern template BinrecResult<PathValue> decode_path_value<Source>(BinrecDecoder<Source>&);
OMBRIX_VALUE_CODEC_EXTERN_(SliceSource)
OMBRIX_VALUE_CODEC_EXTERN_(StreamSource)
#undef OMBRIX_VALUE_CODEC_EXTERN_

// Decodes one value from the front of `bytes`; bytes after it are ignored.
BinrecResult<Value> value_from_binrec(std::span<const uint8_t> bytes);

// ---- JSON --------------------------------------------------------------------

// Appends the compact JSON form of `v`.
void write_value_json(std::string& out, const Value& v);

// How a payload writes a float (NaN and the infinities included).
using JsonFloatWriter = void (*)(std::string& out, double x);
// Appends the untagged payload of `v`, the part after the variant key:
// integers in decimal, floats (also point coordinates) through
// `append_float`, strings and dates quoted, a point {"lat":..,"lon":..}, a
// duration {"months":..,"days":..,"seconds":..}, Null as null, a node,
// relationship or path as its object, list and map elements in the tagged
// form.
void write_value_json_payload(std::string& out, const Value& v, JsonFloatWriter append_float);

}  // namespace ombrix
