/*
 * Writes the records of the label journal and reads them back. The writer gathers encoded records
 * in memory and hands them to the descriptor in blocks of about 64 KiB; the last ones reach the
 * file only through flush, so it has to run before the journal is read. The reader walks the file
 * once from its start, copies the texts of wanted Q-numbers and steps over the others.
 */
#include "graph/io/ntriples/label_journal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/text.h"

namespace ombrix::ntriples {

void LabelJournalWriter::write(uint32_t qnum, std::string_view title) {
  if (failed_) return;
  // A record holds at most 65535 bytes of the title; a longer one is cut
  // before the character that would cross that limit, so the type name read
  // back is still whole UTF-8 text, not a broken last character.
  size_t keep = std::min<size_t>(title.size(), 65535);
  while (keep > 0 && keep < title.size() && (static_cast<unsigned char>(title[keep]) & 0xC0) == 0x80) --keep;
  uint16_t len = static_cast<uint16_t>(keep);
  char head[6];
  // The low byte goes first: Q-number 1000 is written as E8 03 00 00, and a title of 5 bytes gets
  // the length 05 00.
  for (int i = 0; i < 4; ++i) head[i] = char((qnum >> (8 * i)) & 0xFF);
  head[4] = char(len & 0xFF);
  head[5] = char(len >> 8);
  buf_.append(head, 6);
  buf_.append(title.substr(0, len));
  if (buf_.size() >= kBuffer) flush();
}

// After a failed write the buffered records are dropped, and the result stays at the bytes of the
// flushes that succeeded.
uint64_t LabelJournalWriter::flush() {
  if (!failed_ && !buf_.empty()) {
    if (fs::write_all(fd_.get(), buf_.data(), buf_.size())) written_ += buf_.size();
    else failed_ = true;
  }
  buf_.clear();
  return written_;
}

namespace {

class BufferedFile {
 public:
  explicit BufferedFile(fs::UniqueFd fd) : fd_(std::move(fd)), buf_(64 * 1024) {}
  // Reads exactly n bytes; returns how many were read before the end.
  Expected<size_t, std::string> read(char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (pos_ == len_) {
        auto r = fill();
        if (!r) return unexpected(r.error());
        if (len_ == 0) break;
      }
      size_t k = std::min(n - got, len_ - pos_);
      std::memcpy(out + got, buf_.data() + pos_, k);
      pos_ += k;
      got += k;
    }
    return got;
  }
  // Uses up the buffered bytes first, because the descriptor already stands behind them. With 10
  // bytes left in the buffer, a skip of 25 takes those 10 and seeks 15 further. A seek may pass
  // the end of the file without an error; the next read then finds no bytes.
  Expected<void, std::string> skip(size_t n) {
    size_t k = std::min(n, len_ - pos_);
    pos_ += k;
    n -= k;
    if (n == 0) return {};
    if (::lseek(fd_.get(), static_cast<off_t>(n), SEEK_CUR) < 0) return unexpected(std::string(std::strerror(errno)));
    return {};
  }

 private:
  Expected<void, std::string> fill() {
    for (;;) {
      ssize_t r = ::read(fd_.get(), buf_.data(), buf_.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return unexpected(std::string(std::strerror(errno)));
      pos_ = 0;
      len_ = static_cast<size_t>(r);
      return {};
    }
  }
  fs::UniqueFd fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
};

}  // namespace

Expected<absl::flat_hash_map<uint32_t, std::string>, std::string> read_label_journal(
    const fs::Path& path, const absl::flat_hash_set<uint32_t>& wanted) {
  auto fd = fs::open_read(path);
  if (!fd) return unexpected(fs::error_text(fd.error()));
  BufferedFile in(std::move(*fd));
  absl::flat_hash_map<uint32_t, std::string> out;
  out.reserve(wanted.size());
  const std::string eof = "failed to fill whole buffer";
  for (;;) {
    unsigned char q[4];
    auto r = in.read(reinterpret_cast<char*>(q), 4);
    if (!r) return unexpected(r.error());
    // The journal has no record count, so running out of bytes at the start of a record is its
    // normal end.
    if (*r < 4) return out;
    unsigned char l[2];
    r = in.read(reinterpret_cast<char*>(l), 2);
    if (!r) return unexpected(r.error());
    if (*r < 2) return unexpected(eof);
    uint32_t qnum = uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24;
    size_t len = size_t(l[0]) | size_t(l[1]) << 8;
    if (wanted.contains(qnum)) {
      std::string text(len, '\0');
      r = in.read(text.data(), len);
      if (!r) return unexpected(r.error());
      if (*r < len) return unexpected(eof);
      out[qnum] = lossy_utf8(text);
    } else if (auto s = in.skip(len); !s) {
      return unexpected(s.error());
    }
  }
}

}  // namespace ombrix::ntriples
