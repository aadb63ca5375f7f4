/*
 * Builds, stores and checks a list of file sizes and CRC-32 values for a directory tree. of_tree
 * walks the tree and hands each file to crc_of_open_file, which reads it in pieces on the worker
 * pool. write turns the resulting map into one byte string that ends in its own CRC, and read
 * accepts such bytes only after that CRC and each field have passed their checks. verify then
 * compares a file with its entry, size first and contents second. Failures travel back as text
 * that the callers prefix with the file's name.
 */
#include "graph/io/dir_checksums.h"

#include "graph/io/graph_file_checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace ombrix {

namespace {

// "OBQDSUMS", version, file count, then per file: name length (u64), name,
// size (u64), CRC-32 (u32); last the CRC-32 of everything before it.
constexpr char kMagic[8] = {'O', 'B', 'Q', 'D', 'S', 'U', 'M', 'S'};
constexpr uint32_t kVersion = 1;
// Far above any real tree; a count beyond it is damage, not a list.
constexpr uint64_t kMaxFiles = uint64_t{1} << 24;

// The one CRC-32 of saved files, over any pointer and length.
uint32_t crc_of(const void* data, size_t n, uint32_t crc = 0) {
  // Passing the CRC of the bytes so far as `crc` continues it, so a file can be summed buffer by
  // buffer. A start value comes from a call over zero bytes.
  return crc32_of(std::span(static_cast<const uint8_t*>(data), n), crc);
}

template <class T>
void put_le(std::string& out, T v) {
  // Shifting instead of copying memory fixes the order on disk whatever the host's: the u32
  // 0x01020304 goes out as 04 03 02 01.
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads fields in the order write puts them. `at` must not pass the end of `bytes`, or the
// subtractions below would wrap; a read that does not fit returns false and leaves `at` where it
// was.
struct Cursor {
  std::string_view bytes;
  size_t at = 0;
  template <class T>
  bool le(T& v) {
    if (bytes.size() - at < sizeof(T)) return false;
    v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= T(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
    at += sizeof(T);
    return true;
  }
  bool text(std::string& s, uint64_t n) {
    // The length comes from the file and may be huge, so it is compared with what is left; `at +
    // n` could overflow and pass.
    if (bytes.size() - at < n) return false;
    s.assign(bytes.substr(at, n));
    at += n;
    return true;
  }
};

std::string damaged_list(std::string_view why) {
  return std::string(kDirChecksumsFile) + ": damaged checksum list (" + std::string(why) + ")";
}

}  // namespace

// Reads the file front to back on the calling thread, counting the size from the bytes it got
// rather than from a stat.
Expected<DirChecksums::Entry, std::string> checksum_file(const fs::Path& path) {
  auto fd = fs::open_read(path);
  if (!fd) return unexpected(fs::error_text(fd.error()));
  DirChecksums::Entry e;
  e.crc = crc_of(nullptr, 0);
  std::vector<char> buf(size_t{1} << 20);
  for (;;) {
    ssize_t r = ::read(fd->get(), buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return unexpected(fs::error_text(fs::last_errno_error()));
    }
    if (r == 0) break;
    e.crc = crc_of(buf.data(), static_cast<size_t>(r), e.crc);
    e.size += static_cast<uint64_t>(r);
  }
  return e;
}

namespace {

// The piece of a file one task reads.
constexpr uint64_t kPiece = uint64_t{8} << 20;

// The CRC-32 of bytes [at, at + n) of the open file.
Expected<uint32_t, std::string> crc_of_range(int fd, uint64_t at, uint64_t n) {
  // For n = 0 the buffer is empty and the loop is skipped, which leaves the CRC of no bytes.
  std::vector<uint8_t> buf(std::min<uint64_t>(n, uint64_t{1} << 20));
  uint32_t crc = crc_of(nullptr, 0);
  while (n > 0) {
    const ssize_t r = ::pread(fd, buf.data(), std::min<uint64_t>(n, buf.size()), static_cast<off_t>(at));
    if (r < 0) {
      if (errno == EINTR) continue;
      return unexpected(fs::error_text(fs::last_errno_error()));
    }
    // pread returns 0 only at the end of the file, here with n bytes still owed; without this
    // return the loop would not end.
    if (r == 0) return unexpected(std::string("shorter than saved"));
    crc = crc_of(buf.data(), static_cast<size_t>(r), crc);
    at += static_cast<uint64_t>(r);
    n -= static_cast<uint64_t>(r);
  }
  return crc;
}

}  // namespace

Expected<uint32_t, std::string> crc_of_open_file(int fd, uint64_t size) {
  // Rounds up: 20 MiB gives three pieces of 8, 8 and 4 MiB. An empty file still gets one piece, of
  // length 0.
  const uint64_t pieces = std::max<uint64_t>(1, (size + kPiece - 1) / kPiece);
  const auto piece_len = [&](uint64_t i) { return std::min(kPiece, size - std::min(size, i * kPiece)); };
  std::vector<Expected<uint32_t, std::string>> crcs(pieces, uint32_t{0});
  // pread takes its own offset, so the tasks share one descriptor without disturbing each other's
  // position.
  tbb::parallel_for(uint64_t{0}, pieces, [&](uint64_t i) { crcs[i] = crc_of_range(fd, i * kPiece, piece_len(i)); });
  uint32_t crc = crc_of(nullptr, 0);
  for (uint64_t i = 0; i < pieces; ++i) {
    if (!crcs[i]) return unexpected(crcs[i].error());
    // Joining two CRCs needs the length of the right-hand piece, and the pieces must be joined in
    // file order.
    crc = crc32_combine_of(crc, *crcs[i], piece_len(i));
  }
  return crc;
}

Expected<DirChecksums, std::string> DirChecksums::of_tree(const fs::Path& dir, bool sync) {
  std::vector<std::pair<std::string, fs::Path>> files;
  std::vector<fs::Path> dirs{dir};
  std::error_code ec;
  auto it = std::filesystem::recursive_directory_iterator(dir, ec);
  if (ec) return unexpected(dir.string() + ": " + ec.message());
  for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return unexpected(dir.string() + ": " + ec.message());
    // Must come before the directory and regular-file tests, which follow links and would list a
    // link's target as a file of the tree.
    if (it->is_symlink(ec)) continue;
    if (it->is_directory(ec)) {
      // The walk meets a directory before its contents, so going through this list backwards syncs
      // children before parents and `dir` last.
      dirs.push_back(it->path());
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    std::string name = it->path().lexically_relative(dir).generic_string();
    // The list cannot hold its own checksum. Names are relative to `dir`, so only a list at the
    // top is skipped, not a file of that name deeper down.
    if (name == kDirChecksumsFile) continue;
    files.emplace_back(std::move(name), it->path());
  }
  // A failed increment makes the iterator equal to the end, so the loop stops and the error is
  // caught here. Without this check a partial walk would pass for a full list.
  if (ec) return unexpected(dir.string() + ": " + ec.message());
  // Every file at once on the pool (and the pieces of a large one): the
  // read is the page cache's rate, the syncs' waits overlap.
  std::vector<Expected<Entry, std::string>> sums(files.size(), Entry{});
  // Each task writes only its own slot of `sums`, so no lock is needed; errors are looked at after
  // all tasks are done.
  tbb::parallel_for(size_t{0}, files.size(), [&](size_t i) {
    auto fd = fs::open_read(files[i].second);
    if (!fd) {
      sums[i] = unexpected(fs::error_text(fd.error()));
      return;
    }
    auto size = fs::file_size(fd->get());
    if (!size) {
      sums[i] = unexpected(fs::error_text(size.error()));
      return;
    }
    auto crc = crc_of_open_file(fd->get(), *size);
    if (!crc) {
      sums[i] = unexpected(crc.error());
      return;
    }
    if (sync)
      if (auto s = fs::sync_file(fd->get()); !s) {
        sums[i] = unexpected(fs::error_text(s.error()));
        return;
      }
    sums[i] = Entry{*size, *crc};
  });
  DirChecksums out;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!sums[i]) return unexpected(files[i].first + ": " + sums[i].error());
    out.files_.insert_or_assign(std::move(files[i].first), *sums[i]);
  }
  // The directories after their files: each holds the names of files
  // already on the disk.
  if (sync)
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d)
      if (auto fd = ::open(d->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        // Closes the descriptor on the early error return as well.
        fs::UniqueFd guard(fd);
        if (auto s = fs::sync_file(fd); !s) return unexpected(d->string() + ": " + fs::error_text(s.error()));
      } else {
        return unexpected(d->string() + ": " + fs::error_text(fs::last_errno_error()));
      }
  return out;
}

// Entries are sorted because the hash map's order is not fixed: equal lists give equal bytes.
Expected<void, std::string> DirChecksums::write(const fs::Path& dir) const {
  std::vector<const std::pair<const std::string, Entry>*> sorted;
  sorted.reserve(files_.size());
  for (const auto& kv : files_) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out(kMagic, sizeof kMagic);
  put_le<uint32_t>(out, kVersion);
  put_le<uint64_t>(out, sorted.size());
  for (const auto* kv : sorted) {
    put_le<uint64_t>(out, kv->first.size());
    out += kv->first;
    put_le<uint64_t>(out, kv->second.size);
    put_le<uint32_t>(out, kv->second.crc);
  }
  // The CRC is computed before its four bytes are appended, so it covers everything from the magic
  // to the last entry.
  put_le<uint32_t>(out, crc_of(out.data(), out.size()));
  if (auto s = fs::write_file_atomic(dir / kDirChecksumsFile, out); !s)
    return unexpected("Failed to write " + std::string(kDirChecksumsFile) + ": " + fs::error_text(s.error()));
  return {};
}

// Has three outcomes: a list, an empty optional when no list exists, and an error when one exists
// but cannot be used.
Expected<std::optional<DirChecksums>, std::string> DirChecksums::read(const fs::Path& dir) {
  const fs::Path path = dir / kDirChecksumsFile;
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as a list that is present and fails in
  // the read below instead of passing as absent.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<DirChecksums>();
    return unexpected(std::string(kDirChecksumsFile) + ": " + fs::error_text(fs::last_errno_error()));
  }
  auto bytes = fs::read_file(path);
  if (!bytes) return unexpected(std::string(kDirChecksumsFile) + ": " + fs::error_text(bytes.error()));
  const std::string_view all(*bytes);
  // The smallest list, with no entries, is 8 + 4 + 8 + 4 = 24 bytes. This bound also keeps the
  // `size() - 4` below from wrapping.
  if (all.size() < sizeof kMagic + 4 + 8 + 4 || all.substr(0, sizeof kMagic) != std::string_view(kMagic, sizeof kMagic))
    return unexpected(damaged_list("not a checksum list"));
  Cursor tail{all.substr(all.size() - 4)};
  uint32_t stored = 0;
  (void)tail.le(stored);
  if (crc_of(all.data(), all.size() - 4) != stored) return unexpected(damaged_list("checksum mismatch"));
  // Starts after the magic and leaves out the stored CRC, so no entry can take those last four
  // bytes as its own.
  Cursor c{all.substr(0, all.size() - 4), sizeof kMagic};
  uint32_t version = 0;
  uint64_t count = 0;
  if (!c.le(version) || !c.le(count)) return unexpected(damaged_list("truncated"));
  if (version != kVersion) return unexpected(damaged_list("unknown version " + std::to_string(version)));
  // Checked before the reserve, which would otherwise ask for memory by an unbounded number.
  if (count > kMaxFiles) return unexpected(damaged_list("file count out of range"));
  DirChecksums out;
  out.files_.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t len = 0;
    std::string name;
    Entry e;
    // An entry named "a/b" takes 8 + 3 + 8 + 4 = 23 bytes.
    if (!c.le(len) || !c.text(name, len) || !c.le(e.size) || !c.le(e.crc)) return unexpected(damaged_list("truncated"));
    // Names stay inside the directory: a list that points elsewhere is not
    // one this system wrote.
    const fs::Path rel(name);
    // The test is by path component, so "a..b" is accepted and "a/../b" is not.
    if (name.empty() || rel.is_absolute() ||
        std::any_of(rel.begin(), rel.end(), [](const fs::Path& part) { return part == ".."; }))
      return unexpected(damaged_list("a name outside the directory"));
    out.files_.insert_or_assign(std::move(name), e);
  }
  return std::optional<DirChecksums>(std::move(out));
}

Expected<void, std::string> DirChecksums::verify(const fs::Path& dir, std::string_view name) const {
  auto it = files_.find(std::string(name));
  if (it == files_.end()) return {};
  const fs::Path path = dir / fs::Path(std::string(name));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return unexpected(std::string(name) + ": missing from the saved directory (" +
                      fs::error_text(fs::last_errno_error()) + ")");
  // Comparing lengths first lets a cut or grown file fail without being read.
  if (static_cast<uint64_t>(st.st_size) != it->second.size)
    return unexpected(std::string(name) + ": damaged file (" + std::to_string(st.st_size) + " bytes, saved with " +
                      std::to_string(it->second.size) + ")");
  auto now = checksum_file(path);
  if (!now) return unexpected(std::string(name) + ": " + now.error());
  if (now->crc != it->second.crc) return unexpected(std::string(name) + ": damaged file (checksum mismatch)");
  return {};
}

Expected<void, std::string> DirChecksums::verify_all(const fs::Path& dir) const {
  std::vector<std::string_view> names;
  names.reserve(files_.size());
  for (const auto& kv : files_) names.push_back(kv.first);
  // The views point into the map's keys, which stay put as the map is not changed here. Sorting
  // makes the first failure reported the same on each run.
  std::sort(names.begin(), names.end());
  for (std::string_view n : names)
    if (auto ok = verify(dir, n); !ok) return ok;
  return {};
}

}  // namespace ombrix
