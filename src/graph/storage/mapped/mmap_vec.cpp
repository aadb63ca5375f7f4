#include "graph/storage/mapped/mmap_vec.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ombrix {
namespace mmap_detail {

void fatal(const std::string& message) {
  std::fprintf(stderr, "ombrix: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

void index_out_of_bounds() { fatal("MmapOrVec index out of bounds"); }

int advice_dont_need() { return MADV_DONTNEED; }
int advice_sequential() { return MADV_SEQUENTIAL; }

namespace {

uint64_t page_size() {
  static const uint64_t size = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<uint64_t>(p) : uint64_t{4096};
  }();
  return size;
}

// The page-aligned range covering [p, p + n): start rounded down, length grown
// by the same amount; a length of 0 becomes 1.
struct PageRange {
  void* start;
  size_t len;
};
PageRange page_range(uint8_t* p, uint64_t n) {
  auto addr = reinterpret_cast<uintptr_t>(p);
  uintptr_t start = addr & ~static_cast<uintptr_t>(page_size() - 1);
  uint64_t len = n + (addr - start);
  return {reinterpret_cast<void*>(start), static_cast<size_t>(len == 0 ? 1 : len)};
}

// The whole file from offset 0, shared, read/write; 0 bytes are asked as 1.
uint8_t* map_file(int fd, uint64_t bytes, int& err) {
  void* p = ::mmap(nullptr, static_cast<size_t>(bytes == 0 ? 1 : bytes),
                   PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    err = errno;
    return nullptr;
  }
  return static_cast<uint8_t*>(p);
}

void unmap(uint8_t* p, uint64_t mapped) {
  if (!p) return;
  auto r = page_range(p, mapped);
  ::munmap(r.start, r.len);
}

std::string errno_text(int err) { return IoError::from_errno(err).message(); }

}  // namespace

MappedFile::MappedFile(MappedFile&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::move(o.fd_)),
      private_(o.private_),
      data_(std::exchange(o.data_, nullptr)),
      mapped_bytes_(std::exchange(o.mapped_bytes_, 0)),
      file_bytes_(std::exchange(o.file_bytes_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    fd_ = std::move(o.fd_);
    private_ = o.private_;
    data_ = std::exchange(o.data_, nullptr);
    mapped_bytes_ = std::exchange(o.mapped_bytes_, 0);
    file_bytes_ = std::exchange(o.file_bytes_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() {
  unmap(data_, mapped_bytes_);
  data_ = nullptr;
  mapped_bytes_ = 0;
  fd_.reset();
}

Result<MappedFile> MappedFile::create(const fs::Path& path, uint64_t bytes, const void* init,
                                      uint64_t init_bytes) {
  // The new file is built under a temporary name and renamed over `path`, so
  // a file already there (perhaps mapped by another graph copy) is replaced,
  // never truncated under that copy's mapping.
  OB_ASSIGN_OR_RETURN(auto tmp, fs::AtomicFile::create(path));
  OB_TRY(fs::set_file_length(tmp.fd(), bytes));
  int err = 0;
  uint8_t* p = map_file(tmp.fd(), bytes, err);
  if (!p) return unexpected(fs::errno_error(err));
  uint64_t mapped = bytes == 0 ? 1 : bytes;
  if (init_bytes > 0) {
    std::memcpy(p, init, static_cast<size_t>(init_bytes));
    auto r = page_range(p, mapped);
    if (::msync(r.start, r.len, MS_ASYNC) != 0) {
      err = errno;
      unmap(p, mapped);
      return unexpected(fs::errno_error(err));
    }
  }
  if (auto s = tmp.commit(/*sync=*/false); !s) {
    unmap(p, mapped);
    return unexpected(std::move(s).error());
  }
  MappedFile f;
  f.path_ = path;
  f.fd_ = tmp.take_fd();
  f.data_ = p;
  f.mapped_bytes_ = mapped;
  f.file_bytes_ = bytes;
  return f;
}

Result<MappedFile> MappedFile::open_private(const fs::Path& path, uint64_t len, uint64_t width,
                                            bool byte_buffer) {
  return open_as(path, len, width, byte_buffer, true);
}

Result<MappedFile> MappedFile::open(const fs::Path& path, uint64_t len, uint64_t width,
                                    bool byte_buffer) {
  return open_as(path, len, width, byte_buffer, false);
}

Result<MappedFile> MappedFile::open_as(const fs::Path& path, uint64_t len, uint64_t width, bool byte_buffer,
                                       bool priv) {
  OB_ASSIGN_OR_RETURN(auto fd, priv ? fs::open_read(path) : fs::open_read_write(path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return unexpected(fs::last_errno_error());
  if (!S_ISREG(st.st_mode)) return unexpected(fs::io_error("Not a regular file"));
  auto size = static_cast<uint64_t>(st.st_size);
  uint64_t need = 0;
  if (!mul_bytes(len, width, need) || size < need) {
    if (byte_buffer) return unexpected(fs::io_error("File too small for byte buffer"));
    return unexpected(fs::io_error("File too small: " + std::to_string(size) + " bytes for " +
                                   std::to_string(len) + " elements of size " +
                                   std::to_string(width)));
  }
  int err = 0;
  uint8_t* p = nullptr;
  if (priv) {
    // Read-only descriptor, private pages: a write to the mapping never
    // reaches the file.
    void* m = ::mmap(nullptr, static_cast<size_t>(size == 0 ? 1 : size), PROT_READ | PROT_WRITE, MAP_PRIVATE,
                     fd.get(), 0);
    if (m == MAP_FAILED) return unexpected(fs::last_errno_error());
    p = static_cast<uint8_t*>(m);
  } else {
    p = map_file(fd.get(), size, err);
    if (!p) return unexpected(fs::errno_error(err));
  }
  MappedFile f;
  f.path_ = path;
  f.fd_ = std::move(fd);
  f.private_ = priv;
  f.data_ = p;
  f.mapped_bytes_ = size == 0 ? 1 : size;
  f.file_bytes_ = size;
  return f;
}

Status MappedFile::remap(uint64_t bytes) {
  int err = 0;
  uint8_t* p = map_file(fd_.get(), bytes, err);
  if (!p)
    return unexpected(GraphError::internal(
        "MmapVec::push", "mmap remap failed for " + path_.native() + ": " + errno_text(err)));
  // The old mapping goes only after the new one exists: both show the same
  // file, so no element is copied.
  unmap(data_, mapped_bytes_);
  data_ = p;
  mapped_bytes_ = bytes == 0 ? 1 : bytes;
  return {};
}

Status MappedFile::grow(uint64_t new_bytes) {
  if (private_) {
    // The saved file keeps its length: the contents move to anonymous
    // memory, where the vector grows from now on.
    void* p = ::mmap(nullptr, static_cast<size_t>(new_bytes == 0 ? 1 : new_bytes), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
      return unexpected(GraphError::internal("MmapVec::push", "mmap remap failed for " + path_.native() + ": " +
                                                                  errno_text(errno)));
    std::memcpy(p, data_, static_cast<size_t>(std::min(file_bytes_, new_bytes)));
    unmap(data_, mapped_bytes_);
    fd_.reset();
    data_ = static_cast<uint8_t*>(p);
    mapped_bytes_ = new_bytes == 0 ? 1 : new_bytes;
    file_bytes_ = new_bytes;
    return {};
  }
  if (auto s = fs::set_file_length(fd_.get(), new_bytes); !s) {
    const auto* io = s.error().get_if<graph_error::FileIo>();
    return unexpected(GraphError::internal(
        "MmapVec::push",
        "ftruncate failed: " + (io ? io->error.message() : s.error().message())));
  }
  // A failed remap leaves the file longer than the mapping, which the layout
  // allows (spare capacity); the vector keeps its old mapping.
  file_bytes_ = std::max(file_bytes_, new_bytes);
  OB_TRY(remap(new_bytes));
  file_bytes_ = new_bytes;
  return {};
}

Status MappedFile::trim(uint64_t used_bytes) {
  if (private_) return {};
  OB_TRY(flush_sync());
  // Map the shorter length first, then shrink the file: a failure at either
  // step leaves the vector as it was.
  int err = 0;
  uint8_t* p = map_file(fd_.get(), used_bytes, err);
  if (!p)
    return unexpected(GraphError::internal(
        "MmapVec::trim", "trim remap failed for " + path_.native() + ": " + errno_text(err)));
  uint64_t mapped = used_bytes == 0 ? 1 : used_bytes;
  if (auto s = fs::set_file_length(fd_.get(), used_bytes); !s) {
    unmap(p, mapped);
    return s;
  }
  unmap(data_, mapped_bytes_);
  data_ = p;
  mapped_bytes_ = mapped;
  file_bytes_ = used_bytes;
  return {};
}

Status MappedFile::save_to(const fs::Path& dest, uint64_t used_bytes, bool own) {
  if (private_) return save_bytes(dest, data_, used_bytes);
  OB_TRY(flush_sync());
  if (!own) return save_bytes(dest, data_, used_bytes);

  // Into our own path: shrinking our file in place would leave it shorter
  // than the mapping (a later push faults), and another copy may map it too.
  // Write the used bytes to a new file, map it, rename it over our path and
  // continue on it, trimmed to the used length.
  OB_ASSIGN_OR_RETURN(auto tmp, fs::AtomicFile::create(path_));
  OB_TRY(fs::write_all_at(tmp.fd(), data_, static_cast<size_t>(used_bytes), 0));
  OB_TRY(fs::sync_file(tmp.fd()));
  int err = 0;
  uint8_t* p = map_file(tmp.fd(), used_bytes, err);
  if (!p)
    return unexpected(GraphError::internal(
        "MmapVec::save_to", "mmap remap failed for " + path_.native() + ": " + errno_text(err)));
  uint64_t mapped = used_bytes == 0 ? 1 : used_bytes;
  if (auto s = tmp.commit(/*sync=*/false); !s) {
    unmap(p, mapped);
    return s;
  }
  unmap(data_, mapped_bytes_);
  data_ = p;
  mapped_bytes_ = mapped;
  file_bytes_ = used_bytes;
  fd_ = tmp.take_fd();
  return {};
}

bool MappedFile::is_own_entry(const fs::Path& dest) const {
  if (private_) return false;
  if (dest == path_) return true;
  if (dest.filename() != path_.filename() || dest.filename().empty()) return false;
  auto dir_of = [](const fs::Path& p) { return p.has_parent_path() ? p.parent_path() : fs::Path("."); };
  struct stat a, b;
  if (::stat(dir_of(dest).c_str(), &a) != 0 || ::stat(dir_of(path_).c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Status MappedFile::flush_sync() const {
  if (!data_ || private_) return {};
  auto r = page_range(data_, mapped_bytes_);
  if (::msync(r.start, r.len, MS_SYNC) != 0) return unexpected(fs::last_errno_error());
  return {};
}

Status MappedFile::flush_async() const {
  if (!data_ || private_) return {};
  auto r = page_range(data_, mapped_bytes_);
  if (::msync(r.start, r.len, MS_ASYNC) != 0) return unexpected(fs::last_errno_error());
  return {};
}

void MappedFile::advise(int advice) const {
  if (!data_) return;
  // A private mapping's pages may hold this process's own changes (records
  // added after the load), which "not needed" would throw away, letting the
  // file show through. Paging them out keeps those changes (in swap when
  // needed) and still gives the clean pages back.
#ifdef MADV_PAGEOUT
  if (private_ && advice == MADV_DONTNEED) advice = MADV_PAGEOUT;
#else
  if (private_ && advice == MADV_DONTNEED) return;
#endif
  auto r = page_range(data_, mapped_bytes_);
  (void)::madvise(r.start, r.len, advice);  // only a hint
}

Status save_bytes(const fs::Path& dest, const void* data, uint64_t n) {
  return fs::write_file_atomic(dest, data, static_cast<size_t>(n));
}

}  // namespace mmap_detail

Result<MmapOrVec<uint8_t>> MmapBytes::open_private(const fs::Path& path, uint64_t len) {
  OB_ASSIGN_OR_RETURN(auto file, mmap_detail::MappedFile::open_private(path, len, 1, true));
  return MmapOrVec<uint8_t>(MmapVec<uint8_t>(std::move(file), len));
}

Result<MmapOrVec<uint8_t>> MmapBytes::open(const fs::Path& path, uint64_t len) {
  OB_ASSIGN_OR_RETURN(auto file, mmap_detail::MappedFile::open(path, len, 1, true));
  return MmapOrVec<uint8_t>(MmapVec<uint8_t>(std::move(file), len));
}

}  // namespace ombrix
