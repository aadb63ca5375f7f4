/*
 * Reads whole files from open descriptors, judges files by owner and mode, and trims Unicode white
 * space from UTF-8 text. The trimmers return views into the caller's buffer, which must outlive
 * them.
 */
#include "mcp/server/file_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <unicode/uchar.h>

#include "common/text.h"

namespace ombrix::mcp {

// Returns 0, an errno value or kNotRegularFile. Reading starts at the descriptor's current offset.
// After a failure `out` may hold partial data, so test the result first.
int read_regular_file(int fd, std::string& out, size_t limit) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  if (static_cast<uint64_t>(st.st_size) > limit) return EFBIG;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (true) {
    // An unchanged file gets here too: once the buffer is full, another read is needed to see the
    // end.
    if (got == out.size()) {
      // The file grew since fstat: read on, by bounded steps.
      if (out.size() >= limit) return EFBIG;
      out.resize(out.size() + 65536);
    }
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return 0;
}

bool trusted_file(const struct stat& st) {
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
  return st.st_uid == ::geteuid() || st.st_uid == 0;
}

namespace {

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view trim_space_end(std::string_view s) {
  while (!s.empty()) {
    const auto last = static_cast<unsigned char>(s.back());
    if (last < 0x80) {
      if (!ascii_space(last)) break;
      s.remove_suffix(1);
      continue;
    }
    // Steps back over continuation bytes to the lead byte: for C2 A0, a no-break space, both bytes
    // go together.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t pos = start;
    if (!u_isUWhiteSpace(static_cast<UChar32>(next_code_point(s, pos)))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty()) {
    size_t pos = 0;
    const char32_t c = next_code_point(s, pos);
    // A sequence cut short by the end of `s` (not UTF-8) is no white space.
    if (pos > s.size() || !u_isUWhiteSpace(static_cast<UChar32>(c))) break;
    s.remove_prefix(pos);
  }
  return trim_space_end(s);
}

}  // namespace ombrix::mcp
