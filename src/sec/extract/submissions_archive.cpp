/*
 * Opens a zip archive read-only through libzip and hands out entry names, indexes and whole
 * decompressed entries. open_submissions_archive creates the Handle that owns the zip_t, and the
 * methods work through that handle. Indexes given to name and read come from locate or lie below
 * entry_count. A moved-from archive holds no handle, so it may only be assigned to or destroyed.
 */
#include "sec/extract/submissions_archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>

namespace ombrix::sec {

struct SubmissionsArchive::Handle {
  zip_t* zip = nullptr;
  ~Handle() {
    // Discarding closes the archive without writing anything, and with it the descriptor that
    // zip_fdopen took over.
    if (zip) zip_discard(zip);
  }
};

SubmissionsArchive::SubmissionsArchive(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
SubmissionsArchive::~SubmissionsArchive() = default;
SubmissionsArchive::SubmissionsArchive(SubmissionsArchive&&) noexcept = default;
SubmissionsArchive& SubmissionsArchive::operator=(SubmissionsArchive&&) noexcept = default;

SecResult<SubmissionsArchive> open_submissions_archive(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(io_error_from_errno(errno));
  int err = 0;
  // zip_fdopen takes the descriptor over on success only.
  zip_t* z = zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) {
    ::close(fd);
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return unexpected(SecError::zip(text));
  }
  auto h = std::make_unique<SubmissionsArchive::Handle>();
  h->zip = z;
  return SubmissionsArchive(std::move(h));
}

uint64_t SubmissionsArchive::entry_count() const {
  zip_int64_t n = zip_get_num_entries(h_->zip, 0);
  return n < 0 ? 0 : uint64_t(n);
}

std::optional<std::string> SubmissionsArchive::name(uint64_t index) const {
  const char* n = zip_get_name(h_->zip, index, ZIP_FL_ENC_RAW);
  if (!n) return std::nullopt;
  return std::string(n);
}

std::optional<uint64_t> SubmissionsArchive::locate(const std::string& name) const {
  // Raw encoding compares the stored bytes, the same form that name returns, so the two agree on
  // spelling.
  zip_int64_t i = zip_name_locate(h_->zip, name.c_str(), ZIP_FL_ENC_RAW);
  if (i < 0) return std::nullopt;
  return uint64_t(i);
}

Expected<std::string, SubmissionsArchive::EntryError> SubmissionsArchive::read(uint64_t index,
                                                                              uint64_t max_bytes) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(h_->zip, index, 0, &st) != 0) {
    return unexpected(zip_error_code_zip(zip_get_error(h_->zip)) == ZIP_ER_NOENT ||
                              zip_error_code_zip(zip_get_error(h_->zip)) == ZIP_ER_DELETED
                          ? EntryError::Missing
                          : EntryError::Unreadable);
  }
  // A stated size over the cap is refused before anything is inflated, which also bounds the
  // reserve below. An unknown size stays 0 from zip_stat_init.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > max_bytes) return unexpected(EntryError::TooLarge);
  zip_file_t* f = zip_fopen_index(h_->zip, index, 0);
  if (!f) {
    int code = zip_error_code_zip(zip_get_error(h_->zip));
    return unexpected(code == ZIP_ER_NOENT || code == ZIP_ER_DELETED ? EntryError::Missing : EntryError::Unreadable);
  }
  std::string out;
  out.reserve(size_t(st.size));
  char buf[65536];
  // Read to the end even past the stated size: the CRC is checked there, and
  // a stated size that lies still cannot make us inflate beyond the cap.
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      zip_fclose(f);
      return unexpected(EntryError::Unreadable);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
    // The overshoot stays within one buffer: with a cap of 100000, full reads of 65536 bytes stop
    // at 131072, on the second.
    if (out.size() > max_bytes) {
      zip_fclose(f);
      return unexpected(EntryError::TooLarge);
    }
  }
  if (zip_fclose(f) != 0) return unexpected(EntryError::Unreadable);
  return out;
}

}  // namespace ombrix::sec
