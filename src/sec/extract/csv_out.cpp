#include "sec/extract/csv_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace ombrix::sec {

namespace {

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The bytes that make a field quoted, looked up once per byte: every cell
// of every row is scanned, and a search for any of four characters costs a
// call per byte.
constexpr std::array<bool, 256> kQuoted = [] {
  std::array<bool, 256> t{};
  t[uint8_t(',')] = t[uint8_t('"')] = t[uint8_t('\r')] = t[uint8_t('\n')] = true;
  return t;
}();

bool needs_quotes(std::string_view field) {
  for (char c : field) {
    if (kQuoted[uint8_t(c)]) return true;
  }
  return false;
}

}  // namespace

void append_csv_field(std::string& out, std::string_view field) {
  if (!needs_quotes(field)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_csv_record(std::string& out, std::span<const std::string_view> fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(',');
    append_csv_field(out, fields[i]);
  }
  // A record of one empty field would read back as a blank line; quote it.
  if (fields.size() == 1 && fields[0].empty()) out.append("\"\"");
  out.push_back('\n');
}

std::string field_count_error(size_t got, size_t want) {
  return "found record with " + std::to_string(got) + " fields, but the previous record has " + std::to_string(want) +
         " fields";
}

CsvOut::CsvOut(CsvOut&& o) noexcept { *this = std::move(o); }

CsvOut& CsvOut::operator=(CsvOut&& o) noexcept {
  if (this != &o) {
    (void)settle();
    if (fd_ >= 0) ::close(fd_);
    (void)o.settle();
    fd_ = o.fd_;
    capacity_ = o.capacity_;
    field_count_ = o.field_count_;
    buf_ = std::move(o.buf_);
    writing_ = std::move(o.writing_);
    behind_error_ = std::move(o.behind_error_);
    o.fd_ = -1;
  }
  return *this;
}

// Dropping a writer releases the file without flushing: the error paths that
// drop a writer set leave what was already written, nothing more. A write
// behind still in flight ends first.
CsvOut::~CsvOut() {
  (void)settle();
  if (fd_ >= 0) ::close(fd_);
}

Expected<CsvOut, std::string> CsvOut::create(const std::filesystem::path& path, size_t buffer_bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(errno_text(errno));
  CsvOut out;
  out.fd_ = fd;
  out.capacity_ = buffer_bytes;
  out.buf_.reserve(buffer_bytes);
  return out;
}

Expected<void, std::string> CsvOut::write_record(std::span<const std::string_view> fields) {
  if (fd_ < 0) return unexpected(std::string("writer is closed"));
  if (field_count_ == 0) {
    field_count_ = fields.size();
  } else if (fields.size() != field_count_) {
    return unexpected(field_count_error(fields.size(), field_count_));
  }
  append_csv_record(buf_, fields);
  if (buf_.size() >= capacity_) return drain_behind();
  return {};
}

Expected<void, std::string> CsvOut::append_records(std::string_view text) {
  if (fd_ < 0) return unexpected(std::string("writer is closed"));
  buf_.append(text);
  if (buf_.size() >= capacity_) return drain_behind();
  return {};
}

namespace {

// All of `data`; `done` says how far it got.
Expected<void, std::string> write_all(int fd, std::string_view data, size_t& done) {
  done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno_text(errno));
    }
    done += size_t(n);
  }
  return {};
}

}  // namespace

Expected<void, std::string> CsvOut::settle() {
  if (in_flight_.valid()) {
    Expected<void, std::string> r = in_flight_.get();
    if (!r && behind_error_.empty()) behind_error_ = r.error();
  }
  if (!behind_error_.empty()) return unexpected(behind_error_);
  return {};
}

Expected<void, std::string> CsvOut::drain() {
  if (Expected<void, std::string> s = settle(); !s) return s;
  size_t done = 0;
  if (Expected<void, std::string> w = write_all(fd_, buf_, done); !w) {
    buf_.erase(0, done);
    return w;
  }
  buf_.clear();
  return {};
}

Expected<void, std::string> CsvOut::drain_behind() {
  if (Expected<void, std::string> s = settle(); !s) return s;
  std::swap(buf_, writing_);
  buf_.clear();
  buf_.reserve(capacity_);
  try {
    in_flight_ = std::async(std::launch::async, [fd = fd_, data = std::string_view(writing_)] {
      size_t done = 0;
      return write_all(fd, data, done);
    });
  } catch (const std::system_error&) {
    // No thread to write behind: written here instead.
    std::swap(buf_, writing_);
    return drain();
  }
  return {};
}

Expected<void, std::string> CsvOut::flush() {
  if (fd_ < 0) return unexpected(std::string("writer is closed"));
  return drain();
}

}  // namespace ombrix::sec
