/*
 * Serialises property records into a zstd stream and reads them back in the same order. The writer
 * builds each record in `body_`, compresses it into `out_` and passes that to the file whenever it
 * reaches the buffer size; finish() must come last, because only it ends the stream and writes the
 * remainder. The reader's next() asks read() for a fixed head and then for a body of the length
 * given there, while read() refills its decoded bytes from the file as needed. `encode`,
 * `encoded_size` and `Cursor::value` describe one layout and must change together.
 */
#include "graph/io/ntriples/property_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ombrix::ntriples {

namespace {

// A threshold, not a cap: `out_` is written once it reaches this size and may exceed it by part of
// a 64 KiB chunk.
constexpr size_t kWriteBuffer = size_t{1} << 20;
constexpr size_t kReadBuffer = 131075;
constexpr size_t kDecodeChunk = size_t{1} << 18;

template <class T>
void put_le(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));  // little-endian targets only
  out.append(b, sizeof(T));
}

// write() asks this before encoding, because `encode` and `encoded_size` treat each tag they do
// not list as a Boolean.
bool encodable(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId:
    case ValueTag::Int64:
    case ValueTag::Float64:
    case ValueTag::String:
    case ValueTag::Boolean: return true;
    default: return false;
  }
}

// Must agree with `encode` byte for byte, since the body length is stored ahead of the body. The
// string "Q42" takes 4 (tag) + 8 (length) + 3 = 15 bytes.
size_t encoded_size(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return 4 + 4;
    case ValueTag::Int64:
    case ValueTag::Float64: return 4 + 8;
    case ValueTag::String: return 4 + 8 + v.as_string().size();
    default: return 4 + 1;
  }
}

// The numeric value of the tag goes into the file, so renumbering ValueTag changes how existing
// logs are read.
void encode(std::string& out, const Value& v) {
  put_le<uint32_t>(out, static_cast<uint32_t>(v.tag()));
  switch (v.tag()) {
    case ValueTag::UniqueId: put_le<uint32_t>(out, v.as_unique_id()); break;
    case ValueTag::Int64: put_le<int64_t>(out, v.as_int64()); break;
    case ValueTag::Float64: put_le<double>(out, v.as_float64()); break;
    case ValueTag::String:
      put_le<uint64_t>(out, v.as_string().size());
      out.append(v.as_string());
      break;
    default: out.push_back(v.as_boolean() ? 1 : 0); break;
  }
}

// Reads values from one record body. `pos` never passes the end of `s`, so the subtraction
// `s.size() - pos` cannot wrap; after a failed read the record has to be given up, as `pos` may
// stand in the middle of a value.
struct Cursor {
  std::string_view s;
  size_t pos = 0;
  template <class T>
  bool get(T& v) {
    if (s.size() - pos < sizeof(T)) return false;
    std::memcpy(&v, s.data() + pos, sizeof(T));
    pos += sizeof(T);
    return true;
  }
  bool value(Value& out) {
    uint32_t tag;
    if (!get(tag)) return false;
    switch (static_cast<ValueTag>(tag)) {
      case ValueTag::UniqueId: {
        uint32_t x;
        if (!get(x)) return false;
        out = Value::unique_id(x);
        return true;
      }
      case ValueTag::Int64: {
        int64_t x;
        if (!get(x)) return false;
        out = Value::int64(x);
        return true;
      }
      case ValueTag::Float64: {
        double x;
        if (!get(x)) return false;
        out = Value::float64(x);
        return true;
      }
      case ValueTag::String: {
        uint64_t n;
        // The stored length is compared with the bytes left before anything is copied, so a
        // damaged length fails here instead of asking for a huge string.
        if (!get(n) || s.size() - pos < n) return false;
        out = Value::string(std::string(s.substr(pos, n)));
        pos += n;
        return true;
      }
      case ValueTag::Boolean: {
        uint8_t b;
        // Bytes other than 0 and 1 count as damage, not as true.
        if (!get(b) || b > 1) return false;
        out = Value::boolean(b == 1);
        return true;
      }
      default: return false;
    }
  }
};

std::string errno_text() { return std::strerror(errno); }

}  // namespace

Expected<PropertyLogWriter, std::string> PropertyLogWriter::create(const fs::Path& path) {
  auto fd = fs::create_new_file(path);
  if (!fd) return unexpected(fs::error_text(fd.error()));
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  if (!ctx) return unexpected(std::string("cannot create a zstd compression context"));
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 1);
  // Two helper threads compress while the loader goes on; a library built
  // without them refuses the setting and compresses in the caller.
  (void)ZSTD_CCtx_setParameter(ctx, ZSTD_c_nbWorkers, 2);
  // From here the writer owns the context and its destructor frees it.
  PropertyLogWriter w(std::move(*fd), ctx);
  w.out_.reserve(kWriteBuffer);
  return w;
}

PropertyLogWriter::PropertyLogWriter(PropertyLogWriter&& o) noexcept
    : fd_(std::move(o.fd_)), ctx_(o.ctx_), out_(std::move(o.out_)), body_(std::move(o.body_)), records_(o.records_) {
  // Without this, both destructors would free the same context.
  o.ctx_ = nullptr;
}

// Frees the context only. Bytes still waiting in `out_` or inside zstd are dropped unless finish()
// has run.
PropertyLogWriter::~PropertyLogWriter() {
  if (ctx_) ZSTD_freeCCtx(ctx_);
}

// Feeds `n` bytes to the stream. In continue mode it returns once zstd has taken all the input,
// though zstd may still hold some of it back; in end mode it repeats until zstd reports 0, meaning
// that the frame is complete and flushed.
Expected<void, std::string> PropertyLogWriter::compress(const char* data, size_t n, ZSTD_EndDirective mode) {
  ZSTD_inBuffer in{data, n, 0};
  char chunk[65536];
  for (;;) {
    ZSTD_outBuffer ob{chunk, sizeof chunk, 0};
    size_t rc = ZSTD_compressStream2(ctx_, &ob, &in, mode);
    if (ZSTD_isError(rc)) return unexpected(std::string(ZSTD_getErrorName(rc)));
    out_.append(chunk, ob.pos);
    // The end of the stream writes whatever is left, however little; otherwise small outputs wait
    // for more.
    if (out_.size() >= kWriteBuffer || (mode == ZSTD_e_end && rc == 0)) {
      if (auto w = fs::write_all(fd_.get(), out_.data(), out_.size()); !w) return unexpected(fs::error_text(w.error()));
      out_.clear();
    }
    bool done = mode == ZSTD_e_end ? rc == 0 : in.pos == in.size;
    if (done) return {};
  }
}

// All checks and the size sum come before the first compressed byte, so a refused record leaves
// the stream as it was and is not counted.
Expected<void, std::string> PropertyLogWriter::write(InternedKey type_key, uint32_t node, const Value& id,
                                                     const Value& title,
                                                     const std::vector<std::pair<InternedKey, Value>>& props) {
  // The 8 is the property count. A UniqueId id (8 bytes) and the title "Q42" (15) give 31; one
  // Int64 property adds 8 for its key and 12 for its value, making 51.
  size_t n = encoded_size(id) + encoded_size(title) + 8;
  for (const auto& [k, v] : props) {
    if (!encodable(v)) return unexpected("value of variant " + std::to_string(int(v.tag())) + " cannot be encoded");
    n += 8 + encoded_size(v);
  }
  // The sizes of id and title were already added above, but for a refused value that sum is never
  // used.
  if (!encodable(id) || !encodable(title)) return unexpected(std::string("id or title cannot be encoded"));
  // The length field has 32 bits; a larger sum would be cut by the cast below and the reader would
  // lose its place.
  if (n > UINT32_MAX) return unexpected(std::string("record too large"));
  body_.clear();
  // 16 is the head: 8 bytes of type key, 4 of node and 4 of body length.
  body_.reserve(16 + n);
  put_le<uint64_t>(body_, type_key);
  put_le<uint32_t>(body_, node);
  put_le<uint32_t>(body_, static_cast<uint32_t>(n));
  encode(body_, id);
  encode(body_, title);
  put_le<uint64_t>(body_, props.size());
  for (const auto& [k, v] : props) {
    put_le<uint64_t>(body_, k);
    encode(body_, v);
  }
  if (auto c = compress(body_.data(), body_.size(), ZSTD_e_continue); !c) return c;
  ++records_;
  return {};
}

Expected<void, std::string> PropertyLogWriter::finish() { return compress(nullptr, 0, ZSTD_e_end); }

Expected<PropertyLogReader, std::string> PropertyLogReader::open(const fs::Path& path) {
  auto fd = fs::open_read(path);
  if (!fd) return unexpected(fs::error_text(fd.error()));
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  if (!ctx) return unexpected(std::string("cannot create a zstd decompression context"));
  // Refuses frames that need a window above 2^26 bytes (64 MiB), which bounds the decoder's
  // memory.
  ZSTD_DCtx_setParameter(ctx, ZSTD_d_windowLogMax, 26);
  PropertyLogReader r(std::move(*fd), ctx);
  // read() fills up to `in_.size()` bytes at a time, so the buffer must have its full size before
  // the first call.
  r.in_.resize(kReadBuffer);
  return r;
}

PropertyLogReader::PropertyLogReader(PropertyLogReader&& o) noexcept
    : fd_(std::move(o.fd_)), ctx_(o.ctx_), in_(std::move(o.in_)), in_pos_(o.in_pos_), in_len_(o.in_len_),
      out_(std::move(o.out_)), out_pos_(o.out_pos_), body_(std::move(o.body_)), file_eof_(o.file_eof_),
      frame_open_(o.frame_open_) {
  o.ctx_ = nullptr;
}

PropertyLogReader::~PropertyLogReader() {
  if (ctx_) ZSTD_freeDCtx(ctx_);
}

// Each turn does one step: hand out decoded bytes, else load file bytes, else decode some. A
// request may therefore span several chunks, and a count below `n` means that the file ended with
// no frame open.
Expected<size_t, std::string> PropertyLogReader::read(char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (out_pos_ < out_.size()) {
      size_t k = std::min(n - got, out_.size() - out_pos_);
      std::memcpy(dst + got, out_.data() + out_pos_, k);
      out_pos_ += k;
      got += k;
      continue;
    }
    out_.clear();
    out_pos_ = 0;
    if (in_pos_ == in_len_) {
      // A file that ends inside a frame is an error, even if some bytes were already copied; an
      // empty file is a plain end.
      if (file_eof_) {
        if (frame_open_) return unexpected(std::string("truncated zstd stream"));
        return got;
      }
      ssize_t r;
      // A read interrupted by a signal is repeated, not reported.
      do r = ::read(fd_.get(), in_.data(), in_.size());
      while (r < 0 && errno == EINTR);
      if (r < 0) return unexpected(errno_text());
      in_pos_ = 0;
      in_len_ = static_cast<size_t>(r);
      // The loop goes round once more, so that the check above decides whether this end is a clean
      // one.
      if (r == 0) file_eof_ = true;
      continue;
    }
    // Decoded straight into the output buffer, which is not cleared first.
    ZSTD_inBuffer ib{in_.data() + in_pos_, in_len_ - in_pos_, 0};
    size_t rc = 0;
    out_.resize_and_overwrite(kDecodeChunk, [&](char* p, size_t cap) {
      ZSTD_outBuffer ob{p, cap, 0};
      rc = ZSTD_decompressStream(ctx_, &ob, &ib);
      // The returned number becomes the string's length: only bytes zstd has written are exposed,
      // and none after an error. The lambda can return nothing else, so `rc` is kept outside it.
      return ZSTD_isError(rc) ? size_t{0} : ob.pos;
    });
    if (ZSTD_isError(rc)) return unexpected(std::string(ZSTD_getErrorName(rc)));
    in_pos_ += ib.pos;
    // zstd returns 0 only when a frame is fully decoded and flushed.
    frame_open_ = rc != 0;
  }
  return got;
}

Expected<std::optional<PropertyLogRecord>, std::string> PropertyLogReader::next() {
  char head[16];
  auto r = read(head, 16);
  if (!r) return unexpected(r.error());
  if (*r == 0) return std::optional<PropertyLogRecord>();
  if (*r < 12) return std::optional<PropertyLogRecord>();  // end inside a head ends the log
  if (*r < 16) return unexpected(std::string("unexpected end of file in a record length"));
  PropertyLogRecord rec;
  uint32_t len;
  // Copied by the offsets write() uses: key at 0, node at 8, length at 12.
  std::memcpy(&rec.type_key, head, 8);
  std::memcpy(&rec.node, head + 8, 4);
  std::memcpy(&len, head + 12, 4);
  // The body buffer is kept from record to record.
  body_.resize(len);
  r = read(body_.data(), len);
  if (!r) return unexpected(r.error());
  if (*r < len) return unexpected(std::string("unexpected end of file in a record body"));
  Cursor c{std::string_view(body_.data(), len)};
  uint64_t count;
  if (!c.value(rec.id) || !c.value(rec.title) || !c.get(count)) return unexpected(std::string("undecodable record"));
  // Each pair takes at least 12 bytes of the body: a count past that is
  // damage, found by the decode below.
  rec.properties.reserve(std::min<uint64_t>(count, len / 12));
  for (uint64_t i = 0; i < count; ++i) {
    InternedKey k;
    Value v;
    if (!c.get(k) || !c.value(v)) return unexpected(std::string("undecodable record"));
    rec.properties.emplace_back(k, std::move(v));
  }
  return std::optional<PropertyLogRecord>(std::move(rec));
}

}  // namespace ombrix::ntriples
