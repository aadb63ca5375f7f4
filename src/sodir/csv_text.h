// The CSV form of the offshore dataset files: comma, double quote, a field
// quoted only when it holds a comma, quote, CR or LF, records ending in a
// line feed. The writer replaces its file atomically (temporary file beside
// it, created exclusively without following links, synced, renamed), so a
// crash leaves the old file, never a truncated one. The reader is strict:
// every record has the header's field count and every field is UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "sodir/catalog.h"
#include "sodir/error.h"

namespace ombrix::sodir {

class CsvFileWriter {
 public:
  // Csv "open {temp path}: {system text}" when the temporary file cannot be made.
  SodirStatus open(const Path& final_path);
  // One record; a failed write is Csv `error_prefix` + the system text.
  SodirStatus record(const std::vector<std::string>& fields, std::string_view error_prefix);
  // Flushes, syncs and renames over the final path (Io on failure).
  SodirStatus commit();

 private:
  SodirStatus flush_buffer(std::string_view error_prefix);
  std::optional<fs::AtomicFile> file_;
  std::string buf_;
};

void append_csv_field(std::string_view field, std::string& out);

struct CsvTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;

  std::optional<size_t> column(std::string_view name) const;
};

SodirResult<CsvTable> read_csv_table(const Path& path);
SodirStatus write_csv_table(const Path& path, const CsvTable& table);

}  // namespace ombrix::sodir
