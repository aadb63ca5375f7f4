// The zstd blobs of saved files: one frame at level 1 out, any number of
// frames in.
#include <zstd.h>

#include <string>
#include <vector>

#include "graph/io/graph_file.h"

namespace ombrix {

Expected<std::vector<uint8_t>, std::string> zstd_compress_level1(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out(ZSTD_compressBound(bytes.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1);
  if (ZSTD_isError(n)) return unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

Expected<std::vector<uint8_t>, std::string> zstd_decompress_to_vec(std::span<const uint8_t> bytes) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (!ds) return unexpected(std::string("out of memory for the zstd decoder"));
  std::vector<uint8_t> out;
  std::vector<uint8_t> chunk(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  size_t last = 0;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ds, &o, &in);
    if (ZSTD_isError(last)) {
      std::string err = ZSTD_getErrorName(last);
      ZSTD_freeDStream(ds);
      return unexpected(std::move(err));
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(o.pos));
  }
  // Drain what the decoder still holds of the last frame.
  while (last != 0) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ds, &o, &in);
    if (ZSTD_isError(last)) {
      std::string err = ZSTD_getErrorName(last);
      ZSTD_freeDStream(ds);
      return unexpected(std::move(err));
    }
    if (o.pos == 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(o.pos));
  }
  ZSTD_freeDStream(ds);
  if (last != 0) return unexpected(std::string("incomplete frame"));
  return out;
}

}  // namespace ombrix
