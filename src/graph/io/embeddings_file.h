// The embeddings file (.obqe): a graph's embedding stores keyed by node id,
// so that vectors survive a rebuild of the graph from its sources.
//
//   0  4  magic "OBQE"
//   4  4  version, u32 little-endian (1)
//   8  ..  one gzip member (header 1F 8B 08 00 00000000 00 FF, raw deflate
//          at level 3, CRC-32 and length trailer) holding the payload:
//   u64 S, then S records: node type (string), text column (string: the
//   store key less "_emb"), u64 dimension, u64 E, then E entries: node id
//   (binary Value), u64 n, n f32. Strings are u64 length + UTF-8 bytes; all
//   integers little-endian.
//
// The payload is limited to 2^31 bytes, on writing and on reading. The
// writer checks the limit before it creates anything and writes through a
// temporary file renamed over the target, so a failed export leaves the
// old file as it was. The reader decodes the whole payload before the
// caller changes anything; counts read from the file reserve at most about
// 1 MiB each.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "common/result.h"
#include "datatypes/values.h"

namespace ombrix {

inline constexpr uint32_t kEmbeddingsFileVersion = 1;
inline constexpr uint64_t kEmbeddingsPayloadLimit = uint64_t(1) << 31;

struct EmbeddingRecord {
  std::string node_type;
  std::string text_column;
  uint64_t dimension = 0;
  std::vector<std::pair<Value, std::vector<float>>> entries;
};

// Failures carry the whole IOError text: "{description} (os error {n})" for
// the system's errors, "Failed to serialize embeddings: {}" for an encoding
// failure ("the size limit has been reached" over the limit).
Expected<void, std::string> write_embeddings_file(const fs::Path& path,
                                                  const std::vector<EmbeddingRecord>& records);

// The three format texts ("File is too small to be a valid .obqe file.",
// "Not a valid .obqe file (bad magic bytes).", "Embedding file version {}
// is newer than supported version 1. Please upgrade ombrix."), or
// "Failed to deserialize embedding data: {}" for a damaged member or payload
// (also an entry whose vector length is not its record's dimension).
Expected<std::vector<EmbeddingRecord>, std::string> read_embeddings_file(const fs::Path& path);
// The same over bytes already read.
Expected<std::vector<EmbeddingRecord>, std::string> parse_embeddings_file(std::string_view bytes);

}  // namespace ombrix
