/*
 * Writes embedding records to a file and reads them back. The file is an eight-byte header, magic
 * then version, followed by one gzip member holding the records in a length-prefixed binary
 * layout. Writing sizes the payload first, then streams it through a fixed-size buffer into the
 * deflater and an atomic file, which is committed last. Reading checks the header, inflates the
 * member into memory under the same payload limit, then decodes it. The encoder, the decoder and
 * the size calculation must agree on the layout, so a change to one needs the others changed too.
 */
#include "graph/io/embeddings_file.h"

#include <zlib.h>

#include <bit>
#include <cstring>

#include "datatypes/value_codec.h"
#include "graph/io/binrec.h"

namespace ombrix {

namespace {

constexpr char kMagic[4] = {'O', 'B', 'Q', 'E'};
// Deflate method, no flags, modification time 0, extra flags 0, system 255.
constexpr uint8_t kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
constexpr int kLevel = 3;
// Also the fill level at which encode_payload hands its own buffer on, so a typical flush there
// fills the compressor's input at least once.
constexpr size_t kInputBuffer = size_t(64) << 10;
constexpr size_t kOutputBuffer = size_t(32) << 10;

// A file error gives only its inner I/O message, without the text the graph error would put around
// it; other kinds give their whole message.
std::string io_text(const GraphError& e) {
  if (const auto* io = e.get_if<graph_error::FileIo>()) return io->error.message();
  return e.message();
}

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Counts what encode_payload will emit, without building it. One record with type "A", column "b",
// dimension 2 and one entry takes 8 for the record count, 8 + 1 + 8 + 1 + 8 + 8 = 34 for the
// record's head, and the id's size + 8 + 8 for the entry.
uint64_t payload_size(const std::vector<EmbeddingRecord>& records) {
  uint64_t n = 8;
  for (const EmbeddingRecord& r : records) {
    n += 8 + r.node_type.size() + 8 + r.text_column.size() + 8 + 8;
    for (const auto& [id, v] : r.entries) n += binrec_size_of_value(id) + 8 + 4 * uint64_t(v.size());
  }
  return n;
}

// The payload through one raw deflate stream, with the gzip header before
// it and the CRC-32 and length after it, into the file.
class GzipMemberWriter {
 public:
  // The order is begin, any number of writes, then finish once. The file is held by reference and
  // must outlive the writer, and the writer must not be copied or moved after begin, because
  // zlib's state points back at z_.
  explicit GzipMemberWriter(fs::AtomicFile& file) : file_(file) {
    std::memset(&z_, 0, sizeof z_);
    in_.reserve(kInputBuffer);
    out_.resize(kOutputBuffer);
  }
  ~GzipMemberWriter() {
    // deflateEnd runs only when begin got a stream, and covers early returns as well as success.
    if (open_) deflateEnd(&z_);
  }

  Expected<void, std::string> begin() {
    // Negative window bits select a raw stream, so zlib adds no header or trailer of its own;
    // begin and finish write those.
    if (deflateInit2(&z_, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return unexpected(std::string("Failed to serialize embeddings: compressor could not start"));
    open_ = true;
    return file_write(kGzipHeader, sizeof kGzipHeader);
  }

  Expected<void, std::string> write(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      // in_ is below its limit on entry, so take is at least 1 and the loop advances. With 65000
      // bytes held and 1000 arriving, 536 fill the buffer, pump empties it, and 464 start the next
      // one.
      const size_t take = std::min(n, kInputBuffer - in_.size());
      in_.insert(in_.end(), p, p + take);
      p += take;
      n -= take;
      if (in_.size() == kInputBuffer) {
        auto r = pump(Z_NO_FLUSH);
        if (!r) return r;
      }
    }
    return {};
  }

  Expected<void, std::string> finish() {
    auto r = pump(Z_FINISH);
    if (!r) return r;
    uint8_t trailer[8];
    put_u32(trailer, static_cast<uint32_t>(crc_));
    // The gzip length field is the uncompressed size modulo 2^32, so the cast's truncation is
    // intended: a payload of 2^32 + 5 bytes stores 5.
    put_u32(trailer + 4, static_cast<uint32_t>(length_));
    return file_write(trailer, sizeof trailer);
  }

 private:
  Expected<void, std::string> file_write(const void* p, size_t n) {
    if (auto st = file_.write(p, n); !st) return unexpected(io_text(st.error()));
    return {};
  }

  Expected<void, std::string> pump(int flush) {
    // The checksum and length cover the uncompressed bytes, so they are taken before deflate
    // consumes them.
    crc_ = crc32_z(crc_, in_.data(), in_.size());
    length_ += in_.size();
    z_.next_in = in_.data();
    z_.avail_in = static_cast<uInt>(in_.size());
    int rc = Z_OK;
    do {
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      rc = deflate(&z_, flush);
      // Z_BUF_ERROR is not a failure here: it only means a call had nothing to do, as when the
      // previous one exactly filled the output and left nothing pending.
      if (rc == Z_STREAM_ERROR) return unexpected(std::string("Failed to serialize embeddings: deflate failed"));
      const size_t produced = out_.size() - z_.avail_out;
      if (produced > 0) {
        auto r = file_write(out_.data(), produced);
        if (!r) return r;
      }
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    in_.clear();
    return {};
  }

  fs::AtomicFile& file_;
  z_stream z_;
  bool open_ = false;
  std::vector<uint8_t> in_, out_;
  uLong crc_ = crc32_z(0L, Z_NULL, 0);
  uint64_t length_ = 0;
};

Expected<void, std::string> encode_payload(GzipMemberWriter& w, const std::vector<EmbeddingRecord>& records) {
  std::vector<uint8_t> buf;
  auto u64 = [&](uint64_t v) {
    for (int i = 0; i < 8; ++i) buf.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto str = [&](const std::string& s) {
    u64(s.size());
    buf.insert(buf.end(), s.begin(), s.end());
  };
  // Clearing keeps the capacity, so buf is reused between flushes.
  auto flush = [&]() -> Expected<void, std::string> {
    auto r = w.write(buf.data(), buf.size());
    buf.clear();
    return r;
  };
  u64(records.size());
  for (const EmbeddingRecord& r : records) {
    str(r.node_type);
    str(r.text_column);
    u64(r.dimension);
    u64(r.entries.size());
    for (const auto& [id, v] : r.entries) {
      append_value_binrec(buf, id);
      u64(v.size());
      static_assert(std::endian::native == std::endian::little, "the file's floats are little-endian");
      const auto* bytes = reinterpret_cast<const uint8_t*>(v.data());
      buf.insert(buf.end(), bytes, bytes + 4 * v.size());
      // Tested after a whole entry, so buf can pass the threshold by up to one entry; the writer
      // splits whatever size it gets.
      if (buf.size() >= kInputBuffer) {
        auto f = flush();
        if (!f) return f;
      }
    }
  }
  // Sends the remainder. With no records this is just the eight-byte zero count.
  return flush();
}

std::string decode_error(std::string_view why) { return "Failed to deserialize embedding data: " + std::string(why); }

// The decompressed member, within the payload limit.
Expected<std::vector<uint8_t>, std::string> inflate_member(std::string_view member) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  // 16 + window bits: a gzip wrapper, whose header, CRC and length zlib checks.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return unexpected(decode_error("decompressor could not start"));
  std::vector<uint8_t> out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  // zlib counts input in 32 bits, so a larger member is fed in pieces, with fed marking how much
  // has been handed over.
  z.avail_in = static_cast<uInt>(std::min<size_t>(member.size(), UINT32_MAX));
  size_t fed = z.avail_in;
  int rc = Z_OK;
  std::string error;
  while (true) {
    // Guarantees room for output on each pass: capacity starts at 65536 and at least doubles when
    // full. Without room, inflate would report Z_BUF_ERROR for a reason other than missing input.
    if (out.size() == out.capacity()) out.reserve(std::max<size_t>(out.capacity() * 2, size_t(1) << 16));
    const size_t before = out.size();
    const size_t room = std::min<size_t>(out.capacity() - before, UINT32_MAX);
    out.resize(before + room);
    z.next_out = out.data() + before;
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    // Trims the vector to the bytes inflate really wrote.
    out.resize(before + room - z.avail_out);
    // Checked before the end of stream, so a member whose last chunk crosses the limit is refused
    // too.
    if (out.size() > kEmbeddingsPayloadLimit) {
      error = "the size limit has been reached";
      break;
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      error = z.msg ? z.msg : "corrupt deflate stream";
      break;
    }
    if (z.avail_in == 0 && fed < member.size()) {
      const size_t more = std::min<size_t>(member.size() - fed, UINT32_MAX);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data() + fed));
      z.avail_in = static_cast<uInt>(more);
      fed += more;
      continue;
    }
    // No progress with all input handed over means the member is cut short. Running out of input
    // alone is not enough, since inflate may still hold output to drain.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      error = "unexpected end of file";
      break;
    }
  }
  inflateEnd(&z);
  if (!error.empty()) return unexpected(decode_error(error));
  return out;
}

template <class T>
Expected<T, std::string> need(BinrecResult<T> r) {
  if (!r) return unexpected(decode_error(r.error().message()));
  return std::move(*r);
}

Expected<std::vector<EmbeddingRecord>, std::string> decode_payload(const std::vector<uint8_t>& payload) {
  BinrecReader dec(payload);
  OB_ASSIGN_OR_RETURN(uint64_t stores, need(dec.count()));
  std::vector<EmbeddingRecord> records;
  records.reserve(reserve_cap_for<EmbeddingRecord>(stores));
  for (uint64_t s = 0; s < stores; ++s) {
    EmbeddingRecord r;
    OB_ASSIGN_OR_RETURN(r.node_type, need(dec.string()));
    OB_ASSIGN_OR_RETURN(r.text_column, need(dec.string()));
    OB_ASSIGN_OR_RETURN(r.dimension, need(dec.word()));
    OB_ASSIGN_OR_RETURN(uint64_t count, need(dec.count()));
    r.entries.reserve(reserve_cap_for<std::pair<Value, std::vector<float>>>(count));
    for (uint64_t e = 0; e < count; ++e) {
      OB_ASSIGN_OR_RETURN(Value id, need(decode_value(dec)));
      OB_ASSIGN_OR_RETURN(uint64_t n, need(dec.count()));
      // Each vector repeats its length, which must equal the store's dimension; a 3 in a store of
      // dimension 4 fails before its floats are allocated.
      if (n != r.dimension)
        return unexpected(decode_error("a vector of " + std::to_string(n) + " floats in a store of dimension " +
                                       std::to_string(r.dimension)));
      // The dimension was checked against the bytes left, so it bounds
      // the allocation.
      if (n > dec.source().remaining() / 4) return unexpected(decode_error(BinrecError::unexpected_eof().message()));
      // The check above divides the bytes left instead of multiplying n, so it cannot overflow,
      // and after it 4 * n is known to fit.
      std::vector<float> v(n);
      // This r is the read result and ends with the if; the line below uses the record again.
      if (auto r = dec.source().read_exact(v.data(), 4 * n); !r) return unexpected(decode_error(r.error().message()));
      r.entries.emplace_back(std::move(id), std::move(v));
    }
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

Expected<void, std::string> write_embeddings_file(const fs::Path& path, const std::vector<EmbeddingRecord>& records) {
  // Over the limit nothing is created: the old file stays as it is.
  if (payload_size(records) > kEmbeddingsPayloadLimit)
    return unexpected(std::string("Failed to serialize embeddings: the size limit has been reached"));
  auto file = fs::AtomicFile::create(path);
  if (!file) return unexpected(io_text(file.error()));
  uint8_t header[8];
  std::memcpy(header, kMagic, 4);
  put_u32(header + 4, kEmbeddingsFileVersion);
  if (auto st = file->write(header, sizeof header); !st) return unexpected(io_text(st.error()));
  // Declared after file, so it is destroyed first and its reference stays valid.
  GzipMemberWriter gz(*file);
  OB_TRY(gz.begin());
  OB_TRY(encode_payload(gz, records));
  OB_TRY(gz.finish());
  // Reached only once the gzip trailer is written; any earlier failure returns without committing.
  if (auto st = file->commit(); !st) return unexpected(io_text(st.error()));
  return {};
}

Expected<std::vector<EmbeddingRecord>, std::string> parse_embeddings_file(std::string_view bytes) {
  if (bytes.size() < 8) return unexpected(std::string("File is too small to be a valid .obqe file."));
  if (std::memcmp(bytes.data(), kMagic, 4) != 0)
    return unexpected(std::string("Not a valid .obqe file (bad magic bytes)."));
  uint32_t version = 0;
  // The cast to uint8_t matters where char is signed: a byte of 0x80 would otherwise sign-extend
  // and set the higher bits.
  for (int i = 0; i < 4; ++i) version |= uint32_t(static_cast<uint8_t>(bytes[4 + i])) << (8 * i);
  if (version > kEmbeddingsFileVersion)
    return unexpected("Embedding file version " + std::to_string(version) + " is newer than supported version " +
                      std::to_string(kEmbeddingsFileVersion) + ". Please upgrade ombrix.");
  // A file of exactly eight bytes passes the checks above with an empty member, and inflating that
  // fails as an unexpected end of file.
  OB_ASSIGN_OR_RETURN(std::vector<uint8_t> payload, inflate_member(bytes.substr(8)));
  return decode_payload(payload);
}

Expected<std::vector<EmbeddingRecord>, std::string> read_embeddings_file(const fs::Path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return unexpected(io_text(bytes.error()));
  return parse_embeddings_file(*bytes);
}

}  // namespace ombrix
