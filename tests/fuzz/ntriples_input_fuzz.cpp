// libFuzzer target over the decoded byte streams of N-Triples inputs
// (bzip2 with several streams, gzip, zstd and plain text, told by the
// content, the file's ending a hint) and the line batcher that cuts a
// stream into item lines.
// Invariants:
// - no crash, hang or sanitizer report; a damaged or truncated stream is
//   an error with a message, never a quiet end of input;
// - a reader reads nothing more after its end or its error;
// - the batches of a stream that decodes hold exactly its item lines, in
//   order; a stream that fails ends its batches with the failure.
//
// Input: a selector byte (0 .bz2, 1 .gz, 2 .zst, 3 plain), then the file.
// Streams that decode to more than 1 MiB are read up to that cap only (a
// small file can expand a thousand times). -max_len=16384.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_files.h"
#include "graph/io/ntriples/channel.h"
#include "graph/io/ntriples/input.h"
#include "graph/io/ntriples/parallel_bz2.h"
#include "graph/io/ntriples/parser.h"

namespace {

using namespace ombrix;
using namespace ombrix::ntriples;

constexpr size_t kCap = size_t(1) << 20;

struct Decoded {
  std::string text;
  bool failed = false;
  bool capped = false;
};

Decoded decode(const std::string& path) {
  Decoded d;
  auto reader = open_ntriples_input(path);
  if (!reader) {
    OMBRIX_FUZZ_CHECK(!reader.error().empty(), "an empty open message");
    d.failed = true;
    return d;
  }
  char buf[4096];
  for (;;) {
    auto n = (*reader)->read(buf, sizeof buf);
    if (!n) {
      OMBRIX_FUZZ_CHECK(!n.error().empty(), "an empty read message");
      d.failed = true;
      auto after = (*reader)->read(buf, sizeof buf);
      OMBRIX_FUZZ_CHECK(after && *after == 0, "a reader goes on after its error");
      return d;
    }
    OMBRIX_FUZZ_CHECK(*n <= sizeof buf, "a read of %zu bytes into %zu", *n, sizeof buf);
    if (*n == 0) {
      auto after = (*reader)->read(buf, sizeof buf);
      OMBRIX_FUZZ_CHECK(after && *after == 0, "a reader goes on after its end");
      return d;
    }
    d.text.append(buf, *n);
    if (d.text.size() > kCap) {
      d.capped = true;
      return d;
    }
  }
}

std::vector<std::string> item_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    if (line_kind(line) == LineKind::Item) out.emplace_back(line);
    pos = end;
  }
  return out;
}

void batches(const std::string& path, const Decoded& d) {
  auto reader = open_ntriples_input(path);
  if (!reader) return;
  auto channel = std::make_shared<Channel<BatchMessage>>(4);
  std::thread producer(read_line_batches, std::move(*reader), Sender<BatchMessage>(channel));
  std::vector<std::string> lines;
  bool failure_last = false;
  while (auto m = channel->recv()) {
    OMBRIX_FUZZ_CHECK(!failure_last, "a message after the failure");
    if (auto* f = std::get_if<ReadFailure>(&*m)) {
      OMBRIX_FUZZ_CHECK(!f->error.empty(), "an empty failure message");
      failure_last = true;
      continue;
    }
    const auto& b = std::get<LineBatch>(*m);
    OMBRIX_FUZZ_CHECK(b.size() > 0 || !b.other_refused.empty(), "an empty batch");
    for (size_t i = 0; i < b.size(); ++i) lines.emplace_back(b.line(i));
  }
  producer.join();
  OMBRIX_FUZZ_CHECK(failure_last == d.failed, "the batcher %s a stream the reader %s",
                    failure_last ? "failed" : "finished", d.failed ? "failed" : "finished");
  if (!d.failed) OMBRIX_FUZZ_CHECK(lines == item_lines(d.text), "batches differ from the stream's item lines");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr const char* kNames[] = {"dump.nt.bz2", "dump.nt.gz", "dump.nt.zst", "dump.nt"};
  const fs::Path path = fuzz::input_file(kNames[data[0] % 4], fuzz::as_text(data + 1, size - 1));
  const Decoded d = decode(path.string());
  if (!d.capped) batches(path.string(), d);
  return 0;
}
