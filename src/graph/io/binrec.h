// The compact binary record encoding of saved graphs and their sidecar files.
//
// The encoding is not self-describing: a record is its fields in declaration
// order, back to back, and the reader must know which record it expects.
//   integers      fixed width, little-endian (two's complement when signed)
//   f32 / f64     the IEEE 754 bit pattern, little-endian
//   bool          one byte, 0 or 1
//   string        u64 byte length, then the UTF-8 bytes (no terminator)
//   sequence/map  u64 count, then the elements (a map: key, value per entry)
//   optional      tag byte 0 (absent) or 1 followed by the value
//   enumeration   u32 variant index, then the variant's fields
//   date          a string "2024-02-29" ("+10000-01-01" outside 0..9999)
//
// Encoding goes through `BinrecEncoder<Sink>` with one of four sinks: a byte
// vector, a byte stream, a size counter and a bounded size checker. Decoding
// goes through `BinrecDecoder<Source>` over a byte slice (`BinrecReader`) or a
// stream with a byte budget (`BinrecStreamReader`). Each record type has its
// own plain encode and decode functions built from these primitives.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/text.h"
#include "datatypes/date.h"
#include "graph/error.h"

namespace ombrix {

// ---- errors ------------------------------------------------------------------

class BinrecError {
 public:
  enum class Kind : uint8_t {
    UnexpectedEof,   // the input ended before a field was complete
    Io,              // a stream reported an error
    InvalidUtf8,     // string bytes that are not UTF-8
    InvalidBool,     // a bool byte other than 0 or 1
    InvalidTag,      // an optional-value tag other than 0 or 1
    InvalidVariant,  // an enumeration index out of range
    InvalidData,     // a field whose content is not acceptable (a bad date text)
    SizeLimit,       // the byte budget of encoding or stream decoding is used up
    DepthLimit,      // values nested deeper than the decoder accepts
    Custom,          // any other failure, with its own text
  };

  // "io error: unexpected end of file"
  static BinrecError unexpected_eof();
  // "io error: " (a string's declared length runs past the end of the input)
  static BinrecError string_past_end();
  // "io error: " + the stream's error
  static BinrecError io(const IoError& e);
  // "string is not valid utf8: " + the UTF-8 error's description
  static BinrecError invalid_utf8(const Utf8Error& e);
  // "invalid u8 while decoding bool, expected 0 or 1, found N"
  static BinrecError invalid_bool(uint8_t byte);
  // "tag for enum is not valid, found N"
  static BinrecError invalid_tag(uint8_t tag);
  // "invalid value: integer `N`, expected variant index 0 <= i < COUNT"
  static BinrecError invalid_variant(uint64_t index, uint32_t variant_count);
  // "invalid value: integer `N`, expected EXPECTED" (a free description)
  static BinrecError invalid_value(uint64_t index, std::string_view expected);
  static BinrecError invalid_data(std::string message);
  // "the size limit has been reached"
  static BinrecError size_limit();
  static BinrecError depth_limit(size_t max_depth);
  static BinrecError custom(std::string message);

  Kind kind() const { return kind_; }
  // The text that reaches the user inside the callers' messages.
  const std::string& message() const { return message_; }

 private:
  BinrecError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

using BinrecStatus = Expected<void, BinrecError>;
template <class T>
using BinrecResult = Expected<T, BinrecError>;

// The byte budget of one encoded blob of the saved-graph file.
inline constexpr uint64_t kBinrecDefaultBudget = uint64_t(1) << 31;
// A count read from the input reserves room for at most this many bytes of
// elements; further room is taken only as elements actually arrive.
inline constexpr size_t kBinrecReserveBytes = size_t(1) << 20;

// How many elements of `elem_size` bytes a decoder may reserve up front for a
// declared `count`: min(count, 1 MiB / elem_size).
constexpr size_t reserve_cap(uint64_t count, size_t elem_size) {
  const size_t cap = kBinrecReserveBytes / (elem_size == 0 ? 1 : elem_size);
  return count < cap ? size_t(count) : cap;
}
template <class T>
constexpr size_t reserve_cap_for(uint64_t count) {
  return reserve_cap(count, sizeof(T));
}

namespace binrec_detail {
template <class T>
constexpr T to_little(T v) {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(v);
    if constexpr (sizeof(T) == 2) u = __builtin_bswap16(u);
    if constexpr (sizeof(T) == 4) u = __builtin_bswap32(u);
    if constexpr (sizeof(T) == 8) u = __builtin_bswap64(u);
    return static_cast<T>(u);
  } else {
    return v;
  }
}
}  // namespace binrec_detail

// ---- byte streams ------------------------------------------------------------

// An output stream of bytes. A failing write reports the stream's error; the
// bytes written before stay written.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Expected<void, IoError> write(const void* data, size_t n) = 0;
};

// A ByteStream over a stdio FILE (buffered by stdio; not owned, not closed).
class FileByteStream final : public ByteStream {
 public:
  explicit FileByteStream(std::FILE* f) : f_(f) {}
  Expected<void, IoError> write(const void* data, size_t n) override;

 private:
  std::FILE* f_;
};

// An input stream of bytes: `read` returns how many bytes it placed in `dst`
// (at most n); 0 means the end of the stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Expected<size_t, IoError> read(void* dst, size_t n) = 0;
};

// A ByteSource over a stdio FILE (not owned, not closed).
class FileByteSource final : public ByteSource {
 public:
  explicit FileByteSource(std::FILE* f) : f_(f) {}
  Expected<size_t, IoError> read(void* dst, size_t n) override;

 private:
  std::FILE* f_;
};

// ---- sinks -------------------------------------------------------------------
// A sink takes the encoding piece by piece: `write(data, n)`.

// Appends to a growable byte vector; cannot fail.
struct VecWriter {
  std::vector<uint8_t>& out;
  BinrecStatus write(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + n);
    return {};
  }
};

// Writes straight to a byte stream; a stream error ends the encoding.
struct IoWriter {
  ByteStream& stream;
  BinrecStatus write(const void* data, size_t n) {
    auto r = stream.write(data, n);
    if (!r) return unexpected(BinrecError::io(r.error()));
    return {};
  }
};

// Adds up the encoded size and writes nothing.
struct SizeCounter {
  uint64_t total = 0;
  BinrecStatus write(const void*, size_t n) {
    total += n;
    return {};
  }
};

// Takes each piece off a byte budget; a piece larger than what remains stops
// the encoding with the size-limit error.
struct BoundedSizeChecker {
  uint64_t remaining;
  BinrecStatus write(const void*, size_t n) {
    if (n > remaining) return unexpected(BinrecError::size_limit());
    remaining -= n;
    return {};
  }
};

// ---- encoder -----------------------------------------------------------------

template <class Sink>
class BinrecEncoder {
 public:
  explicit BinrecEncoder(Sink& sink) : sink_(sink) {}

  Sink& sink() { return sink_; }

  BinrecStatus raw(const void* data, size_t n) { return sink_.write(data, n); }

  BinrecStatus u8(uint8_t v) { return fixed(v); }
  BinrecStatus u16(uint16_t v) { return fixed(v); }
  BinrecStatus u32(uint32_t v) { return fixed(v); }
  BinrecStatus u64(uint64_t v) { return fixed(v); }
  BinrecStatus i8(int8_t v) { return fixed(v); }
  BinrecStatus i16(int16_t v) { return fixed(v); }
  BinrecStatus i32(int32_t v) { return fixed(v); }
  BinrecStatus i64(int64_t v) { return fixed(v); }
  BinrecStatus f32(float v) { return fixed(std::bit_cast<uint32_t>(v)); }
  BinrecStatus f64(double v) { return fixed(std::bit_cast<uint64_t>(v)); }
  BinrecStatus boolean(bool v) { return fixed(uint8_t(v ? 1 : 0)); }
  // Machine-word counts and indices are written as u64.
  BinrecStatus word(size_t v) { return fixed(uint64_t(v)); }

  // The u64 byte length, then the bytes in one piece.
  BinrecStatus str(std::string_view s) {
    if (auto r = fixed(uint64_t(s.size())); !r) return r;
    return raw(s.data(), s.size());
  }
  // The element count of a sequence or the entry count of a map.
  BinrecStatus count(uint64_t n) { return fixed(n); }
  // The u32 variant index of an enumeration.
  BinrecStatus variant(uint32_t index) { return fixed(index); }
  // The tag byte of an optional value (the value follows when present).
  BinrecStatus option_tag(bool present) { return fixed(uint8_t(present ? 1 : 0)); }
  BinrecStatus date(Date d) { return str(format_date(d)); }

  template <class T>
    requires std::is_arithmetic_v<T>
  BinrecStatus fixed(T v) {
    v = binrec_detail::to_little(v);
    return raw(&v, sizeof v);
  }

 private:
  Sink& sink_;
};

// The encoded size of what `write_fields(encoder)` writes.
template <class F>
uint64_t binrec_size_of(F&& write_fields) {
  SizeCounter counter;
  BinrecEncoder<SizeCounter> enc(counter);
  (void)write_fields(enc);  // a size counter never fails
  return counter.total;
}

// Checks that what `write_fields(encoder)` writes fits in `budget` bytes;
// returns the exact size or the size-limit error.
template <class F>
BinrecResult<uint64_t> binrec_checked_size(F&& write_fields, uint64_t budget = kBinrecDefaultBudget) {
  BoundedSizeChecker checker{budget};
  BinrecEncoder<BoundedSizeChecker> enc(checker);
  if (auto r = write_fields(enc); !r) return unexpected(std::move(r).error());
  return budget - checker.remaining;
}

// The saved-graph writer's form: a size pass against `budget` (nothing is
// written when it fails), then a write pass into a vector of exactly that
// capacity. `write_fields` is called with a BinrecEncoder of each of the two
// sinks, so it is typically a generic lambda `[&](auto& enc) { ... }`.
template <class F>
BinrecResult<std::vector<uint8_t>> encode_to_vec(F&& write_fields, uint64_t budget = kBinrecDefaultBudget) {
  auto size = binrec_checked_size(write_fields, budget);
  if (!size) return unexpected(std::move(size).error());
  std::vector<uint8_t> out;
  out.reserve(size_t(*size));
  VecWriter writer{out};
  BinrecEncoder<VecWriter> enc(writer);
  if (auto r = write_fields(enc); !r) return unexpected(std::move(r).error());
  return out;
}

// Writes what `write_fields(encoder)` writes to a byte stream.
template <class F>
BinrecStatus encode_to_stream(F&& write_fields, ByteStream& stream) {
  IoWriter writer{stream};
  BinrecEncoder<IoWriter> enc(writer);
  return write_fields(enc);
}

// ---- sources -----------------------------------------------------------------

// A byte slice: a read position and the remaining length. Every read checks
// the remaining length first; bytes left after the record are not looked at.
class SliceSource {
 public:
  SliceSource(const uint8_t* data, size_t size) : p_(data), remaining_(size) {}
  explicit SliceSource(std::span<const uint8_t> bytes) : SliceSource(bytes.data(), bytes.size()) {}
  explicit SliceSource(const std::vector<uint8_t>& bytes) : SliceSource(bytes.data(), bytes.size()) {}
  explicit SliceSource(std::string_view bytes)
      : SliceSource(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}

  size_t remaining() const { return remaining_; }
  const uint8_t* position() const { return p_; }

  // Moves past `n` bytes the caller has looked at (n <= remaining()).
  void skip(size_t n) {
    p_ += n;
    remaining_ -= n;
  }

  BinrecStatus read_exact(void* dst, size_t n) {
    if (n > remaining_) return unexpected(BinrecError::unexpected_eof());
    std::memcpy(dst, p_, n);
    p_ += n;
    remaining_ -= n;
    return {};
  }
  // The next `n` bytes of a string whose length was just read.
  BinrecStatus read_string_bytes(uint64_t n, std::string& out) {
    if (n > remaining_) return unexpected(BinrecError::string_past_end());
    out.assign(reinterpret_cast<const char*>(p_), size_t(n));
    p_ += n;
    remaining_ -= size_t(n);
    return {};
  }

 private:
  const uint8_t* p_;
  size_t remaining_;
};

// A byte stream read through a buffer, with a byte budget set by the caller:
// every read counts against it, and a read beyond it fails with the
// size-limit error.
class StreamSource {
 public:
  StreamSource(ByteSource& source, uint64_t budget) : src_(source), budget_(budget) {}

  uint64_t budget_left() const { return budget_; }

  BinrecStatus read_exact(void* dst, size_t n);
  BinrecStatus read_string_bytes(uint64_t n, std::string& out);

 private:
  BinrecStatus fill();

  ByteSource& src_;
  uint64_t budget_;
  uint8_t buf_[8192];
  size_t pos_ = 0;
  size_t end_ = 0;
};

// ---- decoder -----------------------------------------------------------------

template <class Source>
class BinrecDecoder {
 public:
  template <class... A>
    requires std::is_constructible_v<Source, A&&...>
  explicit BinrecDecoder(A&&... args) : src_(std::forward<A>(args)...) {}

  BinrecDecoder(const BinrecDecoder&) = delete;
  BinrecDecoder& operator=(const BinrecDecoder&) = delete;

  Source& source() { return src_; }
  const Source& source() const { return src_; }

  BinrecResult<uint8_t> u8() { return fixed<uint8_t>(); }
  BinrecResult<uint16_t> u16() { return fixed<uint16_t>(); }
  BinrecResult<uint32_t> u32() { return fixed<uint32_t>(); }
  BinrecResult<uint64_t> u64() { return fixed<uint64_t>(); }
  BinrecResult<int8_t> i8() { return fixed<int8_t>(); }
  BinrecResult<int16_t> i16() { return fixed<int16_t>(); }
  BinrecResult<int32_t> i32() { return fixed<int32_t>(); }
  BinrecResult<int64_t> i64() { return fixed<int64_t>(); }
  BinrecResult<float> f32() {
    auto r = fixed<uint32_t>();
    if (!r) return unexpected(std::move(r).error());
    return std::bit_cast<float>(*r);
  }
  BinrecResult<double> f64() {
    auto r = fixed<uint64_t>();
    if (!r) return unexpected(std::move(r).error());
    return std::bit_cast<double>(*r);
  }
  BinrecResult<bool> boolean() {
    auto r = fixed<uint8_t>();
    if (!r) return unexpected(std::move(r).error());
    if (*r > 1) return unexpected(BinrecError::invalid_bool(*r));
    return *r == 1;
  }
  // A u64 length, then that many bytes, which must be UTF-8.
  BinrecResult<std::string> string() {
    auto len = fixed<uint64_t>();
    if (!len) return unexpected(std::move(len).error());
    std::string s;
    if (auto r = src_.read_string_bytes(*len, s); !r) return unexpected(std::move(r).error());
    if (auto bad = check_utf8(s)) return unexpected(BinrecError::invalid_utf8(*bad));
    return s;
  }
  // The element count of a sequence or the entry count of a map. Reserve
  // with `reserve_cap`, never with the count itself.
  BinrecResult<uint64_t> count() { return fixed<uint64_t>(); }
  // A machine-word count or index (u64).
  BinrecResult<uint64_t> word() { return fixed<uint64_t>(); }
  // The tag of an optional value: true when a value follows.
  BinrecResult<bool> option_tag() {
    auto r = fixed<uint8_t>();
    if (!r) return unexpected(std::move(r).error());
    if (*r > 1) return unexpected(BinrecError::invalid_tag(*r));
    return *r == 1;
  }
  // The u32 variant index of an enumeration of `variant_count` variants.
  BinrecResult<uint32_t> variant(uint32_t variant_count) {
    auto r = fixed<uint32_t>();
    if (!r) return unexpected(std::move(r).error());
    if (*r >= variant_count) return unexpected(BinrecError::invalid_variant(*r, variant_count));
    return *r;
  }
  BinrecResult<Date> date() {
    auto s = string();
    if (!s) return unexpected(std::move(s).error());
    auto d = parse_date(*s);
    if (!d) return unexpected(BinrecError::invalid_data("input is not a valid date: " + debug_quote(*s)));
    return *d;
  }

  template <class T>
    requires std::is_arithmetic_v<T>
  BinrecResult<T> fixed() {
    T v{};
    if (auto r = src_.read_exact(&v, sizeof v); !r) return unexpected(std::move(r).error());
    return binrec_detail::to_little(v);
  }

  // Only for slices.
  size_t remaining() const
    requires std::is_same_v<Source, SliceSource>
  {
    return src_.remaining();
  }

 private:
  Source src_;
};

// Decoding from a byte slice.
using BinrecReader = BinrecDecoder<SliceSource>;
// Decoding from a byte stream with a byte budget.
using BinrecStreamReader = BinrecDecoder<StreamSource>;

}  // namespace ombrix
