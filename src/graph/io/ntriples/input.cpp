#include "graph/io/ntriples/input.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/fs.h"
#include "graph/io/ntriples/parallel_bz2.h"

namespace ombrix::ntriples {

namespace {

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadResult read(char* buf, size_t n) override {
    if (fd_ < 0) return size_t{0};
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd_);
      fd_ = -1;
      return unexpected(errno_text(err));
    }
  }

 private:
  int fd_;
};

// Reads the compressed file through a fixed buffer.
class CompressedInput {
 public:
  CompressedInput(std::unique_ptr<ByteReader> file, size_t buf) : file_(std::move(file)), buf_(buf) {}
  // Refills when empty; false at the end of the file.
  Expected<bool, std::string> fill() {
    if (pos_ < len_) return true;
    if (eof_) return false;
    auto r = file_->read(buf_.data(), buf_.size());
    if (!r) return unexpected(r.error());
    pos_ = 0;
    len_ = *r;
    if (len_ == 0) eof_ = true;
    return len_ > 0;
  }
  const char* data() const { return buf_.data() + pos_; }
  size_t avail() const { return len_ - pos_; }
  void consume(size_t n) { pos_ += n; }
  bool at_eof() { return eof_ && pos_ >= len_; }

 private:
  std::unique_ptr<ByteReader> file_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// gzip, member after member (a file of concatenated members is one text).
class GzReader final : public ByteReader {
 public:
  explicit GzReader(std::unique_ptr<ByteReader> file) : in_(std::move(file), 8192) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzReader() override {
    if (ok_) inflateEnd(&z_);
  }
  ReadResult read(char* buf, size_t n) override {
    if (done_ || n == 0) return size_t{0};
    if (!ok_) return fail("zlib initialisation failed");
    for (;;) {
      auto more = in_.fill();
      if (!more) return fail(more.error());
      if (!*more) {
        // The file ended: fine between members, damage inside one.
        if (in_member_) return fail("unexpected end of file in gzip stream");
        done_ = true;
        return size_t{0};
      }
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
      z_.avail_in = static_cast<uInt>(in_.avail());
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
      size_t before_in = z_.avail_in;
      size_t before_out = z_.avail_out;
      in_member_ = true;
      int rc = inflate(&z_, Z_NO_FLUSH);
      in_.consume(before_in - z_.avail_in);
      size_t produced = before_out - z_.avail_out;
      if (rc == Z_STREAM_END) {
        in_member_ = false;
        inflateReset(&z_);
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail(std::string("gzip data error: ") + (z_.msg ? z_.msg : "corrupt stream"));
      }
      if (produced > 0) return produced;
    }
  }

 private:
  ReadResult fail(std::string text) {
    done_ = true;
    return unexpected(std::move(text));
  }
  CompressedInput in_;
  z_stream z_;
  bool ok_ = false, done_ = false, in_member_ = false;
};

class ZstdReader final : public ByteReader {
 public:
  ZstdReader(std::unique_ptr<ByteReader> file, ZSTD_DCtx* ctx) : in_(std::move(file), 8192), ctx_(ctx) {}
  ~ZstdReader() override { ZSTD_freeDCtx(ctx_); }
  ReadResult read(char* buf, size_t n) override {
    if (done_ || n == 0) return size_t{0};
    for (;;) {
      auto more = in_.fill();
      if (!more) return fail(more.error());
      if (!*more) {
        if (in_frame_) return fail("unexpected end of file in zstd stream");
        done_ = true;
        return size_t{0};
      }
      ZSTD_inBuffer ib{in_.data(), in_.avail(), 0};
      ZSTD_outBuffer ob{buf, n, 0};
      size_t rc = ZSTD_decompressStream(ctx_, &ob, &ib);
      in_.consume(ib.pos);
      if (ZSTD_isError(rc)) return fail(std::string("zstd data error: ") + ZSTD_getErrorName(rc));
      in_frame_ = rc != 0;
      if (ob.pos > 0) return ob.pos;
    }
  }

 private:
  ReadResult fail(std::string text) {
    done_ = true;
    return unexpected(std::move(text));
  }
  CompressedInput in_;
  ZSTD_DCtx* ctx_;
  bool done_ = false, in_frame_ = false;
};

// The first bytes of a file, read once, then the rest of it: the packing is
// told from them without seeking, so a pipe is read like a file.
class HeadThenRest final : public ByteReader {
 public:
  HeadThenRest(std::string head, std::unique_ptr<ByteReader> rest) : head_(std::move(head)), rest_(std::move(rest)) {}
  ReadResult read(char* buf, size_t n) override {
    if (pos_ < head_.size()) {
      const size_t k = std::min(n, head_.size() - pos_);
      std::memcpy(buf, head_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    return rest_->read(buf, n);
  }

 private:
  std::string head_;
  size_t pos_ = 0;
  std::unique_ptr<ByteReader> rest_;
};

enum class Packing { Plain, Gzip, Bzip2, Zstd };

const char* packing_name(Packing p) {
  switch (p) {
    case Packing::Gzip: return "gzip";
    case Packing::Bzip2: return "bzip2";
    case Packing::Zstd: return "zstd";
    case Packing::Plain: break;
  }
  return "plain";
}

// The packing the first bytes show: the gzip member magic, a bzip2 stream
// header (its level digit and the magic of a first block or of the stream's
// end), a zstd frame or skippable frame magic. None of them can begin a
// UTF-8 text file, so text is never taken for a compressed stream.
Packing packing_of(std::string_view b) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 2 && at(0) == 0x1f && at(1) == 0x8b) return Packing::Gzip;
  if (b.size() >= 4 && at(0) == 0x28 && at(1) == 0xb5 && at(2) == 0x2f && at(3) == 0xfd) return Packing::Zstd;
  if (b.size() >= 4 && (at(0) & 0xf0) == 0x50 && at(1) == 0x2a && at(2) == 0x4d && at(3) == 0x18) return Packing::Zstd;
  if (b.size() >= 10 && b.starts_with("BZh") && at(3) >= '1' && at(3) <= '9' &&
      (b.substr(4, 6) == "\x31\x41\x59\x26\x53\x59" || b.substr(4, 6) == "\x17\x72\x45\x38\x50\x90"))
    return Packing::Bzip2;
  return Packing::Plain;
}

// The packing the name's ending says, in any letter case; the content
// decides, the name only says what the file was meant to be.
Packing packing_named(std::string_view path) {
  auto ends = [&](std::string_view suffix) {
    if (path.size() < suffix.size()) return false;
    std::string_view tail = path.substr(path.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
    return true;
  };
  if (ends(".gz")) return Packing::Gzip;
  if (ends(".bz2")) return Packing::Bzip2;
  if (ends(".zst") || ends(".zstd")) return Packing::Zstd;
  return Packing::Plain;
}

}  // namespace

std::unique_ptr<ByteReader> fd_reader(int fd) { return std::make_unique<FdReader>(fd); }

Expected<std::unique_ptr<ByteReader>, std::string> open_ntriples_input(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected("Cannot open " + path + ": " + errno_text(errno));
  auto file = fd_reader(fd);
  // Ten bytes tell every packing (a bzip2 header is the longest).
  std::string head(10, '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto r = file->read(head.data() + got, head.size() - got);
    if (!r) return unexpected("Cannot open " + path + ": " + r.error());
    if (*r == 0) break;
    got += *r;
  }
  head.resize(got);
  const Packing packing = packing_of(head);
  if (packing == Packing::Bzip2) {
    file.reset();
    return open_bz2_input(path);
  }
  if (packing == Packing::Plain && packing_named(path) != Packing::Plain) {
    const char* said = packing_name(packing_named(path));
    return unexpected("Read error in " + path + ": not a " + std::string(said) + " stream (no " + said +
                      " header at its start)");
  }
  file = std::make_unique<HeadThenRest>(std::move(head), std::move(file));
  if (packing == Packing::Gzip) return std::unique_ptr<ByteReader>(std::make_unique<GzReader>(std::move(file)));
  if (packing == Packing::Zstd) {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    if (!ctx) return unexpected(std::string("zstd decoder error: cannot create a decompression context"));
    return std::unique_ptr<ByteReader>(std::make_unique<ZstdReader>(std::move(file), ctx));
  }
  return file;
}

}  // namespace ombrix::ntriples
