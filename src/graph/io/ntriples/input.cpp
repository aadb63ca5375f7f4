#include "graph/io/ntriples/input.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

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

}  // namespace

std::unique_ptr<ByteReader> fd_reader(int fd) { return std::make_unique<FdReader>(fd); }

Expected<std::unique_ptr<ByteReader>, std::string> open_ntriples_input(const std::string& path) {
  if (path.ends_with(".bz2")) return open_bz2_input(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected("Cannot open " + path + ": " + errno_text(errno));
  auto file = fd_reader(fd);
  if (path.ends_with(".gz")) return std::unique_ptr<ByteReader>(std::make_unique<GzReader>(std::move(file)));
  if (path.ends_with(".zst") || path.ends_with(".zstd")) {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    if (!ctx) return unexpected(std::string("zstd decoder error: cannot create a decompression context"));
    return std::unique_ptr<ByteReader>(std::make_unique<ZstdReader>(std::move(file), ctx));
  }
  return file;
}

}  // namespace ombrix::ntriples
