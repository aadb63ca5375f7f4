/*
 * Holds the binary record code that needs no templates: the error texts, the stdio adapters and
 * the buffered stream reader with its byte budget. A ByteSource supplies raw chunks,
 * StreamSource::fill puts them in the buffer, and both read methods copy out of it until the
 * request is met. The budget counts the bytes a decoder asks for, not those taken from the stream,
 * so reading ahead is not charged.
 */
#include "graph/io/binrec.h"

#include <cerrno>

namespace ombrix {

// ---- errors ------------------------------------------------------------------

BinrecError BinrecError::unexpected_eof() {
  return BinrecError(Kind::UnexpectedEof, "io error: unexpected end of file");
}

BinrecError BinrecError::string_past_end() {
  // A string whose declared length runs past the end reports an I/O error
  // without a description.
  return BinrecError(Kind::UnexpectedEof, "io error: ");
}

BinrecError BinrecError::io(const IoError& e) {
  return BinrecError(Kind::Io, "io error: " + e.message());
}

BinrecError BinrecError::invalid_utf8(const Utf8Error& e) {
  return BinrecError(Kind::InvalidUtf8, "string is not valid utf8: " + e.describe());
}

BinrecError BinrecError::invalid_bool(uint8_t byte) {
  return BinrecError(Kind::InvalidBool, "invalid u8 while decoding bool, expected 0 or 1, found " +
                                            std::to_string(unsigned(byte)));
}

BinrecError BinrecError::invalid_tag(uint8_t tag) {
  return BinrecError(Kind::InvalidTag, "tag for enum is not valid, found " + std::to_string(unsigned(tag)));
}

BinrecError BinrecError::invalid_variant(uint64_t index, uint32_t variant_count) {
  // Shares invalid_value, so index 7 of 5 variants ends in "expected variant index 0 <= i < 5",
  // and both factories report Kind::InvalidVariant.
  return invalid_value(index, "variant index 0 <= i < " + std::to_string(variant_count));
}

BinrecError BinrecError::invalid_value(uint64_t index, std::string_view expected) {
  std::string m = "invalid value: integer `";
  m += std::to_string(index);
  m += "`, expected ";
  m += expected;
  return BinrecError(Kind::InvalidVariant, std::move(m));
}

BinrecError BinrecError::invalid_data(std::string message) {
  return BinrecError(Kind::InvalidData, std::move(message));
}

BinrecError BinrecError::size_limit() {
  return BinrecError(Kind::SizeLimit, "the size limit has been reached");
}

BinrecError BinrecError::depth_limit(size_t max_depth) {
  return BinrecError(Kind::DepthLimit,
                     "values are nested deeper than the limit of " + std::to_string(max_depth) + " levels");
}

BinrecError BinrecError::custom(std::string message) {
  return BinrecError(Kind::Custom, std::move(message));
}

// ---- stdio streams -----------------------------------------------------------

Expected<void, IoError> FileByteStream::write(const void* data, size_t n) {
  if (n == 0) return {};
  // Cleared so that an older error is not reported for this call; EIO stands in when the library
  // sets no errno.
  errno = 0;
  if (std::fwrite(data, 1, n, f_) != n) return unexpected(IoError::from_errno(errno != 0 ? errno : EIO));
  return {};
}

Expected<size_t, IoError> FileByteSource::read(void* dst, size_t n) {
  if (n == 0) return size_t(0);
  errno = 0;
  size_t got = std::fread(dst, 1, n, f_);
  // Bytes that arrived before an error are returned as a success; only a read that got nothing
  // reports the failure or, with 0, the end of the stream.
  if (got == 0 && std::ferror(f_)) return unexpected(IoError::from_errno(errno != 0 ? errno : EIO));
  return got;
}

// ---- stream source -----------------------------------------------------------

BinrecStatus StreamSource::fill() {
  // Call only with the buffer used up, since unread bytes would be lost. Resetting first leaves it
  // empty if the read fails.
  pos_ = 0;
  end_ = 0;
  auto got = src_.read(buf_, sizeof buf_);
  if (!got) return unexpected(BinrecError::io(got.error()));
  if (*got == 0) return unexpected(BinrecError::unexpected_eof());
  end_ = *got;
  return {};
}

BinrecStatus StreamSource::read_exact(void* dst, size_t n) {
  if (n > budget_) return unexpected(BinrecError::size_limit());
  // The whole request is charged up front, so a read that then fails has still spent it.
  budget_ -= n;
  auto* out = static_cast<uint8_t*>(dst);
  while (n > 0) {
    if (pos_ == end_) {
      if (auto r = fill(); !r) return r;
    }
    size_t take = std::min(n, end_ - pos_);
    std::memcpy(out, buf_ + pos_, take);
    pos_ += take;
    out += take;
    n -= take;
  }
  return {};
}

BinrecStatus StreamSource::read_string_bytes(uint64_t n, std::string& out) {
  if (n > budget_) return unexpected(BinrecError::size_limit());
  // The declared length is not trusted for allocation: grow as bytes arrive.
  out.clear();
  // A declared length of 1 GiB reserves only 1 MiB here.
  out.reserve(reserve_cap(n, 1));
  uint64_t left = n;
  while (left > 0) {
    if (pos_ == end_) {
      if (auto r = fill(); !r) {
        // On failure only the bytes actually appended are charged, and they stay in out.
        budget_ -= (n - left);
        return r;
      }
    }
    size_t take = size_t(std::min<uint64_t>(left, end_ - pos_));
    out.append(reinterpret_cast<const char*>(buf_ + pos_), take);
    pos_ += take;
    left -= take;
  }
  budget_ -= n;
  return {};
}

}  // namespace ombrix
