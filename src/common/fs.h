// The engine's one small layer over the operating system's file calls.
//
// Every function reports failures as values: an I/O error built from errno
// (GraphError::io(IoError::from_errno(e))), or an IoError with a fixed text
// where the failure is ours (a short read, a value out of range).
//
// Rules the rest of the engine relies on:
// - Data files are created with mode 0600: graph data is never world-readable.
// - A file that may be mapped by another graph copy is never truncated or
//   rewritten in place: new contents go to a fresh file beside it, which is
//   then renamed over the old name (AtomicFile, write_file_atomic). A mapping
//   of the old file keeps seeing the old bytes; nobody gets SIGBUS.
// - Scratch directories are created exclusively under a random name, mode
//   0700, never accepted when they exist already, and removed only by the
//   ScratchDir that created them.
// - Names taken from data (type, property and side-file names) become path
//   components only through encode_name_component.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "graph/error.h"

namespace ombrix::fs {

using Path = std::filesystem::path;

inline constexpr mode_t kDataFileMode = 0600;
inline constexpr mode_t kScratchDirMode = 0700;

// The I/O error of the current errno value (or of `err`).
GraphError errno_error(int err);
GraphError last_errno_error();
// An I/O error with our own text (os_errno 0).
GraphError io_error(std::string text);
// The text of a failure of these functions as the system words it ("No such
// file or directory (os error 2)"), without the error variant's prefix.
std::string error_text(const GraphError& e);

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opening. All descriptors are close-on-exec.
Result<UniqueFd> open_read(const Path& path);        // read only; must exist
Result<UniqueFd> open_read_write(const Path& path);  // read/write; must exist, not truncated
// A new file, failing when anything exists at `path` (also a dangling link).
Result<UniqueFd> create_new_file(const Path& path, mode_t mode = kDataFileMode);
// A new file with a random name "<dir>/.<stem>.tmp-XXXXXX" beside `final_path`,
// created exclusively with mode 0600. The name is stored in `temp_path`.
Result<UniqueFd> create_temp_beside(const Path& final_path, Path& temp_path);

// Size of an open file in bytes.
Result<uint64_t> file_size(int fd);
// Sets the file length, retrying on EINTR. A length beyond the largest signed
// 64-bit file offset is an invalid-input error and never reaches the system.
Status set_file_length(int fd, uint64_t bytes);

// Positional reads and writes: loop over short transfers and EINTR. A read
// that meets the end of the file first fails with "unexpected end of file".
Status read_exact_at(int fd, void* buf, size_t n, uint64_t offset);
Status write_all_at(int fd, const void* buf, size_t n, uint64_t offset);
// Sequential write at the descriptor's position.
Status write_all(int fd, const void* buf, size_t n);
// fsync.
Status sync_file(int fd);

// The whole contents of a file.
Result<std::string> read_file(const Path& path);

// rename(2); replaces `to` atomically when it exists (never follows a link at `to`).
Status rename_path(const Path& from, const Path& to);
// Removes one file (not a directory). A missing file is not an error.
Status remove_file(const Path& path);

// A file written under a temporary name beside its final path and renamed
// into place by commit(). Dropping it before commit() removes the temporary
// file, so a failed write never leaves a partial file under the final name
// and never touches the file that was there before.
class AtomicFile {
 public:
  static Result<AtomicFile> create(const Path& final_path);
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&& o) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  int fd() const { return fd_.get(); }
  const Path& temp_path() const { return temp_; }
  const Path& final_path() const { return final_; }

  // Appends bytes at the current position.
  Status write(const void* buf, size_t n);
  Status write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }
  // Syncs the data (when `sync`), then renames the file to its final name.
  // The descriptor stays open (it now names the file at the final path) and
  // can be taken with take_fd().
  Status commit(bool sync = true);
  // The descriptor; after commit() the caller may keep using the file.
  UniqueFd take_fd() { return std::move(fd_); }
  // Removes the temporary file now (also done by the destructor).
  void abandon();

 private:
  AtomicFile(UniqueFd fd, Path temp, Path final_path)
      : fd_(std::move(fd)), temp_(std::move(temp)), final_(std::move(final_path)) {}
  UniqueFd fd_;
  Path temp_;
  Path final_;
  bool committed_ = false;
};

// Writes `bytes` to `path` through an AtomicFile (mode 0600, synced).
Status write_file_atomic(const Path& path, std::string_view bytes);
Status write_file_atomic(const Path& path, const void* data, size_t n);

// The system temporary directory ($TMPDIR when set and absolute, else /tmp).
Path temp_directory();

// A directory this process created exclusively (mkdtemp: random suffix,
// mode 0700). Dropping the last owner removes it with its contents; contents
// are removed without following symbolic links, so nothing outside the
// directory is ever deleted. keep() disowns it.
class ScratchDir {
 public:
  // "<parent>/<prefix>XXXXXX" with six random characters. `prefix` must be a
  // single path component (use encode_name_component for names from data).
  // The parent must exist; it is never created nor removed.
  static Result<ScratchDir> create(const Path& parent, std::string_view prefix);
  // "<temp_directory()>/ombrix_<kind>_<pid>_<nanoseconds>_XXXXXX", e.g. kind
  // "spill" or "disk".
  static Result<ScratchDir> create_in_temp(std::string_view kind);

  ScratchDir(ScratchDir&& o) noexcept;
  ScratchDir& operator=(ScratchDir&& o) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const Path& path() const { return path_; }
  bool owned() const { return owned_; }
  // Removes the directory and everything in it now. Idempotent.
  Status remove();
  // The directory is left in place when this object is dropped.
  void keep() { owned_ = false; }

 private:
  explicit ScratchDir(Path p) : path_(std::move(p)), owned_(true) {}
  Path path_;
  bool owned_ = false;
};

// Shared between graph copies: the last copy released removes the directory.
using SharedScratchDir = std::shared_ptr<ScratchDir>;

// Removes `dir` and its contents without following symbolic links (a link is
// removed, not its target). Used by ScratchDir; exposed for tests and for
// owners that track a directory they created themselves.
Status remove_tree(const Path& dir);

// How encode_name_component spells a name.
// - Strict: bytes in [A-Za-z0-9_-] stay, every other byte becomes "%XX"
//   (upper-case hex; "%" itself is "%25", "." is "%2E"). For the engine's own
//   files, whose names nobody reads.
// - Readable: for files people open (export directories): every byte stays
//   except "%", "/", "\\", the control characters (below 0x20 and 0x7F) and
//   a leading "." (so "." and ".." too), which become "%XX". "Person" stays
//   "Person", "../x" becomes "%2E.%2Fx", a UTF-8 name keeps its letters.
// - Joinable: Strict with "_" escaped too ("%5F"), so that names joined by
//   "_" into one file name split back unambiguously ("A_b" + "c" and
//   "A" + "b_c" stay apart). Letters, digits and "-" stay.
enum class NameStyle : uint8_t { Strict, Readable, Joinable };

// Encodes any name (type, property, side-file name: arbitrary bytes) as one
// safe path component in the given style. The empty name is "%". The result
// never contains "/" or NUL, is never "." or "..", and two different names
// never share an encoding in one style ("a b" -> "a%20b", "a_b" -> "a_b"
// strictly). So "__id__" stays "__id__". In the Strict and Joinable styles a
// long name gets a shortened component of at most 96 bytes, which keeps the
// names apart but does not decode (whoever reads the name back keeps it
// inside the file); a Readable encoding longer than the file system's limit
// (255 bytes on most) fails when the file is created ("File name too long").
std::string encode_name_component(std::string_view name, NameStyle style = NameStyle::Strict);
// The inverse; none for text that no name encodes to in that style (also
// for a shortened component).
std::optional<std::string> decode_name_component(std::string_view component,
                                                 NameStyle style = NameStyle::Strict);

// Creates `dir` and every missing ancestor (mode 0777 less the process's
// file-creation mask); a directory that exists already is no error.
Status make_directories(const Path& dir);
// fsync of a directory (its entries: created, renamed, removed names).
Status sync_directory(const Path& dir);
// Swaps the two names atomically (renameat2 RENAME_EXCHANGE): both must exist.
Status exchange_paths(const Path& a, const Path& b);
// Renames `from` to `to`, failing when `to` exists (RENAME_NOREPLACE).
Status rename_no_replace(const Path& from, const Path& to);

// Writes `bytes` to `path` in place: created (with `mode` less the
// file-creation mask) or truncated, then written. Only for files that no
// mapping reads (export files); a failure can leave a partial file.
Status write_file_in_place(const Path& path, std::string_view bytes, mode_t mode = 0666);

}  // namespace ombrix::fs
