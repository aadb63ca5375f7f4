#include "mcp/server/grep_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unicode/ustring.h>

#include "common/fs.h"
#include "common/text.h"
#include "mcp/server/agent_regex.h"
#include "mcp/server/file_text.h"
#include "mcp/server/globs.h"
#include "mcp/server/source_walk.h"

namespace ombrix::mcp {

namespace {

std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  std::vector<UChar> units(bytes.size() / 2);
  for (size_t i = 0; i < units.size(); ++i) {
    const auto a = static_cast<unsigned char>(bytes[2 * i]), b = static_cast<unsigned char>(bytes[2 * i + 1]);
    units[i] = static_cast<UChar>(big_endian ? (a << 8) | b : (b << 8) | a);
  }
  std::string out;
  if (units.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  int32_t subs = 0;
  u_strToUTF8WithSub(nullptr, 0, &needed, units.data(), static_cast<int32_t>(units.size()), 0xFFFD, &subs, &status);
  out.resize(static_cast<size_t>(needed));
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), needed, &needed, units.data(), static_cast<int32_t>(units.size()), 0xFFFD, &subs,
                     &status);
  if (U_FAILURE(status)) return lossy_utf8(bytes);
  if (bytes.size() % 2) out += "\xEF\xBF\xBD";  // a lone last byte
  return out;
}

bool has_utf16_mark(std::string_view bytes) {
  if (bytes.size() < 2) return false;
  const auto a = static_cast<unsigned char>(bytes[0]), b = static_cast<unsigned char>(bytes[1]);
  return (a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF);
}

// One buffer for every file of a search: no allocation or clearing per file.
class ReadBuffer {
 public:
  // The regular file's bytes; valid until the next read. A binary file
  // (is_binary_source) is read only as far as its first kBinaryProbeBytes:
  // a large compiled module costs one small read.
  bool read(int fd, std::string_view& out) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    reserve(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    bool probed = false;
    while (true) {
      if (!probed && got >= kBinaryProbeBytes) {
        probed = true;
        if (is_binary_source(std::string_view(data_.get(), got))) break;
      }
      if (got == cap_) reserve(cap_ * 2);
      const size_t want = probed ? cap_ - got : std::min(cap_, kBinaryProbeBytes) - got;
      const ssize_t n = ::read(fd, data_.get() + got, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    out = std::string_view(data_.get(), got);
    return true;
  }

 private:
  void reserve(size_t n) {
    if (n <= cap_) return;
    n = std::max<size_t>(n, 1 << 16);
    std::unique_ptr<char[]> bigger(new char[n]);
    if (data_) std::memcpy(bigger.get(), data_.get(), cap_);
    data_ = std::move(bigger);
    cap_ = n;
  }

  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
};

// The characters (code points) of the valid UTF-8 `text`.
size_t count_chars(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// `text` cut after kMaxLineChars characters, with a marker naming the
// line's length: one minified or generated line can be megabytes long.
void append_line(std::string& out, std::string_view text) {
  if (text.size() <= kMaxLineChars) {
    out += text;
    return;
  }
  size_t chars = 0, cut = 0;
  for (; cut < text.size(); ++cut) {
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) continue;
    if (chars == kMaxLineChars) break;
    ++chars;
  }
  if (cut == text.size()) {
    out += text;
    return;
  }
  out += text.substr(0, cut);
  out += " \u2026 [line cut: ";
  append_int(out, kMaxLineChars + count_chars(text.substr(cut)));
  out += " characters]";
}

struct Search {
  const RE2& re;
  uint64_t context;
  std::optional<uint64_t> max_results;
  std::string out;  // the lines written so far, joined by "\n"
  uint64_t matches = 0;
  uint64_t binary_files = 0;

  // Writes one line; false once the cap is reached.
  bool write(std::string_view display, uint64_t number, std::string_view text, bool is_match) {
    if (!out.empty()) out += '\n';
    out += display;
    const char sep = is_match ? ':' : '-';
    out += sep;
    append_int(out, number);
    out += sep;
    append_line(out, trim_space_end(text));
    if (is_match) ++matches;
    return !(max_results && matches >= *max_results);
  }

  // Searches one file's text; false once the cap is reached.
  bool file(std::string_view text, std::string_view display) {
    const char* const base = text.data();
    const size_t n = text.size();
    uint64_t line_no = 1;       // number of the line starting at `counted_to`
    size_t counted_to = 0;
    uint64_t last_written = 0;  // number of the last line written
    size_t after_pos = 0;       // start of the next after-context line
    uint64_t after_no = 0, after_left = 0;
    auto line_end = [&](size_t start) {
      const void* nl = std::memchr(base + start, '\n', n - start);
      return nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : n;
    };
    // After-context of the previous match, up to (not including) line `limit`.
    auto flush_after = [&](uint64_t limit) {
      while (after_left > 0 && after_no < limit && after_pos < n) {
        const size_t e = line_end(after_pos);
        if (!write(display, after_no, text.substr(after_pos, e - after_pos), false)) return false;
        last_written = after_no;
        ++after_no;
        --after_left;
        after_pos = e + 1;
      }
      return true;
    };
    size_t pos = 0;
    while (pos <= n) {
      re2::StringPiece m;
      if (!re.Match(re2::StringPiece(base, n), pos, n, RE2::UNANCHORED, &m, 1)) break;
      const size_t mstart = static_cast<size_t>(m.data() - base);
      // An empty match after the last line feed is on no line.
      if (mstart == n && (n == 0 || base[n - 1] == '\n')) break;
      // The line holding the match.
      size_t ls = mstart;
      while (ls > 0 && base[ls - 1] != '\n') --ls;
      const size_t le = line_end(mstart);
      line_no += static_cast<uint64_t>(std::count(base + counted_to, base + ls, '\n'));
      counted_to = ls;
      if (!flush_after(line_no)) return false;
      if (context > 0) {
        // Before-context: up to `context` lines not yet written.
        std::vector<std::pair<size_t, size_t>> before;
        size_t s = ls;
        uint64_t no = line_no;
        while (before.size() < context && s > 0 && no - 1 > last_written) {
          const size_t e = s - 1;  // the line feed ending the previous line
          size_t b = e;
          while (b > 0 && base[b - 1] != '\n') --b;
          before.emplace_back(b, e);
          s = b;
          --no;
        }
        for (auto it = before.rbegin(); it != before.rend(); ++it) {
          if (!write(display, no++, text.substr(it->first, it->second - it->first), false)) return false;
        }
      }
      if (!write(display, line_no, text.substr(ls, le - ls), true)) return false;
      last_written = line_no;
      after_left = context;
      after_no = line_no + 1;
      after_pos = le + 1;
      if (le >= n) break;
      pos = le + 1;
    }
    return flush_after(UINT64_MAX);
  }
};

}  // namespace

bool is_binary_source(std::string_view bytes) {
  if (has_utf16_mark(bytes)) return false;
  return std::memchr(bytes.data(), '\0', std::min(bytes.size(), kBinaryProbeBytes)) != nullptr;
}

std::string_view decode_source_text(std::string_view bytes, std::string& scratch) {
  if (has_utf16_mark(bytes)) {
    scratch = utf16_to_utf8(bytes.substr(2), static_cast<unsigned char>(bytes[0]) == 0xFE);
    return scratch;
  }
  if (is_valid_utf8(bytes)) return bytes;
  scratch = lossy_utf8(bytes);
  return scratch;
}

std::string grep_source(const std::vector<std::string>& roots, const std::string& pattern,
                        const GrepOptions& options) {
  if (roots.empty()) return "Error: no source roots configured.";
  auto re = compile_agent_regex(pattern, RegexOptions{options.case_insensitive, true});
  if (!re) return "Error: invalid regex pattern: " + re.error();
  std::optional<GlobRule> glob;
  if (options.glob && !options.glob->empty() && *options.glob != "*") {
    auto rule = parse_glob_rule(*options.glob, GlobDialect::SearchGlob);
    if (!rule) return "Error: invalid glob pattern '" + *options.glob + "': " + rule.error();
    glob = std::move(*rule);
  }
  WalkOptions walk;
  walk.glob = glob ? &*glob : nullptr;
  walk.glob_base = roots.front();
  Search search{**re, options.context, options.max_results, {}, 0, 0};
  ReadBuffer buffer;
  std::string scratch;
  const std::string& primary = roots.front();
  walk_source_roots(roots, walk, [&](const WalkFile& f) {
    // Links below a root are never followed; a root named by the caller may be one.
    const int follow = f.below_root_as_passed ? O_NOFOLLOW : 0;
    fs::UniqueFd fd(::openat(f.dir_fd, std::string(f.name).c_str(), O_RDONLY | follow | O_NONBLOCK | O_CLOEXEC));
    std::string_view bytes;
    if (!fd.valid() || !buffer.read(fd.get(), bytes)) return true;
    if (is_binary_source(bytes)) {
      ++search.binary_files;
      return true;
    }
    const std::string_view text = decode_source_text(bytes, scratch);
    std::optional<std::string_view> rel = f.below_root_as_passed ? strip_root(f.path, primary) : std::nullopt;
    const std::string display = lossy_utf8(rel && !rel->empty() ? *rel : std::string_view(f.path));
    return search.file(text, display);
  });
  std::string result;
  if (search.out.empty()) {
    result = "No matches for pattern '" + pattern + "'.";
  } else {
    result = std::move(search.out);
    if (options.max_results && search.matches >= *options.max_results) {
      result += "\n\n(showing first " + std::to_string(*options.max_results) +
                " matches \u2014 pass max_results=None for all)";
    }
  }
  if (search.binary_files > 0) {
    result += "\n\n(skipped " + std::to_string(search.binary_files) + " binary file" +
              (search.binary_files == 1 ? "" : "s") + ")";
  }
  return result;
}

}  // namespace ombrix::mcp
