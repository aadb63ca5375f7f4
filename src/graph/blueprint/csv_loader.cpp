#include "graph/blueprint/csv_loader.h"

#include <fcntl.h>
#include <tbb/parallel_for.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "absl/strings/match.h"
#include "common/text.h"
#include "datatypes/typed_text.h"

namespace ombrix::blueprint {

// ---- the table ----

std::optional<size_t> CsvTable::find(std::string_view name) const {
  for (size_t i = 0; i < headers.size(); ++i)
    if (headers[i] == name) return i;
  return std::nullopt;
}

void CsvTable::keep_rows(std::span<const uint8_t> keep) {
  const size_t w = headers.size();
  size_t out = 0;
  for (size_t r = 0; r < rows_; ++r) {
    if (!keep[r]) continue;
    if (out != r && w) std::copy_n(cells_.begin() + static_cast<ptrdiff_t>(r * w), w, cells_.begin() + static_cast<ptrdiff_t>(out * w));
    ++out;
  }
  rows_ = out;
  cells_.resize(out * w);
}

void CsvTable::append_rows(const CsvTable& other) {
  cells_.insert(cells_.end(), other.cells_.begin(), other.cells_.end());
  rows_ += other.rows_;
  buffers_.insert(buffers_.end(), other.buffers_.begin(), other.buffers_.end());
}

size_t CsvTable::append_column(std::string name) {
  const size_t w = headers.size();
  std::vector<CsvCell> next;
  next.reserve(rows_ * (w + 1));
  for (size_t r = 0; r < rows_; ++r) {
    next.insert(next.end(), cells_.begin() + static_cast<ptrdiff_t>(r * w), cells_.begin() + static_cast<ptrdiff_t>((r + 1) * w));
    next.push_back(CsvCell{});
  }
  cells_ = std::move(next);
  headers.push_back(std::move(name));
  return w;
}

void CsvTable::set_column(size_t col, std::span<const std::optional<std::string>> cells) {
  std::string bytes;
  std::vector<uint32_t> offsets{0};
  std::vector<uint8_t> nulls;
  offsets.reserve(cells.size() + 1);
  nulls.reserve(cells.size());
  for (const auto& c : cells) {
    if (c) bytes += *c;
    offsets.push_back(static_cast<uint32_t>(bytes.size()));
    nulls.push_back(!c || c->empty());
  }
  set_column(col, std::move(bytes), offsets, nulls);
}

void CsvTable::set_column(size_t col, std::string bytes, std::span<const uint32_t> offsets,
                          std::span<const uint8_t> nulls) {
  auto buf = std::make_shared<const std::string>(std::move(bytes));
  const size_t w = headers.size();
  for (size_t r = 0; r < rows_; ++r) {
    CsvCell& c = cells_[r * w + col];
    const uint32_t begin = offsets[r], end = offsets[r + 1];
    c.data = buf->data() + begin;
    c.size = end - begin;
    c.null = nulls[r] || end == begin;
  }
  buffers_.push_back(std::move(buf));
}

// ---- the record parser ----

namespace {

constexpr size_t kBlockBytes = size_t{8} << 20;
// Pieces parsed on one worker: of a whole file, of one chunk of a stream.
constexpr size_t kFilePieceBytes = size_t{4} << 20;
constexpr size_t kChunkPieceBytes = size_t{256} << 10;

// The first ',', '\n' or '\r' from `p` on, or `end`. Eight bytes are
// looked at together: a byte equal to one of the three makes its lane of
// x ^ pattern zero, and the lowest lane flagged is the first such byte
// (the test can flag a lane wrongly only above a lane that is zero).
char* find_field_end(char* p, char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    auto zero_lanes = [](uint64_t y) { return (y - kOnes) & ~y & kHigh; };
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t m =
          zero_lanes(w ^ (kOnes * ',')) | zero_lanes(w ^ (kOnes * '\n')) | zero_lanes(w ^ (kOnes * '\r'));
      if (m) return p + (__builtin_ctzll(m) >> 3);
      p += 8;
    }
  }
  while (p < end && *p != ',' && *p != '\n' && *p != '\r') ++p;
  return p;
}

// Parses one record starting at `p` (not at the end, not at a line end) in
// place: quoted fields are unescaped over their own bytes. Calls
// `field(data, size)` per field; returns the position after the record's
// line end.
template <class F>
char* parse_record(char* p, char* end, F&& field) {
  while (true) {
    char* start = p;
    if (p < end && *p == '"') {
      // Quoted: unescape over the field's own bytes; text after the
      // closing quote up to the separator is kept as it is.
      char* w = p;
      ++p;
      while (p < end) {
        if (*p == '"') {
          if (p + 1 < end && p[1] == '"') {
            *w++ = '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        *w++ = *p++;
      }
      while (p < end && *p != ',' && *p != '\n' && *p != '\r') *w++ = *p++;
      field(start, static_cast<size_t>(w - start));
    } else {
      p = find_field_end(p, end);
      field(start, static_cast<size_t>(p - start));
    }
    if (p >= end) return p;
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p == '\r') {
      ++p;
      if (p < end && *p == '\n') ++p;
    } else {
      ++p;
    }
    return p;
  }
}

char* skip_blank_lines(char* p, char* end) {
  while (p < end && (*p == '\n' || *p == '\r')) ++p;
  return p;
}

// scan_records for text holding neither a quote nor a carriage return:
// every line feed ends a record, so whole lines are skipped at once.
const char* scan_plain_records(const char* p, const char* end, size_t max, bool eof, size_t& found) {
  found = 0;
  const char* complete = p;
  while (found < max) {
    while (p < end && *p == '\n') ++p;
    complete = p;
    if (p >= end) break;
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!nl) {
      if (!eof) return complete;
      p = end;
    } else {
      p = nl + 1;
    }
    ++found;
    complete = p;
  }
  return complete;
}

bool plain_text(const char* p, const char* end) {
  const size_t n = static_cast<size_t>(end - p);
  return !std::memchr(p, '"', n) && !std::memchr(p, '\r', n);
}

// scan_records one character at a time, for text with quotes or carriage
// returns.
const char* scan_records_chars(const char* p, const char* end, size_t max, bool eof, size_t& found) {
  found = 0;
  const char* complete = p;
  while (found < max) {
    while (p < end && (*p == '\n' || *p == '\r')) ++p;
    complete = p;
    if (p >= end) break;
    bool at_field_start = true, quoted = false, done = false;
    while (p < end) {
      char c = *p;
      if (quoted) {
        if (c == '"') {
          if (p + 1 < end && p[1] == '"') {
            p += 2;
            continue;
          }
          if (p + 1 >= end && !eof) break;  // a doubled quote may follow
          quoted = false;
        }
        ++p;
        continue;
      }
      if (at_field_start && c == '"') {
        quoted = true;
        at_field_start = false;
        ++p;
        continue;
      }
      if (c == ',') {
        at_field_start = true;
        ++p;
        continue;
      }
      if (c == '\n' || c == '\r') {
        ++p;
        if (c == '\r') {
          if (p >= end && !eof) break;  // "\r" then maybe "\n" in the next block
          if (p < end && *p == '\n') ++p;
        }
        done = true;
        break;
      }
      at_field_start = false;
      ++p;
    }
    if (!done) {
      if (!eof) return complete;
      p = end;
    }
    ++found;
    complete = p;
  }
  return complete;
}

// Finds the end of up to `max` records from `p` without changing bytes;
// with `eof` false a record that runs to `end` is not complete. Windows of
// plain text (no quote, no carriage return) go line by line; from the first
// window that is not plain on, the text is read character by character.
// Windows start small and double, so that asking for a few records looks at
// little more than those records.
const char* scan_records(const char* p, const char* end, size_t max, bool eof, size_t& found) {
  constexpr size_t kLargestWindow = size_t{256} << 10;
  size_t window = size_t{4} << 10;
  found = 0;
  const char* at = p;  // always a record boundary
  for (; found < max && at < end; window = std::min(window * 2, kLargestWindow)) {
    const bool last = static_cast<size_t>(end - at) <= window;
    const char* window_end = last ? end : at + window;
    if (!plain_text(at, window_end)) break;
    size_t n = 0;
    const char* next = scan_plain_records(at, window_end, max - found, last && eof, n);
    found += n;
    if (last) return next;
    if (next == at) {
      if (window == kLargestWindow) break;  // a line longer than any window
      continue;                             // try a larger window
    }
    at = next;
  }
  if (found == max) return at;
  size_t more = 0;
  const char* r = scan_records_chars(at, end, max - found, eof, more);
  found += more;
  return r;
}

std::string utf8_why(const Utf8Error& e, size_t record) {
  return "invalid UTF-8 in record " + std::to_string(record) + ": " + e.describe();
}

// Fills `t` with the records of [p, end) (the header already read). Stops
// before the record holding the first invalid UTF-8 byte and reports it.
// With `strict`, a record whose field count differs from the header's is an
// error too.
std::optional<std::string> parse_rows(CsvTable& t, char* p, char* end, size_t first_record, bool strict = false) {
  const size_t w = t.width();
  std::optional<Utf8Error> bad = check_utf8(std::string_view(p, static_cast<size_t>(end - p)));
  char* stop = end;
  if (bad) stop = p + bad->valid_up_to;
  size_t record = first_record;
  std::vector<CsvCell> row(w);
  while (true) {
    p = skip_blank_lines(p, end);
    if (p >= end) return std::nullopt;
    size_t n = 0;
    char* next = parse_record(p, end, [&](const char* d, size_t size) {
      if (n < w) row[n] = CsvCell{d, static_cast<uint32_t>(size), size == 0};
      ++n;
    });
    if (bad && next > stop) return utf8_why(*bad, record);
    if (strict && n != w)
      return "record " + std::to_string(record) + " has " + std::to_string(n) + " fields, the header " +
             std::to_string(w);
    for (size_t i = n; i < w; ++i) row[i] = CsvCell{};
    t.push_row(row.data());
    ++record;
    p = next;
  }
}

Expected<fs::UniqueFd, std::string> open_file(const fs::Path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected("CSV open " + path.string() + ": " + fs::error_text(fs::last_errno_error()));
  return fs::UniqueFd(fd);
}

// Reads up to `n` more bytes onto `out`; returns the number read, or the
// system error text.
Expected<size_t, std::string> read_more(int fd, std::string& out, size_t n) {
  const size_t old = out.size();
  out.resize(old + n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + old + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      out.resize(old + got);
      return unexpected(fs::error_text(fs::last_errno_error()));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(old + got);
  return got;
}

void drop_bom(std::string& buf, size_t& pos) {
  if (buf.size() - pos >= 3 && buf.compare(pos, 3, "\xEF\xBB\xBF") == 0) pos += 3;
}

// Parses the header record at `pos` of `buf`; advances `pos`.
Expected<std::vector<std::string>, std::string> parse_header(std::string& buf, size_t& pos) {
  char* p = skip_blank_lines(buf.data() + pos, buf.data() + buf.size());
  char* end = buf.data() + buf.size();
  std::vector<std::string> headers;
  if (p >= end) {
    pos = buf.size();
    return headers;
  }
  size_t found = 0;
  const char* rec_end = scan_records(p, end, 1, true, found);
  if (auto bad = check_utf8(std::string_view(p, static_cast<size_t>(rec_end - p))))
    return unexpected(utf8_why(*bad, 0));
  char* next = parse_record(p, end, [&](const char* d, size_t n) { headers.emplace_back(d, n); });
  pos = static_cast<size_t>(next - buf.data());
  return headers;
}

}  // namespace

// parse_rows over [begin, end), in pieces on workers when the text is large
// and holds no quote character: then every line end ends a record, so the
// text is cut at line ends. A piece that fails (invalid UTF-8, a record of
// the wrong width) sends the whole text through the sequential parse, which
// numbers the failing record.
std::optional<std::string> parse_rows_split(CsvTable& t, char* begin, char* end, size_t first_record, bool strict,
                                            size_t piece_bytes) {
  const size_t bytes = static_cast<size_t>(end - begin);
  if (bytes >= 2 * piece_bytes && !std::memchr(begin, '"', bytes)) {
    std::vector<char*> cuts{begin};
    for (char* p = begin + piece_bytes; p < end; p += piece_bytes) {
      char* nl = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!nl) break;
      if (nl + 1 > cuts.back()) cuts.push_back(nl + 1);
      p = nl + 1;
    }
    if (cuts.back() != end) cuts.push_back(end);
    std::vector<CsvTable> parts(cuts.size() - 1);
    std::vector<uint8_t> bad(parts.size(), 0);
    tbb::parallel_for(size_t{0}, parts.size(), [&](size_t i) {
      parts[i].headers.resize(t.width());
      bad[i] = parse_rows(parts[i], cuts[i], cuts[i + 1], 0, strict).has_value();
    });
    if (std::find(bad.begin(), bad.end(), 1) == bad.end()) {
      size_t cells = 0;
      for (const CsvTable& part : parts) cells += part.row_count() * t.width();
      t.reserve_cells(cells);
      for (CsvTable& part : parts) t.append_rows(part);
      return std::nullopt;
    }
  }
  return parse_rows(t, begin, end, first_record, strict);
}

Expected<CsvTable, std::string> csv_open(const fs::Path& path) {
  auto fd = open_file(path);
  if (!fd) return unexpected(fd.error());
  auto buf = std::make_shared<std::string>();
  struct stat st{};
  size_t want = kBlockBytes;
  if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) want = static_cast<size_t>(st.st_size) + 1;
  buf->reserve(want);
  for (size_t step = want;; step = kBlockBytes) {
    auto got = read_more(fd->get(), *buf, step);
    if (!got) return unexpected("CSV row " + path.string() + ": " + got.error());
    if (*got < step) break;
  }
  size_t pos = 0;
  drop_bom(*buf, pos);
  CsvTable t;
  auto headers = parse_header(*buf, pos);
  if (!headers) return unexpected("CSV header " + path.string() + ": " + headers.error());
  t.headers = std::move(*headers);
  if (t.headers.empty()) return t;
  char* begin = buf->data() + pos;
  char* end = buf->data() + buf->size();
  if (static_cast<size_t>(end - begin) < 2 * kFilePieceBytes || std::memchr(begin, '"', static_cast<size_t>(end - begin))) {
    // Parsed in one pass: a rough count of records sizes the cell list once.
    const size_t lines = static_cast<size_t>(std::count(begin, end, '\n')) + 1;
    t.reserve_cells(lines * t.width());
  }
  if (auto err = parse_rows_split(t, begin, end, 1, false, kFilePieceBytes))
    return unexpected("CSV row " + path.string() + ": " + *err);
  t.adopt_buffer(std::move(buf));
  return t;
}

struct CsvChunkReader::State {
  fs::Path path;
  fs::UniqueFd fd;
  std::vector<std::string> headers;
  size_t chunk_rows = 0;
  std::string pending;  // bytes read; those from `pos` on are not handed out yet
  size_t pos = 0;
  bool eof = false;
  bool failed = false;
  bool strict = false;
  size_t next_record = 1;
};

CsvChunkReader::CsvChunkReader(std::unique_ptr<State> s) : state_(std::move(s)) {}
CsvChunkReader::~CsvChunkReader() = default;
CsvChunkReader::CsvChunkReader(CsvChunkReader&&) noexcept = default;
CsvChunkReader& CsvChunkReader::operator=(CsvChunkReader&&) noexcept = default;

const std::vector<std::string>& CsvChunkReader::headers() const { return state_->headers; }

std::optional<Expected<CsvTable, std::string>> CsvChunkReader::next() {
  State& s = *state_;
  if (s.failed || s.chunk_rows == 0 || s.headers.empty()) return std::nullopt;
  size_t found = 0;
  size_t cut = 0;
  while (true) {
    cut = static_cast<size_t>(scan_records(s.pending.data() + s.pos, s.pending.data() + s.pending.size(), s.chunk_rows,
                                           s.eof, found) -
                              s.pending.data());
    if (found == s.chunk_rows || s.eof) break;
    // Drop what earlier chunks took before reading on, so the buffer holds
    // about one chunk and one block.
    s.pending.erase(0, s.pos);
    s.pos = 0;
    auto got = read_more(s.fd.get(), s.pending, kBlockBytes);
    if (!got) {
      s.failed = true;
      return Expected<CsvTable, std::string>(unexpected("CSV row " + s.path.string() + ": " + got.error()));
    }
    if (*got == 0) s.eof = true;
  }
  if (found == 0) return std::nullopt;
  auto buf = std::make_shared<std::string>(s.pending.data() + s.pos, cut - s.pos);
  s.pos = cut;
  CsvTable t;
  t.headers = s.headers;
  t.reserve_cells(found * t.width());
  auto err = parse_rows_split(t, buf->data(), buf->data() + buf->size(), s.next_record, s.strict, kChunkPieceBytes);
  s.next_record += found;
  t.adopt_buffer(std::move(buf));
  if (err) {
    s.failed = true;
    return Expected<CsvTable, std::string>(unexpected("CSV row " + s.path.string() + ": " + *err));
  }
  return Expected<CsvTable, std::string>(std::move(t));
}

Expected<CsvChunkReader, std::string> csv_open_streaming(const fs::Path& path, size_t chunk_rows, bool strict) {
  auto fd = open_file(path);
  if (!fd) return unexpected(fd.error());
  auto s = std::make_unique<CsvChunkReader::State>();
  s->strict = strict;
  s->path = path;
  s->fd = std::move(*fd);
  s->chunk_rows = chunk_rows;
  // Read until the header record is complete.
  size_t found = 0, cut = 0;
  while (true) {
    cut = static_cast<size_t>(scan_records(s->pending.data(), s->pending.data() + s->pending.size(), 1, s->eof, found) -
                              s->pending.data());
    if (found == 1 || s->eof) break;
    auto got = read_more(s->fd.get(), s->pending, size_t{1} << 16);
    if (!got) return unexpected("CSV header " + path.string() + ": " + got.error());
    if (*got == 0) s->eof = true;
  }
  size_t pos = 0;
  drop_bom(s->pending, pos);
  std::string head = s->pending.substr(pos, cut - std::min(cut, pos));
  size_t hpos = 0;
  auto headers = parse_header(head, hpos);
  if (!headers) return unexpected("CSV header " + path.string() + ": " + headers.error());
  s->headers = std::move(*headers);
  s->pending.erase(0, cut);
  return CsvChunkReader(std::move(s));
}

// ---- cell readers ----

int parse_column_type_name(std::string_view n) {
  if (n == "int" || n == "integer") return 1;
  if (n == "float") return 2;
  if (n == "str" || n == "string") return 3;
  if (n == "bool" || n == "boolean") return 4;
  if (n == "date" || n == "datetime" || n == "validFrom" || n == "validTo") return 5;
  if (n == "typed") return 7;
  return 6;
}

namespace {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point ending at s[end) (valid UTF-8), and its start.
char32_t prev_code_point(std::string_view s, size_t end, size_t& start) {
  start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t p = start;
  return next_code_point(s, p);
}

}  // namespace

std::string_view trim_ws(std::string_view s) {
  if (s.empty()) return s;
  {
    const unsigned char f = static_cast<unsigned char>(s.front()), l = static_cast<unsigned char>(s.back());
    if (f > 0x20 && f < 0x80 && l > 0x20 && l < 0x80) return s;
  }
  size_t b = 0, e = s.size();
  while (b < e) {
    unsigned char c = static_cast<unsigned char>(s[b]);
    if (c < 0x80) {
      if (c == ' ' || (c >= 0x09 && c <= 0x0D)) { ++b; continue; }
      break;
    }
    size_t p = b;
    if (!is_unicode_space(next_code_point(s, p))) break;
    b = p;
  }
  while (e > b) {
    unsigned char c = static_cast<unsigned char>(s[e - 1]);
    if (c < 0x80) {
      if (c == ' ' || (c >= 0x09 && c <= 0x0D)) { --e; continue; }
      break;
    }
    size_t start = 0;
    if (!is_unicode_space(prev_code_point(s, e, start))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

bool is_decimal_int(std::string_view s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

bool read_i64(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  // Accumulates the magnitude; 2^63 itself is allowed for a negative value.
  // Below kSafe another digit cannot pass the limit, so only longer
  // numbers pay for the exact test.
  uint64_t v = 0;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  constexpr uint64_t kSafe = kLimit / 10 - 1;
  for (; i < s.size(); ++i) {
    const unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (d > 9) return false;
    if (v >= kSafe && v > (kLimit - d) / 10) return false;
    v = v * 10 + d;
  }
  if (neg) {
    out = v == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
    return true;
  }
  if (v == kLimit) return false;
  out = static_cast<int64_t>(v);
  return true;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(absl::string_view(a.data(), a.size()), absl::string_view(b.data(), b.size()));
}

}  // namespace

bool read_f64(std::string_view s, double& out) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return false;
  if ((body[0] < '0' || body[0] > '9') && body[0] != '.') {
    if (iequals(body, "inf") || iequals(body, "infinity")) {
      out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return true;
    }
    if (iequals(body, "nan")) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
  }
  // The digits are gathered as they are checked: up to 19 of them, without
  // an exponent, make an integer mantissa and a count of decimals.
  size_t i = 0, digits = 0, decimals = 0;
  uint64_t mantissa = 0;
  bool plain = true;
  auto digit = [&](char c) {
    if (digits < 19) mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
    else plain = false;
    ++digits;
  };
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') digit(body[i++]);
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
      digit(body[i++]);
      ++decimals;
    }
  }
  if (digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    plain = false;
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != body.size()) return false;
  // A mantissa of at most 2^53 and at most 22 decimals are both exact
  // doubles, so one correctly rounded division gives the correctly rounded
  // value, the one the full conversion finds.
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (plain && mantissa <= (uint64_t{1} << 53) && decimals <= 22) {
    double v = static_cast<double>(mantissa);
    if (decimals > 0) v /= kPowers[decimals];
    out = neg ? -v : v;
    return true;
  }
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (r.ptr != body.data() + body.size()) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as strtod gives them.
    std::string copy(body);
    v = std::strtod(copy.c_str(), nullptr);
  } else if (r.ec != std::errc()) {
    return false;
  }
  out = neg ? -v : v;
  return true;
}

std::optional<int64_t> parse_int_cell(std::string_view t) {
  if (auto v = parse_i64(t)) return v;
  auto f = parse_f64(t);
  if (!f || !std::isfinite(*f) || std::trunc(*f) != *f) return std::nullopt;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::fabs(*f) > kTwo63) return std::nullopt;
  if (*f >= kTwo63) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(*f);
}

std::optional<bool> parse_bool_cell(std::string_view t) {
  if (t.size() > 5) return std::nullopt;
  char low[5];
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    low[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view l(low, t.size());
  if (l == "true" || l == "t" || l == "yes" || l == "y" || l == "1") return true;
  if (l == "false" || l == "f" || l == "no" || l == "n" || l == "0") return false;
  return std::nullopt;
}

namespace {

// Reads 1+ digits at s[i]; false when none. At most `max_digits` digits.
bool read_uint(std::string_view s, size_t& i, uint32_t& out, size_t max_digits) {
  size_t start = i;
  uint64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < max_digits) v = v * 10 + uint64_t(s[i++] - '0');
  if (i == start) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// "%Y-%m-%d" at the start of `s`; sets `i` after it.
std::optional<Date> read_ymd(std::string_view s, size_t& i) {
  i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  uint32_t y = 0, m = 0, d = 0;
  if (!read_uint(s, i, y, 6) || i >= s.size() || s[i] != '-') return std::nullopt;
  ++i;
  if (!read_uint(s, i, m, 2) || i >= s.size() || s[i] != '-') return std::nullopt;
  ++i;
  if (!read_uint(s, i, d, 2)) return std::nullopt;
  return Date::from_ymd(neg ? -static_cast<int32_t>(y) : static_cast<int32_t>(y), m, d);
}

bool read_hms(std::string_view s, size_t i) {
  uint32_t h = 0, mi = 0, se = 0;
  if (!read_uint(s, i, h, 2) || h > 23 || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!read_uint(s, i, mi, 2) || mi > 59 || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!read_uint(s, i, se, 2) || se > 60) return false;
  return i == s.size();
}

std::optional<Date> date_of_millis(int64_t ms) {
  int64_t days = ms / 86'400'000;
  if (ms % 86'400'000 != 0 && ms < 0) --days;
  return Date::from_days(days);
}

}  // namespace

std::optional<Date> parse_date_cell(std::string_view t) {
  size_t i = 0;
  if (auto d = read_ymd(t, i)) {
    if (i == t.size()) return d;
    if ((t[i] == ' ' || t[i] == 'T') && read_hms(t, i + 1)) return d;
  }
  if (is_decimal_int(t)) {
    // Eight digits that spell a real calendar date are that date (a
    // compact YYYYMMDD stamp), not a count of milliseconds after 1970.
    if (t.size() == 8 && t[0] != '+' && t[0] != '-') {
      int32_t y = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
      uint32_t m = uint32_t((t[4] - '0') * 10 + (t[5] - '0'));
      uint32_t d = uint32_t((t[6] - '0') * 10 + (t[7] - '0'));
      if (y > 0)
        if (auto date = Date::from_ymd(y, m, d)) return date;
    }
    if (auto ms = parse_i64(t)) return date_of_millis(*ms);
  }
  auto f = parse_f64(t);
  if (!f || !std::isfinite(*f)) return std::nullopt;
  double ms = std::trunc(*f);
  if (std::fabs(ms) > 9.2e18) return std::nullopt;
  return date_of_millis(static_cast<int64_t>(ms));
}

// ---- typed columns ----

bool is_canonical_int(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  if (s[i] == '0' && s.size() - i > 1) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

FrameColumnType infer_column_kind(const CsvTable& table, size_t col, Inference rule) {
  const size_t rows = table.row_count();
  if (rows == 0) return FrameColumnType::String;
  bool saw_bool = false, saw_int = false, saw_float = false, all_canonical = true;
  for (size_t r = 0; r < rows; ++r) {
    const CsvCell& c = table.cell(r, col);
    if (c.null) continue;
    std::string_view t = trim_ws(c.text());
    if (t.empty()) continue;
    const char c0 = t[0];
    if ((c0 == 't' || c0 == 'T' || c0 == 'f' || c0 == 'F') && (iequals(t, "true") || iequals(t, "false"))) {
      saw_bool = true;
    } else if (parse_i64(t)) {
      saw_int = true;
      if (rule == Inference::Id && !is_canonical_int(c.text())) all_canonical = false;
    } else if (parse_f64(t)) {
      saw_float = true;
    } else {
      return FrameColumnType::String;
    }
  }
  if (saw_float) return FrameColumnType::Float64;
  if (saw_int) return all_canonical ? FrameColumnType::Int64 : FrameColumnType::String;
  if (saw_bool) return FrameColumnType::Boolean;
  return FrameColumnType::String;
}

namespace {

template <class T, class F>
ColumnData build_typed(const CsvTable& table, size_t col, F&& parse) {
  std::vector<std::optional<T>> out(table.row_count());
  for (size_t r = 0; r < out.size(); ++r) {
    const CsvCell& c = table.cell(r, col);
    if (c.null) continue;
    std::string_view t = trim_ws(c.text());
    if (t.empty()) continue;
    out[r] = parse(t);
  }
  return ColumnData(std::move(out));
}

}  // namespace

ColumnData build_column(const CsvTable& table, size_t col, FrameColumnType kind) {
  switch (kind) {
    case FrameColumnType::Int64: return build_typed<int64_t>(table, col, parse_int_cell);
    case FrameColumnType::Float64: return build_typed<double>(table, col, parse_f64);
    case FrameColumnType::Boolean: return build_typed<bool>(table, col, parse_bool_cell);
    case FrameColumnType::DateTime: return build_typed<Date>(table, col, parse_date_cell);
    case FrameColumnType::Values: {
      // Each cell names its own kind and is read untrimmed; a cell that is
      // no typed text is kept as the text it holds.
      ColumnData::ValueCells out(table.row_count());
      for (size_t r = 0; r < out.size(); ++r) {
        const CsvCell& c = table.cell(r, col);
        if (c.null) continue;
        std::optional<Value> v = parse_typed_text(c.text());
        out[r] = v ? std::move(*v) : Value::string(std::string(c.text()));
      }
      return ColumnData(std::move(out));
    }
    default: {
      ColumnData::StringCells out(table.row_count());
      for (size_t r = 0; r < out.size(); ++r) {
        const CsvCell& c = table.cell(r, col);
        if (!c.null) out[r].emplace(c.text());
      }
      return ColumnData(std::move(out));
    }
  }
}

bool narrow_to_unique_ids(ColumnData& column) {
  const ColumnData::Int64Cells* ints = column.int64s();
  if (!ints) return false;
  for (const auto& v : *ints)
    if (v && (*v < 0 || *v > int64_t{std::numeric_limits<uint32_t>::max()})) return false;
  ColumnData::UniqueIdCells out(ints->size());
  for (size_t i = 0; i < ints->size(); ++i)
    if ((*ints)[i]) out[i] = static_cast<uint32_t>(*(*ints)[i]);
  column = ColumnData(std::move(out));
  return true;
}

Expected<DataFrame, std::string> csv_to_columns(const CsvTable& table, std::span<const std::string> columns,
                                                const ColumnTypes& types,
                                                const absl::flat_hash_set<std::string>& id_columns) {
  std::vector<size_t> positions;
  positions.reserve(columns.size());
  for (const std::string& name : columns) {
    std::optional<size_t> col = table.find(name);
    if (!col) {
      std::string avail = "[";
      for (size_t i = 0; i < table.headers.size(); ++i) {
        if (i) avail += ", ";
        append_debug_quoted(avail, table.headers[i]);
      }
      avail += "]";
      return unexpected("Column '" + name + "' not found in CSV (available: " + avail + ")");
    }
    positions.push_back(*col);
  }
  // Columns are independent: each is typed and built on its own worker.
  std::vector<FrameColumnType> kinds(columns.size());
  std::vector<ColumnData> data(columns.size());
  tbb::parallel_for(size_t{0}, columns.size(), [&](size_t i) {
    const std::string& name = columns[i];
    int declared = 6;
    if (auto it = types.find(name); it != types.end()) declared = parse_column_type_name(it->second);
    kinds[i] = (declared >= 1 && declared <= 5) ? static_cast<FrameColumnType>(declared)
               : declared == 7                    ? FrameColumnType::Values
                                                  : infer_column_kind(table, positions[i],
                                                                      id_columns.contains(name) ? Inference::Id
                                                                                                : Inference::Plain);
    data[i] = build_column(table, positions[i], kinds[i]);
    if ((declared == 6 || declared == 1) && id_columns.contains(name) && narrow_to_unique_ids(data[i])) kinds[i] = FrameColumnType::UniqueId;
  });
  DataFrame frame;
  for (size_t i = 0; i < columns.size(); ++i)
    if (auto r = frame.add_column(columns[i], kinds[i], std::move(data[i])); !r)
      return unexpected("add_column failed: " + r.error());
  return frame;
}

}  // namespace ombrix::blueprint
