#include "graph/io/ntriples/parallel_bz2.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "graph/io/ntriples/parser.h"

namespace ombrix::ntriples {

namespace {

constexpr size_t kScanWindow = 65536 + 10;
constexpr size_t kScanOverlap = 10;
constexpr uint64_t kScanGiveUp = uint64_t{1} << 30;
constexpr size_t kSingleStreamBuffer = size_t{8} << 20;
constexpr uint64_t kAssumedRatio = 12;
constexpr uint64_t kDecodedBudget = uint64_t{256} << 20;
constexpr size_t kSegmentFileBuffer = 8192;
constexpr size_t kLineReaderBuffer = size_t{8} << 20;

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

bool is_stream_header(const unsigned char* p) {
  static const unsigned char block[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
  static const unsigned char eos[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
  return p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9' &&
         (std::memcmp(p + 4, block, 6) == 0 || std::memcmp(p + 4, eos, 6) == 0);
}

Expected<size_t, std::string> pread_some(int fd, char* buf, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno_text(errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Decodes bzip2 from `next(buf, n)` until the stream's end. `more_streams`
// continues with a following stream (the single-stream path of a file whose
// later streams the scan did not reach).
class Bz2Decoder {
 public:
  Bz2Decoder() { init(); }
  ~Bz2Decoder() {
    if (live_) BZ2_bzDecompressEnd(&s_);
  }
  bool init() {
    std::memset(&s_, 0, sizeof s_);
    live_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
    return live_;
  }
  bz_stream s_;
  bool live_ = false;
};

// One stream's worth of the file, decoded whole (a segment of the
// multi-stream path).
Expected<std::string, std::string> decode_segment(const std::string& path, uint64_t start, uint64_t end) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return unexpected(errno_text(errno));
  Bz2Decoder d;
  if (!d.live_) return unexpected(std::string("bzip2 decoder initialisation failed"));
  std::string out;
  out.reserve(8192);
  std::vector<char> in(kSegmentFileBuffer);
  uint64_t pos = start;
  size_t avail = 0;
  const char* next = in.data();
  char chunk[65536];
  for (;;) {
    if (avail == 0 && pos < end) {
      auto r = pread_some(f.fd, in.data(), std::min<uint64_t>(in.size(), end - pos), pos);
      if (!r) return unexpected(r.error());
      avail = *r;
      pos += avail;
      next = in.data();
      if (avail == 0) pos = end;
    }
    d.s_.next_in = const_cast<char*>(next);
    d.s_.avail_in = static_cast<unsigned>(avail);
    d.s_.next_out = chunk;
    d.s_.avail_out = sizeof chunk;
    int rc = BZ2_bzDecompress(&d.s_);
    size_t used = avail - d.s_.avail_in;
    next += used;
    avail -= used;
    out.append(chunk, sizeof chunk - d.s_.avail_out);
    if (rc == BZ_STREAM_END) return out;
    if (rc != BZ_OK) return unexpected("bzip2 data error (code " + std::to_string(rc) + ")");
    if (avail == 0 && pos >= end && d.s_.avail_out != 0)
      return unexpected(std::string("unexpected end of file in bzip2 stream"));
  }
}

// The single-stream path: sequential decoding through an 8 MiB buffer,
// continuing with any stream that follows.
class SequentialBz2Reader final : public ByteReader {
 public:
  explicit SequentialBz2Reader(int fd) : in_(kSingleStreamBuffer) { f_.fd = fd; }
  ReadResult read(char* buf, size_t n) override {
    if (done_ || n == 0) return size_t{0};
    for (;;) {
      if (avail_ == 0 && !eof_) {
        auto r = read_fd();
        if (!r) return fail(r.error());
      }
      if (avail_ == 0 && eof_) {
        if (in_stream_) return fail("unexpected end of file in bzip2 stream");
        done_ = true;
        return size_t{0};
      }
      if (!in_stream_) {
        d_ = std::make_unique<Bz2Decoder>();
        if (!d_->live_) return fail("bzip2 decoder initialisation failed");
        in_stream_ = true;
      }
      d_->s_.next_in = const_cast<char*>(next_);
      d_->s_.avail_in = static_cast<unsigned>(avail_);
      d_->s_.next_out = buf;
      d_->s_.avail_out = static_cast<unsigned>(std::min<size_t>(n, 1u << 30));
      size_t before_out = d_->s_.avail_out;
      int rc = BZ2_bzDecompress(&d_->s_);
      size_t used = avail_ - d_->s_.avail_in;
      next_ += used;
      avail_ -= used;
      size_t produced = before_out - d_->s_.avail_out;
      if (rc == BZ_STREAM_END) {
        in_stream_ = false;
        d_.reset();
      } else if (rc != BZ_OK) {
        return fail("bzip2 data error (code " + std::to_string(rc) + ")");
      }
      if (produced > 0) return produced;
    }
  }

 private:
  Expected<void, std::string> read_fd() {
    for (;;) {
      ssize_t r = ::read(f_.fd, in_.data(), in_.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        return unexpected(errno_text(errno));
      }
      avail_ = static_cast<size_t>(r);
      next_ = in_.data();
      if (r == 0) eof_ = true;
      return {};
    }
  }
  ReadResult fail(std::string text) {
    done_ = true;
    return unexpected(std::move(text));
  }
  Fd f_;
  std::vector<char> in_;
  const char* next_ = nullptr;
  size_t avail_ = 0;
  bool eof_ = false, done_ = false, in_stream_ = false;
  std::unique_ptr<Bz2Decoder> d_;
};

using DecodedSegment = std::variant<std::string, ReadFailure>;

struct SegmentDelivery {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Channel<DecodedSegment>> channel;
  size_t next_to_send = 0;
  bool stop = false;
};

struct Bz2Shared {
  std::string path;
  std::vector<std::pair<uint64_t, uint64_t>> segments;
  std::atomic<size_t> next_job{0};
  SegmentDelivery delivery;
};

void bz2_block_worker(std::shared_ptr<Bz2Shared> sh, Sender<DecodedSegment> sender) {
  for (;;) {
    size_t k = sh->next_job.fetch_add(1);
    if (k >= sh->segments.size()) return;
    auto [start, end] = sh->segments[k];
    DecodedSegment result;
    auto decoded = decode_segment(sh->path, start, end);
    if (decoded) result = std::move(*decoded);
    else result = ReadFailure{std::move(decoded.error())};
    std::unique_lock lock(sh->delivery.mu);
    sh->delivery.cv.wait(lock, [&] { return sh->delivery.stop || sh->delivery.next_to_send == k; });
    if (sh->delivery.stop) return;
    bool sent = sender.send(std::move(result));
    if (sent) ++sh->delivery.next_to_send;
    else sh->delivery.stop = true;
    sh->delivery.cv.notify_all();
    if (!sent) return;
  }
}

class ParallelBz2Reader final : public ByteReader {
 public:
  ParallelBz2Reader(std::shared_ptr<Channel<DecodedSegment>> ch, std::vector<std::thread> workers)
      : ch_(std::move(ch)), workers_(std::move(workers)) {}
  ~ParallelBz2Reader() override {
    ch_->close_receiver();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
  }
  ReadResult read(char* buf, size_t n) override {
    for (;;) {
      if (pos_ < cur_.size()) {
        size_t k = std::min(n, cur_.size() - pos_);
        std::memcpy(buf, cur_.data() + pos_, k);
        pos_ += k;
        return k;
      }
      if (done_) return size_t{0};
      auto msg = ch_->recv();
      if (!msg) {
        done_ = true;
        return size_t{0};
      }
      if (auto* f = std::get_if<ReadFailure>(&*msg)) {
        done_ = true;
        return unexpected(std::move(f->error));
      }
      cur_ = std::move(std::get<std::string>(*msg));
      pos_ = 0;
    }
  }

 private:
  std::shared_ptr<Channel<DecodedSegment>> ch_;
  std::vector<std::thread> workers_;
  std::string cur_;
  size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace

size_t processors_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return 0;
}

Expected<std::vector<uint64_t>, std::string> scan_bz2_stream_starts(const std::string& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return unexpected(errno_text(errno));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return unexpected(errno_text(errno));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  std::vector<uint64_t> starts;
  std::vector<char> win(kScanWindow);
  uint64_t offset = 0;
  while (offset < size) {
    auto r = pread_some(f.fd, win.data(), win.size(), offset);
    if (!r) return unexpected(r.error());
    size_t n = *r;
    if (n == 0) break;
    bool last = offset + n >= size;
    // A file that shrank under the scan would make no progress: stop.
    if (!last && n <= kScanOverlap) break;
    size_t limit = last ? n : n - kScanOverlap;
    const auto* p = reinterpret_cast<const unsigned char*>(win.data());
    for (size_t i = 0; i < limit && i + 10 <= n; ++i)
      if (p[i] == 'B' && is_stream_header(p + i)) starts.push_back(offset + i);
    if (last) break;
    offset += n - kScanOverlap;
    if (offset >= kScanGiveUp && starts.size() < 2) break;
  }
  if (starts.empty()) return unexpected(path + ": no bz2 stream header found");
  return starts;
}

Bz2Plan plan_bz2_workers(uint64_t file_size, size_t segments, size_t processors) {
  size_t threads = processors == 0 ? 2 : std::max<size_t>(processors > 2 ? processors - 2 : 0, 2);
  uint64_t avg = std::max<uint64_t>(file_size / std::max<size_t>(segments, 1), 1);
  uint64_t estimate = avg > std::numeric_limits<uint64_t>::max() / kAssumedRatio ? std::numeric_limits<uint64_t>::max()
                                                                                  : avg * kAssumedRatio;
  estimate = std::max<uint64_t>(estimate, 1);
  uint64_t slots = std::max<uint64_t>(kDecodedBudget / estimate, 4);
  Bz2Plan plan;
  plan.workers = std::min<uint64_t>({uint64_t(segments), uint64_t(threads), slots - 2});
  plan.capacity = std::max<uint64_t>(slots - plan.workers, 2);
  return plan;
}

Expected<std::unique_ptr<ByteReader>, std::string> open_bz2_input(const std::string& path) {
  auto starts = scan_bz2_stream_starts(path);
  if (!starts) return unexpected("Cannot open " + path + ": " + starts.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected("Cannot open " + path + ": " + errno_text(errno));
  if (starts->size() == 1) return std::unique_ptr<ByteReader>(std::make_unique<SequentialBz2Reader>(fd));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return unexpected("Cannot open " + path + ": " + errno_text(err));
  }
  ::close(fd);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  auto sh = std::make_shared<Bz2Shared>();
  sh->path = path;
  for (size_t i = 0; i < starts->size(); ++i)
    sh->segments.emplace_back((*starts)[i], i + 1 < starts->size() ? (*starts)[i + 1] : size);
  Bz2Plan plan = plan_bz2_workers(size, sh->segments.size(), processors_available());
  auto ch = std::make_shared<Channel<DecodedSegment>>(plan.capacity);
  std::vector<std::thread> workers;
  {
    Sender<DecodedSegment> sender(ch);
    for (size_t i = 0; i < plan.workers; ++i) {
      try {
        workers.emplace_back(bz2_block_worker, sh, sender);
      } catch (const std::system_error& e) {
        ch->close_receiver();
        {
          std::lock_guard lock(sh->delivery.mu);
          sh->delivery.stop = true;
        }
        sh->delivery.cv.notify_all();
        for (auto& t : workers) t.join();
        return unexpected("Cannot start the bzip2 decoder threads: " + std::string(e.what()));
      }
    }
  }
  return std::unique_ptr<ByteReader>(std::make_unique<ParallelBz2Reader>(std::move(ch), std::move(workers)));
}

std::optional<LineBatch> BatchPool::take() {
  std::lock_guard lock(mu_);
  if (free_.empty()) return std::nullopt;
  LineBatch b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void BatchPool::give(LineBatch&& batch) {
  batch.text.clear();
  batch.line_starts.clear();
  batch.other_refused.clear();
  std::lock_guard lock(mu_);
  if (free_.size() < keep_) free_.push_back(std::move(batch));
}

namespace {

// The raw form of read_input_batches: each read goes straight into a batch
// after the start of the line the read before ended in, and the batch is
// sent up to its last newline. That partial line is held by the same rules
// as in the line form: only while it is not known to be blank or a comment,
// an item line up to kMaxLineBytes (past that it fails the input at its
// first byte), any other line up to kMaxCheckedOtherLineBytes (past that
// it is passed over unchecked).
void read_raw_batches(std::unique_ptr<ByteReader> reader, Sender<BatchMessage> sender, const LineBatchLimits& limits) {
  const size_t want = limits.chunk_bytes;
  std::string carry;      // the start of a line that may be an item line
  bool dropping = false;  // inside a line that is not kept
  uint64_t consumed = 0;  // stream bytes before this read
  uint64_t line_start = 0;
  std::optional<std::string> failure;
  auto too_long = [&] {
    failure = "the line at byte " + std::to_string(line_start) + " is longer than " +
              std::to_string(kMaxLineBytes >> 20) + " MiB, the longest line the loader reads";
    carry.clear();
  };
  // Holds a partial line (the carry is empty) that begins at stream offset `at`.
  // Drops the held line when it needs no parse, or is too long to hold and
  // no item line.
  auto judge = [&] {
    const std::optional<LineKind> kind = line_kind_of_start(carry);
    if (kind == LineKind::Skip || (carry.size() > kMaxCheckedOtherLineBytes && kind != LineKind::Item)) {
      carry.clear();
      dropping = true;
    } else if (carry.size() > kMaxLineBytes) {
      too_long();
    }
  };
  auto hold = [&](std::string_view part, uint64_t at) {
    line_start = at;
    carry.assign(part);
    judge();
  };
  while (!failure) {
    LineBatch batch;
    const size_t head = carry.size();  // the held line begins the batch
    if (head > want / 2) {
      // A long held line keeps its buffer, which grows as it does.
      batch.text = std::move(carry);
    } else {
      if (limits.pool) {
        if (std::optional<LineBatch> b = limits.pool->take()) batch = std::move(*b);
      }
      batch.text.assign(carry);
    }
    batch.raw = true;
    carry.clear();
    ReadResult r = size_t{0};
    batch.text.resize_and_overwrite(head + want, [&](char* p, size_t) {
      r = reader->read(p + head, want);
      return head + (r ? *r : 0);
    });
    if (!r || *r == 0) {
      if (!r) failure = r.error();
      // The line the input ended in counts as a line, as in the line form.
      if (head > 0 && !sender.send(std::move(batch))) return;
      break;
    }
    const size_t n = *r;
    const uint64_t base = consumed - head;  // stream offset of batch.text[0]
    consumed += n;
    std::string_view text(batch.text);
    size_t from = 0;  // where the batch's whole lines begin
    if (dropping) {
      const void* nl = std::memchr(text.data(), '\n', n);
      if (!nl) continue;
      dropping = false;
      from = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    } else if (head > 0) {
      // The held line ends at this read's first newline: it too must fit.
      const void* nl = std::memchr(text.data() + head, '\n', n);
      size_t line_end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
      const bool item = line_kind_of_start(text.substr(0, head)) == LineKind::Item;
      if (line_end > (item ? kMaxLineBytes : kMaxCheckedOtherLineBytes)) {
        if (item) {
          too_long();
          break;
        }
        // Another kind of line too long to hold: passed over, to its end.
        if (!nl) {
          dropping = true;
          continue;
        }
        from = line_end;
      }
    }
    const void* last = memrchr(text.data() + from, '\n', text.size() - from);
    if (!last) {
      // No line ends here: all of it after `from` is (the start of) one line.
      if (head > 0 && from == 0) {
        carry = std::move(batch.text);
        judge();
      } else {
        hold(text.substr(from), base + from);
      }
      continue;
    }
    const size_t end = static_cast<size_t>(static_cast<const char*>(last) - text.data()) + 1;
    if (end < text.size()) hold(text.substr(end), base + end);
    batch.text.resize(end);
    if (from > 0) batch.text.erase(0, from);
    if (!sender.send(std::move(batch))) return;
  }
  reader.reset();
  if (failure) sender.send(ReadFailure{std::move(*failure)});
}

}  // namespace

void read_input_batches(std::unique_ptr<ByteReader> reader, Sender<BatchMessage> sender,
                        const LineBatchLimits& limits) {
  if (limits.max_lines && *limits.max_lines == 0) return;
  if (limits.chunk_bytes > 0 && !limits.max_lines) return read_raw_batches(std::move(reader), std::move(sender), limits);
  const size_t batch_lines = std::clamp<size_t>(limits.batch_lines, 1, kBatchLines);
  // Not zero-filled: every byte is written by a read before it is looked at.
  const auto buf = std::make_unique_for_overwrite<char[]>(kLineReaderBuffer);
  auto fresh = [&] {
    if (limits.pool) {
      if (std::optional<LineBatch> b = limits.pool->take()) return std::move(*b);
    }
    LineBatch b;
    b.text.reserve(kBatchTextBytes);
    b.line_starts.reserve(batch_lines);
    return b;
  };
  LineBatch batch = fresh();
  std::string carry;  // a line that spans two reads
  uint64_t lines = 0;
  bool at_limit = false;
  auto keep = [&](std::string_view line) -> bool {
    switch (line_kind(line)) {
      case LineKind::Skip: return true;
      case LineKind::Other:
        // Not loaded, but counted when it is not valid N-Triples.
        if (parse_ntriples_line(line)) return true;
        batch.other_refused.push_back(static_cast<uint32_t>(batch.line_starts.size()));
        if (batch.other_refused.size() < batch_lines) return true;
        {
          LineBatch full = std::move(batch);
          batch = fresh();
          return sender.send(std::move(full));
        }
      case LineKind::Item: break;
    }
    batch.line_starts.push_back(static_cast<uint32_t>(batch.text.size()));
    batch.text.append(line);
    at_limit = limits.max_lines && ++lines >= *limits.max_lines;
    if (at_limit) return false;
    if (batch.line_starts.size() >= batch_lines || batch.text.size() >= kBatchTextBytes) {
      LineBatch full = std::move(batch);
      batch = fresh();
      return sender.send(std::move(full));
    }
    return true;
  };
  // The last line wanted ends the input: what follows is never read.
  auto send_last = [&] {
    if (at_limit) sender.send(std::move(batch));
  };
  std::optional<std::string> failure;
  // A line that spans reads is gathered in `carry` only while it is not
  // known to be blank or a comment, an item line up to kMaxLineBytes (past
  // that it fails the input) and any other line up to
  // kMaxCheckedOtherLineBytes (past that it is passed over unchecked as it
  // streams by), so no input line, however long, is held whole.
  bool dropping = false;  // inside a line that is not kept
  uint64_t consumed = 0;  // stream bytes before this read
  uint64_t line_start = 0;
  auto too_long = [&] {
    failure = "the line at byte " + std::to_string(line_start) + " is longer than " +
              std::to_string(kMaxLineBytes >> 20) + " MiB, the longest line the loader reads";
    carry.clear();
  };
  while (!failure) {
    auto r = reader->read(buf.get(), kLineReaderBuffer);
    if (!r) {
      failure = r.error();
      break;
    }
    if (*r == 0) break;
    std::string_view chunk(buf.get(), *r);
    size_t pos = 0;
    while (pos < chunk.size()) {
      const void* nl = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
      if (!nl) {
        if (!dropping) {
          if (carry.empty()) line_start = consumed + pos;
          carry.append(chunk.substr(pos));
          const std::optional<LineKind> kind = line_kind_of_start(carry);
          if (kind == LineKind::Skip || (carry.size() > kMaxCheckedOtherLineBytes && kind != LineKind::Item)) {
            carry.clear();
            dropping = true;
          } else if (carry.size() > kMaxLineBytes) {
            too_long();
          }
        }
        break;
      }
      size_t end = static_cast<size_t>(static_cast<const char*>(nl) - chunk.data()) + 1;
      bool ok = true;
      if (dropping) {
        dropping = false;
      } else if (!carry.empty()) {
        carry.append(chunk.substr(pos, end - pos));
        const bool item = line_kind_of_start(carry) == LineKind::Item;
        if (carry.size() > (item ? kMaxLineBytes : kMaxCheckedOtherLineBytes)) {
          if (item) {
            too_long();
            break;
          }
          carry.clear();  // another kind of line too long to hold: passed over
          pos = end;
          continue;
        }
        ok = keep(carry);
        carry.clear();
      } else {
        ok = keep(chunk.substr(pos, end - pos));
      }
      if (!ok) return send_last();
      pos = end;
    }
    consumed += *r;
  }
  if (!carry.empty() && !keep(carry)) return send_last();
  if ((!batch.line_starts.empty() || !batch.other_refused.empty()) && !sender.send(std::move(batch))) return;
  reader.reset();
  if (failure) sender.send(ReadFailure{std::move(*failure)});
}

void read_line_batches(std::unique_ptr<ByteReader> reader, Sender<BatchMessage> sender) {
  read_input_batches(std::move(reader), std::move(sender), LineBatchLimits{});
}

}  // namespace ombrix::ntriples
