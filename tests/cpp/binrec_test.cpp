// The binary record encoding, the binary and JSON forms of Value.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "datatypes/value_codec.h"
#include "graph/io/binrec.h"

namespace ombrix {
namespace {

// ---- helpers -----------------------------------------------------------------

std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  // A value of -1 means no high digit is waiting. Digits are paired across separators, so "0d 00"
  // gives the bytes 13 and 0, and a lone last digit is dropped without a byte.
  int hi = -1;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else continue;  // separators
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(uint8_t(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    // The high half of the byte goes first, so 0xf0 becomes "f0", the order hex() reads back.
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// The hex of a string's bytes.
std::string ascii_hex(std::string_view s) {
  return to_hex(std::vector<uint8_t>(s.begin(), s.end()));
}

std::vector<uint8_t> encode(const Value& v) {
  std::vector<uint8_t> out;
  // Appends the variant index and payload with no size limit, so this output serves as the
  // reference for the bounded and streamed forms tested below.
  append_value_binrec(out, v);
  return out;
}

// The result of from_ymd is dereferenced unchecked, so callers must pass a day that exists in the
// calendar.
Value date(int32_t y, uint32_t m, uint32_t d) { return Value::date(*Date::from_ymd(y, m, d)); }

// Goes through the bit pattern because a double literal cannot spell a particular NaN payload or a
// NaN's sign.
Value float_bits(uint64_t bits) { return Value::float64(std::bit_cast<double>(bits)); }

ValueMap map_of(std::vector<ValueMap::Entry> entries) { return ValueMap(std::move(entries)); }

NodeValue node(uint32_t id, std::vector<std::string> labels = {}, ValueMap props = {}) {
  NodeValue n;
  n.id = id;
  n.labels = std::move(labels);
  n.properties = std::move(props);
  return n;
}

RelValue rel(uint32_t id, uint32_t start, uint32_t end, std::string type, ValueMap props = {}) {
  RelValue r;
  r.id = id;
  r.start_id = start;
  r.end_id = end;
  r.rel_type = std::move(type);
  r.properties = std::move(props);
  return r;
}

// `levels` nested single-element lists around a Null, as bytes.
std::vector<uint8_t> nested_lists(size_t levels) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < levels; ++i) {
    // Each level is 12 bytes: variant index 13 for a list, then a 64-bit count of 1. Two levels
    // plus the closing 4-byte Null therefore make 28 bytes.
    auto l = hex("0d000000 0100000000000000");
    out.insert(out.end(), l.begin(), l.end());
  }
  auto null = hex("07000000");
  out.insert(out.end(), null.begin(), null.end());
  return out;
}

// A ByteStream into memory that refuses writes once `limit` bytes are in.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(size_t limit = SIZE_MAX) : limit_(limit) {}
  Expected<void, IoError> write(const void* data, size_t n) override {
    // A write that would pass the limit is refused whole, so `bytes` holds only complete pieces
    // and a test can tell which piece failed.
    if (bytes.size() + n > limit_) return unexpected(IoError::custom("disk full"));
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + n);
    return {};
  }
  std::vector<uint8_t> bytes;

 private:
  size_t limit_;
};

// A ByteSource over memory that hands out at most `chunk` bytes per read.
class MemorySource final : public ByteSource {
 public:
  MemorySource(std::vector<uint8_t> bytes, size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  Expected<size_t, IoError> read(void* dst, size_t n) override {
    // The smallest of the request, the chunk and the rest wins. Once everything is handed out the
    // rest is 0, so read returns 0, which stands for the end of input. pos_ cannot pass the size,
    // so the subtraction does not wrap.
    size_t take = std::min({n, chunk_, bytes_.size() - pos_});
    std::memcpy(dst, bytes_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

// ---- byte layouts ------------------------------------------------------------

struct LayoutCase {
  const char* name;
  Value value;
  std::string hex;
};

std::vector<LayoutCase> layout_cases() {
  // Inserted in the order b, a, while the expected bytes list a (61) before b (62): the encoding
  // follows key order and not insertion order.
  ValueMap b_then_a;
  b_then_a.insert("b", Value::null());
  b_then_a.insert("a", Value::boolean(false));
  // Each record opens with a 32-bit little-endian variant index, and lengths and counts are
  // 64-bit. Dates are stored as text with a length, so "+10000-01-01" has length 0c (12) and
  // "-0001-12-31" has 0b (11). In the duration, 3600 is 0x0e10 and appears as 10 0e. Spaces only
  // separate the fields, since hex() skips them.
  return {
      {"null", Value::null(), "07000000"},
      {"bool_true", Value::boolean(true), "04000000 01"},
      {"bool_false", Value::boolean(false), "04000000 00"},
      {"unique_id_5", Value::unique_id(5), "00000000 05000000"},
      {"int64_minus_2", Value::int64(-2), "01000000 feffffffffffffff"},
      {"float_one", Value::float64(1.0), "02000000 000000000000f03f"},
      {"float_minus_zero", Value::float64(-0.0), "02000000 0000000000000080"},
      {"float_nan_payload", float_bits(0x7ff8000000000123ULL), "02000000 230100000000f87f"},
      {"float_negative_nan", float_bits(0xfff0000000000001ULL), "02000000 010000000000f0ff"},
      {"string_ab", Value::string("ab"), "03000000 0200000000000000 6162"},
      {"string_empty", Value::string(""), "03000000 0000000000000000"},
      {"date_leap_day", date(2024, 2, 29), "05000000 0a00000000000000" + ascii_hex("2024-02-29")},
      {"date_march", date(2024, 3, 5), "05000000 0a00000000000000" + ascii_hex("2024-03-05")},
      {"date_year_10000", date(10000, 1, 1), "05000000 0c00000000000000" + ascii_hex("+10000-01-01")},
      {"date_year_minus_1", date(-1, 12, 31), "05000000 0b00000000000000" + ascii_hex("-0001-12-31")},
      {"point", Value::point(1.0, -2.0), "06000000 000000000000f03f 00000000000000c0"},
      {"node_ref", Value::node_ref(9), "08000000 09000000"},
      {"duration", Value::duration(1, -1, 3600), "09000000 01000000 ffffffff 100e000000000000"},
      {"node_bare", Value::node(node(7)), "0a000000 07000000 0000000000000000 0000000000000000"},
      {"node_full", Value::node(node(7, {"L"}, map_of({{"x", Value::int64(1)}}))),
       "0a000000 07000000 0100000000000000 0100000000000000 4c"
       " 0100000000000000 0100000000000000 78 01000000 0100000000000000"},
      {"relationship", Value::relationship(rel(1, 2, 3, "R", map_of({{"w", Value::null()}}))),
       "0b000000 01000000 02000000 03000000 0100000000000000 52"
       " 0100000000000000 0100000000000000 77 07000000"},
      {"path", Value::path(PathValue{{node(1), node(2)}, {rel(5, 1, 2, "")}}),
       "0c000000 0200000000000000"
       " 01000000 0000000000000000 0000000000000000"
       " 02000000 0000000000000000 0000000000000000"
       " 0100000000000000 05000000 01000000 02000000 0000000000000000 0000000000000000"},
      {"list_empty", Value::list({}), "0d000000 0000000000000000"},
      {"list_two", Value::list({Value::int64(1), Value::null()}),
       "0d000000 0200000000000000 01000000 0100000000000000 07000000"},
      {"map_empty", Value::map({}), "0e000000 0000000000000000"},
      {"map_b_then_a", Value::map(b_then_a),
       "0e000000 0200000000000000 0100000000000000 61 04000000 00 0100000000000000 62 07000000"},
  };
}

TEST(BinrecValueLayout, BytesMatchTheLayoutTable) {
  for (const auto& c : layout_cases()) {
    SCOPED_TRACE(c.name);
    // The expected text goes through hex() and back to lose its spaces, and comparing text makes a
    // mismatch readable in the test output.
    EXPECT_EQ(to_hex(encode(c.value)), to_hex(hex(c.hex)));
  }
}

TEST(BinrecValueLayout, RecordsOfNodeRelAndPathCarryNoVariantIndex) {
  std::vector<uint8_t> out{0xAA};  // write_record appends
  node(7).write_record(out);
  // The 32 zero digits are 16 bytes: the 64-bit label count and the 64-bit property count, both 0.
  // With the leading byte and the 4-byte id that makes 21 bytes.
  EXPECT_EQ(to_hex(out), "aa07000000" + std::string(32, '0'));
  EXPECT_EQ(out.size(), 21u);

  out.clear();
  rel(1, 2, 3, "R").write_record(out);
  EXPECT_EQ(to_hex(out), to_hex(hex("01000000 02000000 03000000 0100000000000000 52 0000000000000000")));

  out.clear();
  // A path writes its node count, the nodes, then the relationship count, which is present even
  // when there are no relationships. The nodes inside it carry no variant index either.
  PathValue{{node(1)}, {}}.write_record(out);
  EXPECT_EQ(to_hex(out), to_hex(hex("0100000000000000 01000000 0000000000000000 0000000000000000"
                                    " 0000000000000000")));
}

// ---- round trip and sizes ----------------------------------------------------

struct RoundTripCase {
  const char* name;
  Value value;
  bool has_nan = false;  // equality does not hold for NaN; compare bytes only
};

std::vector<RoundTripCase> round_trip_cases() {
  ValueMap many;
  // 7919 shares no factor with 1000, so the 100 keys are all different, and they arrive unsorted:
  // k0, k919, k838 and so on. A repeated key would replace an earlier entry and shrink the map.
  for (int i = 0; i < 100; ++i) many.insert("k" + std::to_string(i * 7919 % 1000), Value::int64(i));
  Value deep = Value::map(map_of({
      {"list", Value::list({Value::map(map_of({{"inner", Value::list({Value::string("x"), Value::null()})}})),
                            Value::list({}), date(1999, 12, 31)})},
      {"node", Value::node(node(3, {"A", "B"}, map_of({{"p", Value::point(1, 2)}})))},
  }));
  // The stream test takes the last entry through back(), so the list that nests the other kinds
  // has to stay at the end.
  return {
      {"int64_min", Value::int64(std::numeric_limits<int64_t>::min())},
      {"int64_max", Value::int64(std::numeric_limits<int64_t>::max())},
      {"unique_id_max", Value::unique_id(UINT32_MAX)},
      {"node_ref", Value::node_ref(123456)},
      {"float_tiny", Value::float64(5e-324)},
      {"float_huge", Value::float64(-1.7976931348623157e308)},
      {"float_inf", Value::float64(INFINITY)},
      {"float_nan", float_bits(0x7ff4000000abcdefULL), true},
      {"float_minus_zero", Value::float64(-0.0)},
      {"string_unicode", Value::string("h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9d\x84\x9e")},
      {"string_with_nul", Value::string(std::string("a\0b", 3))},
      {"bool", Value::boolean(true)},
      {"date_year_0", date(0, 1, 1)},
      {"date_year_9999", date(9999, 12, 31)},
      {"date_year_minus_1", date(-1, 12, 31)},
      {"date_year_10000", date(10000, 1, 1)},
      {"date_min", date(Date::kMinYear, 1, 1)},
      {"date_max", date(Date::kMaxYear, 12, 31)},
      {"point_nan", Value::point(NAN, -0.0), true},
      {"duration_extremes", Value::duration(INT32_MIN, INT32_MAX, INT64_MIN)},
      {"null", Value::null()},
      {"relationship", Value::relationship(rel(1, 2, 3, "KNOWS", map_of({{"since", Value::int64(2001)}})))},
      {"path", Value::path(PathValue{{node(1, {"P"}), node(2)}, {rel(9, 1, 2, "R")}})},
      {"map_many", Value::map(many)},
      {"deep", deep},
      {"list_of_everything",
       Value::list({Value::null(), Value::boolean(false), Value::string(""), deep,
                    Value::path(PathValue{}), Value::duration(0, 0, 0)})},
  };
}

TEST(BinrecValueRoundTrip, DecodeGivesBackTheValue) {
  std::vector<RoundTripCase> cases = round_trip_cases();
  // Every Float64 layout case is marked as NaN, which also covers 1.0 and -0.0. For these the byte
  // comparison alone decides, and it is the stricter one, as -0.0 == 0.0 would hold.
  for (const auto& c : layout_cases()) cases.push_back({c.name, c.value, c.value.is(ValueTag::Float64)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = encode(c.value);
    // Leftover bytes after the record are ignored and left unread.
    std::vector<uint8_t> padded = bytes;
    padded.insert(padded.end(), {0xde, 0xad});
    BinrecReader reader(padded);
    auto decoded = decode_value(reader);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(reader.remaining(), 2u);
    // Encoding the decoded value again checks NaN cases too, where == is false even for identical
    // bits.
    EXPECT_EQ(to_hex(encode(*decoded)), to_hex(bytes));
    if (!c.has_nan) {
      EXPECT_TRUE(*decoded == c.value);
    }
  }
}

TEST(BinrecValueRoundTrip, NanPayloadSurvives) {
  // This is a signalling NaN, with the top mantissa bit clear. A step that quieted it would give
  // 0x7ffc000000abcdef, still a NaN, so only the bit comparison below notices the change.
  const uint64_t bits = 0x7ff4000000abcdefULL;
  auto decoded = value_from_binrec(encode(float_bits(bits)));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::bit_cast<uint64_t>(decoded->as_float64()), bits);
}

TEST(BinrecValueSize, CounterMatchesWrittenBytesAndBoundsAreExact) {
  std::vector<RoundTripCase> cases = round_trip_cases();
  // has_nan stays at its default here, as this test compares sizes and bytes and never the values
  // themselves.
  for (const auto& c : layout_cases()) cases.push_back({c.name, c.value});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = encode(c.value);
    const uint64_t size = binrec_size_of_value(c.value);
    EXPECT_EQ(size, bytes.size());

    // The limit is inclusive: a bound equal to the size succeeds, and one byte less fails.
    auto exact = value_to_binrec(c.value, size);
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(*exact, bytes);
    // Capacity equal to the size shows that the buffer was allocated once from the computed size
    // and did not grow while writing.
    EXPECT_EQ(exact->capacity(), bytes.size());

    // The smallest record is the 4-byte Null, so subtracting 1 cannot wrap around to a huge limit.
    auto too_small = value_to_binrec(c.value, size - 1);
    ASSERT_FALSE(too_small);
    EXPECT_EQ(too_small.error().kind(), BinrecError::Kind::SizeLimit);
    EXPECT_EQ(too_small.error().message(), "the size limit has been reached");
  }
}

TEST(BinrecValueSize, BoundedCheckerTakesPiecesInWritingOrder) {
  // A String "abc" is 4 + 8 + 3 bytes; a budget of 12 lets the index and the
  // length through and stops at the text.
  BoundedSizeChecker checker{12};
  BinrecEncoder<BoundedSizeChecker> enc(checker);
  auto r = encode_value(enc, Value::string("abc"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BinrecError::Kind::SizeLimit);
  // 12 - 4 - 8 leaves 0 before the 3 text bytes are refused. A checker that compared the total of
  // 15 up front would still show 12 here.
  EXPECT_EQ(checker.remaining, 0u);
}

TEST(BinrecValueMap, SizeAndStreamFormAgreeWithTheVectorForm) {
  ValueMap m;
  m.insert("zeta", Value::list({Value::int64(1), Value::string("two")}));
  m.insert("alpha", Value::null());
  m.insert("\xc3\xa9", date(2020, 1, 1));

  std::vector<uint8_t> vec;
  VecWriter w{vec};
  BinrecEncoder<VecWriter> enc(w);
  ASSERT_TRUE(encode_value_map(enc, m));

  MemoryStream stream;
  ASSERT_TRUE(serialize_value_map_binrec(m, stream));
  EXPECT_EQ(stream.bytes, vec);
  EXPECT_EQ(binrec_size_of_value_map(m), vec.size());
  // The bare map form has no variant index, so an empty map is just its 64-bit count.
  // Value::map({}) takes 12 bytes.
  EXPECT_EQ(binrec_size_of_value_map(ValueMap{}), 8u);
  // Keys in ascending byte order: "alpha" first, the two-byte key last.
  EXPECT_EQ(to_hex(std::vector<uint8_t>(vec.begin() + 8, vec.begin() + 16)), "0500000000000000");
}

TEST(BinrecValueMap, StreamErrorEndsTheEncodingAndKeepsWrittenBytes) {
  ValueMap m;
  m.insert("key", Value::string("a longer value"));
  // The count uses 8 of the 10 bytes, and the 2 that remain cannot take the key's 64-bit length.
  // As MemoryStream refuses whole writes, exactly 8 bytes stay behind.
  MemoryStream stream(10);
  auto r = serialize_value_map_binrec(m, stream);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BinrecError::Kind::Io);
  EXPECT_EQ(r.error().message(), "io error: disk full");
  EXPECT_EQ(stream.bytes.size(), 8u);  // the count; the key piece did not fit
}

// ---- decoding errors ---------------------------------------------------------

struct DecodeErrorCase {
  const char* name;
  std::string hex;
  BinrecError::Kind kind;
  std::string message;  // empty: not checked
};

TEST(BinrecValueDecode, MalformedInputFailsWithTheDecoderTexts) {
  const std::string eof = "io error: unexpected end of file";
  using K = BinrecError::Kind;
  // Input that ends inside a fixed-width field gives the full end-of-file text, while a string
  // body that runs past the end gives "io error: " with nothing after it. In the UTF-8 cases, c3
  // needs a continuation byte and 28 is none, which is invalid, whereas e2 9c is a sound start of
  // a three-byte character that stops early. The counts named 2_40 have their sixth byte set to
  // 01, which is 256^5.
  const std::vector<DecodeErrorCase> cases = {
      {"empty", "", K::UnexpectedEof, eof},
      {"index_cut", "070000", K::UnexpectedEof, eof},
      {"int64_cut", "01000000 01020304", K::UnexpectedEof, eof},
      {"point_second_half_missing", "06000000 000000000000f03f", K::UnexpectedEof, eof},
      {"string_length_cut", "03000000 05000000", K::UnexpectedEof, eof},
      {"string_past_end", "03000000 0500000000000000 6162", K::UnexpectedEof, "io error: "},
      {"string_bad_utf8", "03000000 0200000000000000 c328", K::InvalidUtf8,
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"string_cut_utf8", "03000000 0300000000000000 61e29c", K::InvalidUtf8,
       "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
      {"bool_2", "04000000 02", K::InvalidBool, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"bool_255", "04000000 ff", K::InvalidBool, "invalid u8 while decoding bool, expected 0 or 1, found 255"},
      {"variant_15", "0f000000", K::InvalidVariant,
       "invalid value: integer `15`, expected variant index 0 <= i < 15"},
      {"variant_max", "ffffffff", K::InvalidVariant,
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 15"},
      {"nested_variant_15", "0d000000 0100000000000000 0f000000", K::InvalidVariant,
       "invalid value: integer `15`, expected variant index 0 <= i < 15"},
      {"date_not_a_date", "05000000 0300000000000000 616263", K::InvalidData, ""},
      {"date_impossible_day", "05000000 0a00000000000000" + ascii_hex("2023-02-29"), K::InvalidData, ""},
      {"date_two_digit_year", "05000000 0800000000000000" + ascii_hex("24-02-29"), K::InvalidData, ""},
      // Huge declared counts with nothing behind them: the end-of-input error,
      // after reserving at most 1 MiB.
      {"list_count_2_40", "0d000000 0000000000010000", K::UnexpectedEof, eof},
      {"map_count_2_40", "0e000000 0000000000010000 0100000000000000 61", K::UnexpectedEof, eof},
      {"labels_count_2_40", "0a000000 07000000 0000000000010000", K::UnexpectedEof, eof},
      {"path_count_2_40", "0c000000 0000000000010000", K::UnexpectedEof, eof},
      {"list_count_max", "0d000000 ffffffffffffffff 07000000", K::UnexpectedEof, eof},
      {"string_length_max", "03000000 ffffffffffffffff 6162", K::UnexpectedEof, "io error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = value_from_binrec(hex(c.hex));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(BinrecValueDecode, ReserveCapIsOneMebibyteOfElements) {
  constexpr uint64_t huge = uint64_t(1) << 40;
  struct Case {
    size_t elem_size;
    size_t cap;
  };
  for (const Case& c : std::vector<Case>{{1, 1048576}, {4, 262144}, {8, 131072}, {16, 65536}, {24, 43690},
                                         {32, 32768}, {40, 26214}, {56, 18724}, {64, 16384}}) {
    // The cap is 1048576 divided by the element size, rounded down: 24 gives 43690 and 56 gives
    // 18724. A declared count is only a claim by the input, so it must not decide the allocation
    // alone.
    EXPECT_EQ(reserve_cap(huge, c.elem_size), c.cap) << c.elem_size;
    // A count below the cap is reserved as it stands.
    EXPECT_EQ(reserve_cap(3, c.elem_size), 3u);
  }
  // The sizes of Value and of a map entry depend on the platform, so these lines check the bound
  // in bytes and not a fixed count.
  EXPECT_LE(reserve_cap_for<Value>(huge) * sizeof(Value), kBinrecReserveBytes);
  EXPECT_LE(reserve_cap_for<ValueMap::Entry>(huge) * sizeof(ValueMap::Entry), kBinrecReserveBytes);
}

TEST(BinrecValueDecode, RepeatedMapKeyKeepsTheLastValue) {
  auto r = value_from_binrec(hex("0e000000 0300000000000000"
                                 " 0100000000000000 62 01000000 0100000000000000"
                                 " 0100000000000000 61 01000000 0200000000000000"
                                 " 0100000000000000 62 01000000 0300000000000000"));
  ASSERT_TRUE(r) << r.error().message();
  const ValueMap& m = r->as_map();
  // Three entries are declared and read, b, a, b, but only two keys remain. The second b
  // overwrites 1 with 3, and a comes first in iteration although it was read second.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.find("b")->as_int64(), 3);
  EXPECT_EQ(m.find("a")->as_int64(), 2);
  EXPECT_EQ(m.begin()->first, "a");
}

TEST(BinrecValueDecode, NestingDepthIsBounded) {
  // kMaxValueDepth levels decode: the lists plus the Null at the bottom.
  auto ok = value_from_binrec(nested_lists(kMaxValueDepth - 1));
  ASSERT_TRUE(ok) << ok.error().message();
  // kMaxValueDepth lists plus the Null are one level too many. With 200000 levels the input is
  // about 2.4 MB, and the decoder must stop at the limit instead of following the nesting down,
  // which could exhaust the call stack.
  for (size_t levels : {kMaxValueDepth, size_t(200000)}) {
    auto r = value_from_binrec(nested_lists(levels));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), BinrecError::Kind::DepthLimit);
  }
  // Node properties count as one level below the node.
  std::vector<uint8_t> bytes = hex("0a000000 07000000 0000000000000000 0100000000000000"
                                   " 0100000000000000 70");
  // The same nested lists decoded at the top level above. Here they are the value of the node's
  // property "p" (70), so the node uses up one level and the Null at the bottom falls outside the
  // limit.
  std::vector<uint8_t> inner = nested_lists(kMaxValueDepth - 1);
  bytes.insert(bytes.end(), inner.begin(), inner.end());
  auto r = value_from_binrec(bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BinrecError::Kind::DepthLimit);
}

// ---- primitives --------------------------------------------------------------

TEST(BinrecPrimitives, FixedWidthLittleEndianRoundTrip) {
  std::vector<uint8_t> out;
  VecWriter w{out};
  BinrecEncoder<VecWriter> enc(w);
  // The calls write back to back with no padding or type marks. 0x1234 becomes 34 12, -2 becomes
  // fe ff, and 1.5f, whose bits are 0x3fc00000, becomes 00 00 c0 3f.
  ASSERT_TRUE(enc.u8(0xab));
  ASSERT_TRUE(enc.u16(0x1234));
  ASSERT_TRUE(enc.i16(-2));
  ASSERT_TRUE(enc.i8(-1));
  ASSERT_TRUE(enc.f32(1.5f));
  ASSERT_TRUE(enc.option_tag(true));
  ASSERT_TRUE(enc.option_tag(false));
  ASSERT_TRUE(enc.word(7));
  EXPECT_EQ(to_hex(out), to_hex(hex("ab 3412 feff ff 0000c03f 01 00 0700000000000000")));

  // Reads must repeat the order and widths of the writes, since nothing in the bytes says where a
  // field starts or what type it has.
  BinrecReader r(out);
  EXPECT_EQ(*r.u8(), 0xab);
  EXPECT_EQ(*r.u16(), 0x1234);
  EXPECT_EQ(*r.i16(), -2);
  EXPECT_EQ(*r.i8(), -1);
  EXPECT_EQ(*r.f32(), 1.5f);
  EXPECT_TRUE(*r.option_tag());
  EXPECT_FALSE(*r.option_tag());
  EXPECT_EQ(*r.word(), 7u);
  EXPECT_EQ(r.remaining(), 0u);
  auto past = r.u8();
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "io error: unexpected end of file");
}

TEST(BinrecPrimitives, TagAndVariantErrors) {
  auto bytes = hex("02 01000000 02000000");
  BinrecReader r(bytes);
  auto tag = r.option_tag();
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().kind(), BinrecError::Kind::InvalidTag);
  EXPECT_EQ(tag.error().message(), "tag for enum is not valid, found 2");
  // The bad tag byte was consumed by the failed call, so this read starts at 01000000 and gets 1.
  // variant(2) accepts 0 and 1, which makes 2 the first refused index.
  EXPECT_EQ(*r.variant(2), 1u);
  auto v = r.variant(2);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

TEST(BinrecPrimitives, ReadFailureLeavesTheSliceUnadvanced) {
  auto bytes = hex("0102 03");
  BinrecReader r(bytes);
  // u32 needs 4 bytes and only 3 are there. The failed read takes none of them, so the u16 below
  // still starts at the first byte and gives 0x0201.
  EXPECT_FALSE(r.u32());
  EXPECT_EQ(r.remaining(), 3u);
  EXPECT_EQ(*r.u16(), 0x0201);
}

// ---- streams -----------------------------------------------------------------

TEST(BinrecStream, StreamDecoderMatchesSliceDecoderAndHonoursTheBudget) {
  const Value v = round_trip_cases().back().value;
  const std::vector<uint8_t> bytes = encode(v);
  // A chunk of 1 cuts every multi-byte field, 3 does not line up with the 4 and 8 byte widths, and
  // 1 MiB hands over whatever is asked for. The decoder has to keep reading until a field is
  // complete.
  for (size_t chunk : {size_t(1), size_t(3), size_t(1) << 20}) {
    SCOPED_TRACE(chunk);
    MemorySource src(bytes, chunk);
    BinrecStreamReader reader(src, bytes.size());
    auto decoded = decode_value(reader);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(encode(*decoded), bytes);
    EXPECT_EQ(reader.source().budget_left(), 0u);

    MemorySource src2(bytes, chunk);
    // The source still holds all the bytes and only the budget is one short, so the error must be
    // SizeLimit and not the end of input.
    BinrecStreamReader tight(src2, bytes.size() - 1);
    auto r = decode_value(tight);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), BinrecError::Kind::SizeLimit);
    EXPECT_EQ(r.error().message(), "the size limit has been reached");
  }
  // Truncated stream, and a string length beyond the end.
  for (const char* h : {"0d000000 0000000000010000", "03000000 0a00000000000000 6162",
                        "03000000 0000001000000000 6162"}) {
    SCOPED_TRACE(h);
    MemorySource src(hex(h), 4);
    // The budget of 2^62 is far above the declared count of 2^40 and the string length of 2^28, so
    // the stream runs dry before the budget does, and the error is UnexpectedEof.
    BinrecStreamReader reader(src, uint64_t(1) << 62);
    auto r = decode_value(reader);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), BinrecError::Kind::UnexpectedEof);
  }
}

TEST(BinrecStream, FileStreamsWriteAndReadBack) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const Value v = Value::list({Value::string("file"), date(2024, 2, 29)});
  FileByteStream out(f);
  IoWriter writer{out};
  BinrecEncoder<IoWriter> enc(writer);
  ASSERT_TRUE(encode_value(enc, v));
  // C requires a repositioning call between writing and reading the same stream. rewind does that
  // and also returns to the first byte of the record.
  std::rewind(f);
  FileByteSource in(f);
  BinrecStreamReader reader(in, 1 << 20);
  auto decoded = decode_value(reader);
  // Closed before the assertion, because a failing ASSERT leaves the test at once.
  std::fclose(f);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE(*decoded == v);
}

TEST(BinrecEncodeToVec, SizePassFailsBeforeAnythingIsWritten) {
  int write_passes = 0;
  auto fields = [&](auto& enc) -> BinrecStatus {
    // The callable runs once against a size-counting sink and once against the real vector. Only
    // the run whose sink is a VecWriter is counted, so write_passes tells whether writing ever
    // began.
    if constexpr (std::is_same_v<std::decay_t<decltype(enc.sink())>, VecWriter>) ++write_passes;
    if (auto r = enc.str("abc"); !r) return r;
    return enc.u32(1);
  };
  // The string takes 8 + 3 bytes and the integer 4, so 15 is the smallest limit that passes.
  auto ok = encode_to_vec(fields, 15);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 15u);
  EXPECT_EQ(write_passes, 1);
  auto fail = encode_to_vec(fields, 14);
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().kind(), BinrecError::Kind::SizeLimit);
  // Still 1 from the successful call: with a limit of 14 the size pass fails and the writing pass
  // is not started.
  EXPECT_EQ(write_passes, 1);
}

// ---- JSON --------------------------------------------------------------------

TEST(ValueJson, ExternallyTaggedCompactForm) {
  ValueMap b_then_a;
  b_then_a.insert("b", Value::null());
  b_then_a.insert("a", Value::int64(1));
  struct Case {
    Value value;
    std::string json;
  };
  // Each value is an object with its kind as the only key, except Null, which is a bare string.
  // NaN and the infinities have no JSON form and become null, map keys come out sorted, and the
  // nodes inside a path carry no "Node" tag.
  const std::vector<Case> cases = {
      {Value::null(), "\"Null\""},
      {Value::unique_id(5), R"({"UniqueId":5})"},
      {Value::int64(-42), R"({"Int64":-42})"},
      {Value::float64(1.0), R"({"Float64":1.0})"},
      {Value::float64(-0.0), R"({"Float64":-0.0})"},
      {Value::float64(1e16), R"({"Float64":1e+16})"},
      {Value::float64(NAN), R"({"Float64":null})"},
      {Value::float64(-INFINITY), R"({"Float64":null})"},
      {Value::string("a\"b\n"), R"({"String":"a\"b\n"})"},
      {Value::boolean(false), R"({"Boolean":false})"},
      {date(2024, 3, 5), R"({"DateTime":"2024-03-05"})"},
      {date(10000, 1, 1), R"({"DateTime":"+10000-01-01"})"},
      {Value::point(1.5, NAN), R"({"Point":{"lat":1.5,"lon":null}})"},
      {Value::node_ref(4), R"({"NodeRef":4})"},
      {Value::duration(1, -2, 3), R"({"Duration":{"months":1,"days":-2,"seconds":3}})"},
      {Value::list({}), R"({"List":[]})"},
      {Value::list({Value::int64(1), Value::null()}), R"({"List":[{"Int64":1},"Null"]})"},
      {Value::map({}), R"({"Map":{}})"},
      {Value::map(b_then_a), R"({"Map":{"a":{"Int64":1},"b":"Null"}})"},
      {Value::node(node(7, {"L"}, map_of({{"x", Value::list({Value::boolean(true)})}}))),
       R"({"Node":{"id":7,"labels":["L"],"properties":{"x":{"List":[{"Boolean":true}]}}}})"},
      {Value::relationship(rel(1, 2, 3, "R")),
       R"({"Relationship":{"id":1,"start_id":2,"end_id":3,"rel_type":"R","properties":{}}})"},
      {Value::path(PathValue{{node(1)}, {}}),
       R"({"Path":{"nodes":[{"id":1,"labels":[],"properties":{}}],"rels":[]}})"},
  };
  for (const auto& c : cases) {
    std::string out = "#";  // appends
    write_value_json(out, c.value);
    EXPECT_EQ(out, "#" + c.json);
  }
}

}  // namespace
}  // namespace ombrix
