// bzip2 input and the line batch reader of the N-Triples loader.
//
// A .bz2 dump is usually many bzip2 streams one after another. The scan
// finds the stream headers; with two or more, worker threads decode whole
// streams at once and hand the results on strictly in file order, within a
// memory budget of about 256 MiB of decoded text. A single stream is decoded
// sequentially (no library decodes one stream block-parallel).
//
// read_input_batches runs on the loader's reader thread: it cuts any decoded
// input into batches of Wikidata item lines (and the count of the other
// lines that are not valid), or (raw batches) of whole lines as read, which
// the parse workers cut. A read error is delivered as the
// channel's last message, so a damaged input is never taken for a complete
// one.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "graph/io/ntriples/channel.h"
#include "graph/io/ntriples/input.h"
#include "graph/io/ntriples/parser.h"

namespace ombrix::ntriples {

inline constexpr size_t kBatchTextBytes = size_t{16} << 20;
inline constexpr size_t kBatchLines = 200000;
inline constexpr size_t kBatchChannelCapacity = 32;
// The longest item line read; a longer one ends the input with an error
// (a batch holds at least one whole line).
inline constexpr size_t kMaxLineBytes = kBatchTextBytes;
// The longest line that is no item line and still checked (to be counted
// when it is not valid); a longer one streams by unchecked, never held.
inline constexpr size_t kMaxCheckedOtherLineBytes = size_t{1} << 20;

struct LineBatch {
  std::string text;
  std::vector<uint32_t> line_starts;
  // Lines that are not item lines and not valid N-Triples, cut by the
  // reader: for each, the number of the batch's item lines before it.
  std::vector<uint32_t> other_refused;
  // Whole input lines as read, item lines or not, not yet cut (line_starts
  // empty): the batch's reader leaves cutting and sorting the lines to
  // whoever parses it (for_each_line).
  bool raw = false;
  size_t size() const { return line_starts.size(); }
  std::string_view line(size_t i) const {
    size_t b = line_starts[i];
    size_t e = i + 1 < line_starts.size() ? line_starts[i + 1] : text.size();
    return std::string_view(text).substr(b, e - b);
  }
};

// A batch, or the read error that ended the input (always the last message).
struct ReadFailure {
  std::string error;
};
using BatchMessage = std::variant<LineBatch, ReadFailure>;

// Where the bzip2 streams of a file begin; "{path}: no bz2 stream header
// found" when none; an I/O error's text otherwise.
Expected<std::vector<uint64_t>, std::string> scan_bz2_stream_starts(const std::string& path);

// The processors this process may run on (its affinity mask); 0 when unknown.
size_t processors_available();

// The multi-stream sizing: workers and decoded-segment channel capacity.
struct Bz2Plan {
  size_t workers = 0;
  size_t capacity = 0;
};
Bz2Plan plan_bz2_workers(uint64_t file_size, size_t segments, size_t processors);

// The reader of a .bz2 input; failures as "Cannot open {}: {}".
Expected<std::unique_ptr<ByteReader>, std::string> open_bz2_input(const std::string& path);

// Spent batches handed back for their buffers: a batch taken from the pool
// keeps its capacity, so the reader does not fault in fresh pages for each
// batch. It holds a few batches at most.
class BatchPool {
 public:
  explicit BatchPool(size_t keep) : keep_(keep) {}
  std::optional<LineBatch> take();
  void give(LineBatch&& batch);

 private:
  std::mutex mu_;
  std::vector<LineBatch> free_;
  size_t keep_;
};

struct LineBatchLimits {
  size_t batch_lines = kBatchLines;     // lines of a batch at most (at least 1)
  std::optional<uint64_t> max_lines;    // item lines read at most: the input ends there
  BatchPool* pool = nullptr;            // where new batches come from, when given
  // Above 0 (and without max_lines): raw batches of whole lines, each from
  // one read of this many bytes and the line that the read before ended in.
  size_t chunk_bytes = 0;
};

// Calls item(line) for each item line of a raw batch and other(line) for
// each line that is neither an item line nor blank or a comment, in order
// (the last line may lack its newline). A batch cut by the reader holds
// item lines only; its other lines were judged there (other_refused).
template <class Item, class Other>
void for_each_line(const LineBatch& batch, Item&& item, Other&& other) {
  if (!batch.raw) {
    for (size_t i = 0; i < batch.size(); ++i) item(batch.line(i));
    return;
  }
  std::string_view text = batch.text;
  size_t pos = 0;
  while (pos < text.size()) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
    std::string_view line = text.substr(pos, end - pos);
    switch (line_kind(line)) {
      case LineKind::Item: item(line); break;
      case LineKind::Other: other(line); break;
      case LineKind::Skip: break;
    }
    pos = end;
  }
}

// Reads `reader` to its end and sends the item lines in batches (or raw
// batches); a read error is sent as a ReadFailure. Returns when the input
// ends, `max_lines` were sent or the receiver is gone; drops the reader
// before returning.
void read_input_batches(std::unique_ptr<ByteReader> reader, Sender<BatchMessage> sender,
                        const LineBatchLimits& limits);
// Item-line batches with the default limits.
void read_line_batches(std::unique_ptr<ByteReader> reader, Sender<BatchMessage> sender);

}  // namespace ombrix::ntriples
