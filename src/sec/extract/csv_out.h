// The CSV writer of the SEC tables: comma separator, a field quoted only when
// it holds a comma, a double quote, CR or LF (inner quotes doubled), every
// record ended by one LF, bytes written as given. Each file has a fixed field
// count (its header's); a record of another length is refused.
//
// Output is buffered. A full buffer is written behind the caller, on its own
// thread, while the next one fills: the calling thread of an extraction
// formats nothing and should not wait on the disk either. A write error is
// therefore reported by a later record or by flush, and then by every call;
// a failed write leaves the file as far as it got.
#pragma once

#include <cstddef>
#include <filesystem>
#include <future>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ombrix::sec {

class CsvOut {
 public:
  CsvOut() = default;
  CsvOut(CsvOut&& o) noexcept;
  CsvOut& operator=(CsvOut&& o) noexcept;
  CsvOut(const CsvOut&) = delete;
  CsvOut& operator=(const CsvOut&) = delete;
  ~CsvOut();

  // Creates or truncates the file (0666 before the process mask). The error
  // is the system's text.
  static Expected<CsvOut, std::string> create(const std::filesystem::path& path, size_t buffer_bytes);

  // The first record fixes the field count of the file.
  Expected<void, std::string> write_record(std::span<const std::string_view> fields);
  // Whole records already formatted by append_csv_record, each of this
  // file's field count (the caller checked it); the bytes go out as given.
  Expected<void, std::string> append_records(std::string_view text);
  // Waits for the write behind, then writes the rest.
  Expected<void, std::string> flush();

 private:
  Expected<void, std::string> drain();
  Expected<void, std::string> drain_behind();
  Expected<void, std::string> settle();

  int fd_ = -1;
  size_t capacity_ = 0;
  size_t field_count_ = 0;  // 0 until the first record
  std::string buf_;
  std::string writing_;  // the bytes of the write in flight
  std::future<Expected<void, std::string>> in_flight_;
  std::string behind_error_;  // the first failed write behind; empty when none
};

// Appends one field in the dialect above.
void append_csv_field(std::string& out, std::string_view field);
// Appends one whole record (fields, separators and the LF) in that dialect.
void append_csv_record(std::string& out, std::span<const std::string_view> fields);
// The refusal of a record whose length is not the file's.
std::string field_count_error(size_t got, size_t want);

}  // namespace ombrix::sec
