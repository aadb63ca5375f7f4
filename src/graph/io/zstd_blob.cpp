// zstd helpers of the saved graph file. Decompression streams, so a blob
// made of several frames back to back (or one without a content size in
// its header) comes out whole.
#include <zstd.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "graph/io/graph_file.h"

namespace ombrix {

namespace {

struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

struct Frame {
  size_t in_at, in_size, out_at, out_size;
};

// Large inputs are cut into frames of this many bytes, compressed at once on
// the worker pool; a reader can then also decompress them at once.
constexpr size_t kFrameBytes = size_t(4) << 20;

// The frames of a stream when every one is a regular frame that states its
// content size and their sum stays within a bound set by the input size
// (so that a forged header cannot demand a huge buffer); none otherwise.
std::optional<std::vector<Frame>> sized_frames(std::span<const uint8_t> bytes) {
  std::vector<Frame> frames;
  const unsigned long long cap = (unsigned long long)bytes.size() * 1024 + (64u << 20);
  size_t at = 0, out = 0;
  while (at < bytes.size()) {
    const uint8_t* p = bytes.data() + at;
    const size_t left = bytes.size() - at;
    // A skippable frame (magic 0x184D2A5?) holds no content: leave it to the stream.
    if (left >= 4 && (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24) >> 4 == 0x184D2A5u)
      return std::nullopt;
    const size_t n = ZSTD_findFrameCompressedSize(p, left);
    if (ZSTD_isError(n)) return std::nullopt;
    const unsigned long long stated = ZSTD_getFrameContentSize(p, left);
    if (stated == ZSTD_CONTENTSIZE_UNKNOWN || stated == ZSTD_CONTENTSIZE_ERROR || stated > cap - out)
      return std::nullopt;
    frames.push_back(Frame{at, n, out, size_t(stated)});
    at += n;
    out += size_t(stated);
  }
  return frames;
}

// Every frame into its own slice of one buffer, several at once; none when
// a frame fails (the streaming path then reports it).
std::optional<std::vector<uint8_t>> decompress_frames(std::span<const uint8_t> bytes,
                                                      const std::vector<Frame>& frames) {
  std::vector<uint8_t> out(frames.empty() ? 0 : frames.back().out_at + frames.back().out_size);
  std::atomic<bool> failed{false};
  tbb::parallel_for(size_t(0), frames.size(), [&](size_t i) {
    const Frame& f = frames[i];
    std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
    const size_t n = ctx ? ZSTD_decompressDCtx(ctx.get(), out.data() + f.out_at, f.out_size,
                                               bytes.data() + f.in_at, f.in_size)
                         : 0;
    if (!ctx || ZSTD_isError(n) || n != f.out_size) failed = true;
  });
  if (failed) return std::nullopt;
  return out;
}

Expected<std::vector<uint8_t>, std::string> decompress_streaming(std::span<const uint8_t> bytes);

}  // namespace

Expected<std::vector<uint8_t>, std::string> zstd_decompress_to_vec(std::span<const uint8_t> bytes) {
  if (auto frames = sized_frames(bytes))
    if (auto out = decompress_frames(bytes, *frames)) return std::move(*out);
  return decompress_streaming(bytes);
}

namespace {

Expected<std::vector<uint8_t>, std::string> decompress_streaming(std::span<const uint8_t> bytes) {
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

}  // namespace

Expected<std::vector<uint8_t>, std::string> zstd_compress_level1(std::span<const uint8_t> bytes) {
  const std::span<const uint8_t> one[] = {bytes};
  return zstd_compress_level1(std::span<const std::span<const uint8_t>>(one));
}

Expected<std::vector<uint8_t>, std::string> zstd_compress_level1(std::span<const std::span<const uint8_t>> pieces) {
  std::vector<std::span<const uint8_t>> runs;
  for (const auto& piece : pieces)
    for (size_t at = 0; at < piece.size(); at += kFrameBytes)
      runs.push_back(piece.subspan(at, std::min(kFrameBytes, piece.size() - at)));
  // An empty input is still one (empty) frame.
  if (runs.empty()) runs.emplace_back();
  std::vector<std::vector<uint8_t>> parts(runs.size());
  std::vector<size_t> errors(runs.size(), 0);
  tbb::parallel_for(size_t(0), runs.size(), [&](size_t i) {
    const auto in = runs[i];
    parts[i].resize(ZSTD_compressBound(in.size()));
    const size_t n = ZSTD_compress(parts[i].data(), parts[i].size(), in.data(), in.size(), 1);
    if (ZSTD_isError(n)) {
      errors[i] = n;
      return;
    }
    parts[i].resize(n);
  });
  for (size_t e : errors)
    if (e != 0) return unexpected(std::string(ZSTD_getErrorName(e)));
  if (parts.size() == 1) return std::move(parts[0]);
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Expected<std::vector<uint8_t>, std::string> zstd_compress_level3(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out(ZSTD_compressBound(bytes.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
  if (ZSTD_isError(n)) return unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

}  // namespace ombrix
