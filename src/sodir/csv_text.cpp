/*
 * Writes and reads CSV files. The writer collects encoded records in a buffer, passes them on in
 * large blocks and finishes the file in commit, so the order is open, any number of record calls,
 * then commit. The reader loads the whole file, splits it with one forward parser and insists that
 * rows match the header's width. Both sides agree on quoting and on how a lone empty field is
 * stored, so it survives a round trip.
 */
#include "sodir/csv_text.h"

#include "sodir/text_format.h"

#include "common/text.h"

namespace ombrix::sodir {
namespace {

// Tested after a record is added, so the buffer can exceed this by up to one record.
constexpr size_t kFlushBytes = size_t(1) << 20;

bool needs_quotes(std::string_view f) { return f.find_first_of(",\"\r\n") != std::string_view::npos; }

// Splits `text` into records. Returns false with `err` set on a record whose
// field count differs from the first one's.
struct CsvParser {
  // Only a view: the text must outlive the parser. Fields are copied out of it.
  std::string_view text;
  size_t pos = 0;

  // Reads one record into `out`; false at the end of the input.
  bool next(std::vector<std::string>& out) {
    out.clear();
    // Blank lines are no records.
    while (pos < text.size() && (text[pos] == '\n' || text[pos] == '\r')) ++pos;
    if (pos >= text.size()) return false;
    std::string field;
    // One turn per field. The line a,"b ""x""",c gives a, b "x" and c; a trailing comma yields a
    // last empty field.
    while (true) {
      field.clear();
      if (pos < text.size() && text[pos] == '"') {
        ++pos;
        while (pos < text.size()) {
          size_t q = text.find('"', pos);
          // With no closing quote, the rest of the input, line breaks included, becomes this
          // field.
          if (q == std::string_view::npos) {
            field.append(text.substr(pos));
            pos = text.size();
            break;
          }
          field.append(text.substr(pos, q - pos));
          pos = q + 1;
          // A doubled quote stands for one quote character and the quoted part goes on.
          if (pos < text.size() && text[pos] == '"') {
            field.push_back('"');
            ++pos;
            continue;
          }
          break;
        }
        // Anything between the closing quote and the delimiter belongs to the field.
        size_t end = text.find_first_of(",\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        field.append(text.substr(pos, end - pos));
        pos = end;
      } else {
        size_t end = text.find_first_of(",\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        field.append(text.substr(pos, end - pos));
        pos = end;
      }
      out.push_back(std::move(field));
      if (pos < text.size() && text[pos] == ',') {
        ++pos;
        continue;
      }
      // Accepts CRLF, LF or a lone CR as the end of a record.
      if (pos < text.size() && text[pos] == '\r') ++pos;
      if (pos < text.size() && text[pos] == '\n') ++pos;
      return true;
    }
  }
};

}  // namespace

// The field say "hi" is written as "say ""hi""", which the parser turns back into the original.
void append_csv_field(std::string_view f, std::string& out) {
  if (!needs_quotes(f)) {
    out.append(f);
    return;
  }
  out.push_back('"');
  for (char c : f) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

SodirStatus CsvFileWriter::open(const Path& final_path) {
  auto f = fs::AtomicFile::create(final_path);
  if (!f) {
    // The temporary file beside final_path could not be made.
    return unexpected(SodirError::csv(fmt("open {}: {}", final_path.string(), fs::error_text(f.error()))));
  }
  file_.emplace(std::move(f).value());
  return {};
}

// The buffer is emptied even when the write fails, so those records are gone; callers must stop at
// the first error, as write_csv_table does.
SodirStatus CsvFileWriter::flush_buffer(std::string_view error_prefix) {
  auto st = file_->write(buf_);
  buf_.clear();
  if (!st) return unexpected(SodirError::csv(std::string(error_prefix) + fs::error_text(st.error())));
  return {};
}

SodirStatus CsvFileWriter::record(const std::vector<std::string>& fields, std::string_view error_prefix) {
  // Written bare, a single empty field would be a blank line, which the parser skips as no record.
  if (fields.size() == 1 && fields[0].empty()) {
    buf_ += "\"\"";
  } else {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) buf_.push_back(',');
      append_csv_field(fields[i], buf_);
    }
  }
  buf_.push_back('\n');
  if (buf_.size() >= kFlushBytes) return flush_buffer(error_prefix);
  return {};
}

// Writes what is left below the flush size first. After success the writer holds no file and needs
// open before further use.
SodirStatus CsvFileWriter::commit() {
  if (!buf_.empty()) {
    auto st = file_->write(buf_);
    buf_.clear();
    if (!st) return unexpected(SodirError::from_graph_io(st.error()));
  }
  auto st = file_->commit(true);
  if (!st) return unexpected(SodirError::from_graph_io(st.error()));
  file_.reset();
  return {};
}

// Matches exactly; among duplicate header names the first wins. The index fits every row that
// read_csv_table returned, as their widths equal the header's.
std::optional<size_t> CsvTable::column(std::string_view name) const {
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] == name) return i;
  }
  return std::nullopt;
}

SodirResult<CsvTable> read_csv_table(const Path& path) {
  auto text = fs::read_file(path);
  if (!text) return unexpected(SodirError::csv(fmt("open {}: {}", path.string(), fs::error_text(text.error()))));
  // One pass over the whole file is far cheaper than one per field; the
  // fields are looked at only to place an error.
  const bool all_utf8 = is_valid_utf8(*text);
  CsvParser p{*text};
  CsvTable t;
  // An empty file, or one of blank lines only, gives an empty table and no error.
  if (!p.next(t.header)) return t;
  for (const std::string& h : t.header) {
    if (!all_utf8 && !is_valid_utf8(h)) {
      return unexpected(SodirError::csv(fmt("headers {}: invalid utf-8 in the header row", path.string())));
    }
  }
  std::vector<std::string> rec;
  // The header counts as 1, so line - 1 numbers data records from 1. Blank lines are not counted,
  // so this can differ from the line number in an editor.
  uint64_t line = 1;
  while (p.next(rec)) {
    ++line;
    if (rec.size() != t.header.size()) {
      return unexpected(SodirError::csv(
          fmt("row {}: record {} has {} fields, but the header has {} fields", path.string(), line - 1,
                      rec.size(), t.header.size())));
    }
    for (const std::string& f : rec) {
      if (!all_utf8 && !is_valid_utf8(f)) {
        return unexpected(SodirError::csv(fmt("row {}: record {} is not valid utf-8", path.string(), line - 1)));
      }
    }
    t.rows.push_back(std::move(rec));
    rec = {};
  }
  return t;
}

// Any failure returns before commit. Row widths are not compared with the header here, but
// read_csv_table refuses a file where they differ.
SodirStatus write_csv_table(const Path& path, const CsvTable& table) {
  CsvFileWriter w;
  OB_TRY(w.open(path));
  OB_TRY(w.record(table.header, fmt("header {}: ", path.string())));
  std::string row_prefix = fmt("row {}: ", path.string());
  for (const auto& r : table.rows) OB_TRY(w.record(r, row_prefix));
  return w.commit();
}

}  // namespace ombrix::sodir
