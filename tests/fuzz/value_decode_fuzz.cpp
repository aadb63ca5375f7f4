// libFuzzer target over the binary record decoding of values: decode_value,
// decode_value_map, decode_node_value, decode_rel_value and decode_path_value
// on any bytes, from a slice and from a stream. Invariants:
// - no crash, sanitizer report or stack overflow (nesting is bounded by
//   kMaxValueDepth); every failure is a BinrecError with a message;
// - the slice and the stream decoder (fed a few bytes per read, with a budget
//   of the whole input) agree on success and on the value;
// - round trip: whatever decodes encodes to bytes that decode again, using
//   exactly those bytes, and encode to the same bytes; the size functions
//   give that length;
// - the JSON form of a decoded value is valid JSON.
//
// Build (clang 14; the fuzzers link the sanitized engine library):
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//       -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_BUILD_MODULE=OFF -DOMBRIX_BUILD_FUZZ=ON \
//       -DOMBRIX_SANITIZE=address,undefined,fuzzer-no-link
//   ninja -C build/fuzz -j3 value_decode_fuzz
//
// Run:
//
//   mkdir -p /tmp/corpus-value && cp tests/fuzz/corpus/value_decode_fuzz/* /tmp/corpus-value/
//   build/fuzz/value_decode_fuzz -max_len=4096 -max_total_time=900 -rss_limit_mb=2048 -timeout=10 \
//       /tmp/corpus-value
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "datatypes/value_codec.h"
#include "fuzz_check.h"
#include "nlohmann/json.hpp"

namespace {

using namespace ombrix;

// A byte source over memory that hands out at most `chunk` bytes per read,
// so the stream decoder refills its buffer in the middle of fields.
class ChunkedSource final : public ByteSource {
 public:
  ChunkedSource(std::span<const uint8_t> bytes, size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  Expected<size_t, IoError> read(void* dst, size_t n) override {
    const size_t take = std::min({n, chunk_, bytes_.size() - pos_});
    std::memcpy(dst, bytes_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

template <class T, class Decode, class Encode>
void check_kind(std::span<const uint8_t> input, const char* what, Decode decode, Encode encode) {
  BinrecReader slice(input);
  BinrecResult<T> a = decode(slice);
  ChunkedSource chunks(input, 1 + input.size() % 13);
  BinrecStreamReader stream(chunks, uint64_t(input.size()));
  BinrecResult<T> b = decode(stream);
  OMBRIX_FUZZ_CHECK(a.has_value() == b.has_value(), "%s: slice %s, stream %s", what, a ? "ok" : a.error().message().c_str(),
                    b ? "ok" : b.error().message().c_str());
  if (!a) {
    OMBRIX_FUZZ_CHECK(!a.error().message().empty(), "%s: an empty error message", what);
    return;
  }
  std::vector<uint8_t> enc;
  {
    VecWriter w{enc};
    BinrecEncoder<VecWriter> e(w);
    OMBRIX_FUZZ_CHECK(encode(e, *a), "%s: a vector encoder failed", what);
  }
  std::vector<uint8_t> enc_b;
  {
    VecWriter w{enc_b};
    BinrecEncoder<VecWriter> e(w);
    OMBRIX_FUZZ_CHECK(encode(e, *b), "%s: a vector encoder failed", what);
  }
  OMBRIX_FUZZ_CHECK(enc == enc_b, "%s: slice and stream decoded different values", what);

  SizeCounter counter;
  {
    BinrecEncoder<SizeCounter> e(counter);
    (void)encode(e, *a);
  }
  OMBRIX_FUZZ_CHECK(counter.total == enc.size(), "%s: size %llu, encoding %zu", what,
                    (unsigned long long)counter.total, enc.size());

  BinrecReader again(enc);
  BinrecResult<T> c = decode(again);
  OMBRIX_FUZZ_CHECK(c, "%s: the encoding does not decode: %s", what, c.error().message().c_str());
  OMBRIX_FUZZ_CHECK(again.remaining() == 0, "%s: %zu bytes of the encoding left over", what, again.remaining());
  std::vector<uint8_t> enc2;
  {
    VecWriter w{enc2};
    BinrecEncoder<VecWriter> e(w);
    (void)encode(e, *c);
  }
  OMBRIX_FUZZ_CHECK(enc == enc2, "%s: encode(decode(encode(v))) != encode(v)", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);

  check_kind<Value>(
      input, "value", [](auto& d) { return decode_value(d); },
      [](auto& e, const Value& v) { return encode_value(e, v); });
  check_kind<ValueMap>(
      input, "map", [](auto& d) { return decode_value_map(d); },
      [](auto& e, const ValueMap& v) { return encode_value_map(e, v); });
  check_kind<NodeValue>(
      input, "node", [](auto& d) { return decode_node_value(d); },
      [](auto& e, const NodeValue& v) { return encode_node_value(e, v); });
  check_kind<RelValue>(
      input, "relationship", [](auto& d) { return decode_rel_value(d); },
      [](auto& e, const RelValue& v) { return encode_rel_value(e, v); });
  check_kind<PathValue>(
      input, "path", [](auto& d) { return decode_path_value(d); },
      [](auto& e, const PathValue& v) { return encode_path_value(e, v); });

  // The convenience entries agree with the decoder above.
  auto v = value_from_binrec(input);
  if (!v) return 0;
  std::vector<uint8_t> appended;
  append_value_binrec(appended, *v);
  OMBRIX_FUZZ_CHECK(binrec_size_of_value(*v) == appended.size(), "binrec_size_of_value is off");
  auto bounded = value_to_binrec(*v);
  OMBRIX_FUZZ_CHECK(bounded && *bounded == appended, "value_to_binrec differs from append_value_binrec");
  if (appended.size() > 1) {
    auto too_small = value_to_binrec(*v, appended.size() - 1);
    OMBRIX_FUZZ_CHECK(!too_small && too_small.error().kind() == BinrecError::Kind::SizeLimit,
                      "a budget one byte short was accepted");
  }
  std::string json;
  write_value_json(json, *v);
  OMBRIX_FUZZ_CHECK(nlohmann::json::accept(json), "invalid JSON: %s", json.c_str());
  return 0;
}
