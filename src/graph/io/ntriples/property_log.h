// The property log "properties.log.zst" of an N-Triples load on mapped and
// disk storage: one record per flushed entity (u64 type key, u32 node index,
// u32 body length, body: id value, title value, u64 count, then key/value
// pairs; values as a u32 tag and the payload), little-endian, one zstd
// stream at level 1. Phase 1b replays it into the column file.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "common/result.h"
#include "datatypes/values.h"
#include "graph/interned_key.h"

namespace ombrix::ntriples {

struct PropertyLogRecord {
  InternedKey type_key = 0;
  uint32_t node = 0;
  Value id;
  Value title;
  std::vector<std::pair<InternedKey, Value>> properties;
};

class PropertyLogWriter {
 public:
  static Expected<PropertyLogWriter, std::string> create(const fs::Path& path);
  PropertyLogWriter(PropertyLogWriter&& o) noexcept;
  PropertyLogWriter& operator=(PropertyLogWriter&&) = delete;
  ~PropertyLogWriter();
  // One record; the error is the description after "Property log write failed: ".
  Expected<void, std::string> write(InternedKey type_key, uint32_t node, const Value& id, const Value& title,
                                    const std::vector<std::pair<InternedKey, Value>>& props);
  // Ends the zstd stream and writes everything out.
  Expected<void, std::string> finish();
  uint64_t records() const { return records_; }

 private:
  PropertyLogWriter(fs::UniqueFd fd, ZSTD_CCtx* ctx) : fd_(std::move(fd)), ctx_(ctx) {}
  Expected<void, std::string> compress(const char* data, size_t n, ZSTD_EndDirective mode);
  fs::UniqueFd fd_;
  ZSTD_CCtx* ctx_ = nullptr;
  std::string out_;  // compressed bytes waiting for the file (1 MiB buffer)
  std::string body_;
  uint64_t records_ = 0;
};

// Reads the records back; end of file is accepted only between records.
class PropertyLogReader {
 public:
  static Expected<PropertyLogReader, std::string> open(const fs::Path& path);
  PropertyLogReader(PropertyLogReader&& o) noexcept;
  PropertyLogReader& operator=(PropertyLogReader&&) = delete;
  ~PropertyLogReader();
  // The next record, none at the end, or an error text.
  Expected<std::optional<PropertyLogRecord>, std::string> next();

 private:
  PropertyLogReader(fs::UniqueFd fd, ZSTD_DCtx* ctx) : fd_(std::move(fd)), ctx_(ctx) {}
  // Reads exactly n bytes; the count read before the end.
  Expected<size_t, std::string> read(char* dst, size_t n);
  fs::UniqueFd fd_;
  ZSTD_DCtx* ctx_ = nullptr;
  std::vector<char> in_;
  size_t in_pos_ = 0, in_len_ = 0;
  std::string out_;
  size_t out_pos_ = 0;
  std::string body_;
  bool file_eof_ = false, frame_open_ = false;
};

}  // namespace ombrix::ntriples
