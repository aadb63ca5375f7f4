// Read access to submissions.zip: entries by index or exact name, whole
// entries read with their CRC-32 checked, at most a size cap inflated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "sec/sec_error.h"

namespace ombrix::sec {

class SubmissionsArchive {
 public:
  enum class EntryError : uint8_t { Missing, Unreadable, TooLarge };

  ~SubmissionsArchive();
  SubmissionsArchive(SubmissionsArchive&&) noexcept;
  SubmissionsArchive& operator=(SubmissionsArchive&&) noexcept;

  uint64_t entry_count() const;
  // The entry's name as stored; none when it cannot be read.
  std::optional<std::string> name(uint64_t index) const;
  std::optional<uint64_t> locate(const std::string& name) const;
  // The whole entry; over `max_bytes` uncompressed is TooLarge, unread.
  Expected<std::string, EntryError> read(uint64_t index, uint64_t max_bytes) const;

 private:
  friend SecResult<SubmissionsArchive> open_submissions_archive(const std::filesystem::path& path);
  struct Handle;
  explicit SubmissionsArchive(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

// Io when the file cannot be opened, Zip when its directory is unreadable.
SecResult<SubmissionsArchive> open_submissions_archive(const std::filesystem::path& path);

}  // namespace ombrix::sec
