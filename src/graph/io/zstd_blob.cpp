// zstd helpers of the saved graph file. A blob made of several frames back
// to back (or of frames without a content size in their header) comes out
// whole; no frame is given more room than its header states or, without
// one, than its compressed bytes can hold.
#include <zstd.h>
#include <zstd_errors.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "graph/io/graph_file.h"

namespace ombrix {

namespace {

struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

struct Frame {
  size_t in_at, in_size, out_at;
  // The content size the frame header states; none when it states none.
  std::optional<size_t> stated;
  // The most the frame may produce: its stated size, else the most its
  // compressed bytes can hold.
  size_t limit;
};

// Large inputs are cut into frames of this many bytes, compressed at once on
// the worker pool; a reader can then also decompress them at once.
constexpr size_t kFrameBytes = size_t(4) << 20;

// The most output one compressed byte can stand for: a block holds at most
// 128 KiB and takes at least 4 bytes (a 3-byte header and one repeated
// byte), so no valid frame expands by more than this. A header stating
// more is forged, and a frame without a stated size is held to it.
constexpr unsigned long long kMaxExpansion = (unsigned long long)ZSTD_BLOCKSIZE_MAX / 4;

// Decompression proceeds in steps of at most this many bytes of output.
constexpr size_t kStepBytes = size_t(1) << 20;

std::string at_byte(size_t at) { return "zstd frame at byte " + std::to_string(at); }

bool skippable(const uint8_t* p, size_t left) {
  // Magic 0x184D2A5? marks a frame that holds no content.
  return left >= 4 && (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24) >> 4 ==
                          0x184D2A5u;
}

// The content frames of a stream with where each one's output goes. Every
// stated size is checked against what the frame's bytes can hold before
// anything is allocated for it.
Expected<std::vector<Frame>, std::string> list_frames(std::span<const uint8_t> bytes) {
  std::vector<Frame> frames;
  size_t at = 0, out = 0;
  while (at < bytes.size()) {
    const uint8_t* p = bytes.data() + at;
    const size_t left = bytes.size() - at;
    const size_t n = ZSTD_findFrameCompressedSize(p, left);
    if (ZSTD_isError(n) && ZSTD_getErrorCode(n) == ZSTD_error_srcSize_wrong)
      return unexpected(at_byte(at) + ": incomplete frame");
    if (ZSTD_isError(n)) return unexpected(at_byte(at) + ": " + ZSTD_getErrorName(n));
    if (skippable(p, left)) {
      at += n;
      continue;
    }
    const unsigned long long most = (unsigned long long)n * kMaxExpansion;
    const unsigned long long stated = ZSTD_getFrameContentSize(p, left);
    if (stated == ZSTD_CONTENTSIZE_ERROR) return unexpected(at_byte(at) + ": unreadable frame header");
    Frame f{at, n, out, std::nullopt, 0};
    if (stated == ZSTD_CONTENTSIZE_UNKNOWN) {
      f.limit = static_cast<size_t>(std::min<unsigned long long>(most, SIZE_MAX / 2));
    } else {
      if (stated > most)
        return unexpected(at_byte(at) + " declares " + std::to_string(stated) + " bytes, more than its " +
                          std::to_string(n) + " compressed bytes can hold");
      f.stated = f.limit = static_cast<size_t>(stated);
      if (out > SIZE_MAX / 2 - f.limit) return unexpected(at_byte(at) + ": the stream declares too many bytes");
      out += f.limit;
    }
    frames.push_back(f);
    at += n;
  }
  return frames;
}

// One frame through the decoder in bounded steps, appended to `out`: never
// more than its limit, and with a stated size exactly that many bytes.
Expected<void, std::string> decompress_frame(ZSTD_DCtx* ctx, std::span<const uint8_t> bytes, const Frame& f,
                                             std::vector<uint8_t>& out) {
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
  ZSTD_inBuffer in{bytes.data() + f.in_at, f.in_size, 0};
  const size_t base = out.size();
  size_t produced = 0;
  for (;;) {
    // One byte past the limit is room enough to notice a frame that goes on.
    const size_t room = std::min(kStepBytes, f.limit - produced + 1);
    out.resize(base + produced + room);
    ZSTD_outBuffer ob{out.data() + base + produced, room, 0};
    const size_t left = ZSTD_decompressStream(ctx, &ob, &in);
    if (ZSTD_isError(left)) {
      out.resize(base + produced);
      return unexpected(at_byte(f.in_at) + ": " + ZSTD_getErrorName(left));
    }
    produced += ob.pos;
    out.resize(base + produced);
    if (produced > f.limit)
      return unexpected(at_byte(f.in_at) + " holds more than the " + std::to_string(f.limit) + " bytes " +
                        (f.stated ? "its header declares" : "its compressed bytes can hold"));
    if (left == 0) break;
    if (ob.pos == 0 && in.pos == in.size) return unexpected(at_byte(f.in_at) + ": incomplete frame");
  }
  if (f.stated && produced != *f.stated)
    return unexpected(at_byte(f.in_at) + " holds " + std::to_string(produced) + " bytes, not the " +
                      std::to_string(*f.stated) + " its header declares");
  return {};
}

bool ordinary_total(size_t total, size_t compressed) {
  return total <= compressed * size_t(1024) + (size_t(64) << 20);
}

}  // namespace

std::optional<std::vector<ZstdFrame>> zstd_stated_frames(std::span<const uint8_t> bytes) {
  auto frames = list_frames(bytes);
  if (!frames) return std::nullopt;
  std::vector<ZstdFrame> out;
  out.reserve(frames->size());
  for (const Frame& f : *frames) {
    if (!f.stated) return std::nullopt;
    out.push_back(ZstdFrame{bytes.subspan(f.in_at, f.in_size), *f.stated});
  }
  const size_t total = frames->empty() ? 0 : frames->back().out_at + frames->back().limit;
  if (!ordinary_total(total, bytes.size())) return std::nullopt;
  return out;
}

bool zstd_decompress_frame(const ZstdFrame& frame, std::span<uint8_t> out) {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx;
  if (!ctx) ctx.reset(ZSTD_createDCtx());
  if (!ctx) return false;
  const size_t n = ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), frame.bytes.data(), frame.bytes.size());
  return !ZSTD_isError(n) && n == out.size();
}

Expected<std::vector<uint8_t>, std::string> zstd_decompress_to_vec(std::span<const uint8_t> bytes) {
  auto frames = list_frames(bytes);
  if (!frames) return unexpected(std::move(frames).error());
  const bool all_stated = std::all_of(frames->begin(), frames->end(), [](const Frame& f) { return f.stated; });
  const size_t total = frames->empty() ? 0 : frames->back().out_at + frames->back().limit;
  // A sum within what ordinary data compresses to is taken at its word; a
  // larger one (possible, but far beyond the writer's level-1 frames) is
  // only believed as the output actually comes.
  const bool ordinary = ordinary_total(total, bytes.size());
  if (all_stated && ordinary) {
    // Every size known and checked: one buffer of their sum, each frame
    // decoded into its own slice (the decoder refuses to write past it),
    // several at once.
    std::vector<uint8_t> out(total);
    std::vector<std::string> errors(frames->size());
    tbb::parallel_for(size_t(0), frames->size(), [&](size_t i) {
      const Frame& f = (*frames)[i];
      std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
      if (!ctx) {
        errors[i] = "zstd: cannot allocate a decompression context";
        return;
      }
      const size_t n = ZSTD_decompressDCtx(ctx.get(), out.data() + f.out_at, f.limit, bytes.data() + f.in_at,
                                           f.in_size);
      if (ZSTD_isError(n) && ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall)
        errors[i] = at_byte(f.in_at) + " holds more than the " + std::to_string(f.limit) +
                    " bytes its header declares";
      else if (ZSTD_isError(n))
        errors[i] = at_byte(f.in_at) + ": " + ZSTD_getErrorName(n);
      else if (n != f.limit)
        errors[i] = at_byte(f.in_at) + " holds " + std::to_string(n) + " bytes, not the " +
                    std::to_string(f.limit) + " its header declares";
    });
    for (std::string& e : errors)
      if (!e.empty()) return unexpected(std::move(e));
    return out;
  }
  // Frame by frame in bounded steps, the buffer growing only as output
  // actually comes.
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return unexpected(std::string("zstd: cannot allocate a decompression context"));
  std::vector<uint8_t> out;
  for (const Frame& f : *frames)
    if (auto r = decompress_frame(ctx.get(), bytes, f, out); !r) return unexpected(std::move(r).error());
  out.shrink_to_fit();
  return out;
}

Expected<std::vector<uint8_t>, size_t> zstd_compress_frame(std::span<const uint8_t> bytes) {
  // A context per thread: level 1 at these sizes spends a good part of a
  // fresh context's cost on setting it up.
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx;
  if (!ctx) ctx.reset(ZSTD_createCCtx());
  if (!ctx) return unexpected(static_cast<size_t>(-static_cast<ptrdiff_t>(ZSTD_error_memory_allocation)));
  std::vector<uint8_t> out(ZSTD_compressBound(bytes.size()));
  const size_t n = ZSTD_compressCCtx(ctx.get(), out.data(), out.size(), bytes.data(), bytes.size(), 1);
  if (ZSTD_isError(n)) return unexpected(n);
  out.resize(n);
  out.shrink_to_fit();
  return out;
}

std::string zstd_error_name(size_t code) { return ZSTD_getErrorName(code); }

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
