// zstd helpers of the saved graph file. Decompression streams, so a blob
// made of several frames back to back (or one without a content size in
// its header) comes out whole.
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "graph/io/graph_file.h"

namespace ombrix {

namespace {

struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

}  // namespace

Expected<std::vector<uint8_t>, std::string> zstd_decompress_to_vec(std::span<const uint8_t> bytes) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return unexpected(std::string("zstd: cannot allocate a decompression context"));
  std::vector<uint8_t> out;
  // A frame that states its size gives the first guess; the buffer grows
  // as needed either way, so a lying header costs nothing but a regrowth.
  // The guess is capped so that a forged header cannot demand a huge buffer.
  const unsigned long long stated = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  size_t guess = ZSTD_DStreamOutSize();
  if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR)
    guess = std::max<size_t>(guess, static_cast<size_t>(std::min<unsigned long long>(stated, 64u << 20)));
  out.resize(guess);
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  size_t produced = 0;
  size_t last = 0;  // 0 once a frame is complete
  while (in.pos < in.size) {
    if (produced == out.size()) out.resize(out.size() * 2);
    ZSTD_outBuffer ob{out.data() + produced, out.size() - produced, 0};
    last = ZSTD_decompressStream(ctx.get(), &ob, &in);
    if (ZSTD_isError(last)) return unexpected(std::string(ZSTD_getErrorName(last)));
    produced += ob.pos;
  }
  // Input consumed: flush what the decoder still holds for the last frame.
  while (last != 0) {
    if (produced == out.size()) out.resize(out.size() * 2);
    ZSTD_outBuffer ob{out.data() + produced, out.size() - produced, 0};
    last = ZSTD_decompressStream(ctx.get(), &ob, &in);
    if (ZSTD_isError(last)) return unexpected(std::string(ZSTD_getErrorName(last)));
    produced += ob.pos;
    if (ob.pos == 0 && last != 0) return unexpected(std::string("incomplete frame"));
  }
  out.resize(produced);
  return out;
}

Expected<std::vector<uint8_t>, std::string> zstd_compress_level1(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out(ZSTD_compressBound(bytes.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1);
  if (ZSTD_isError(n)) return unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

}  // namespace ombrix
