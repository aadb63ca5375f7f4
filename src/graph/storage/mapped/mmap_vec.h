// Growable arrays of fixed-width elements, in process memory or in a file
// mapped into memory.
//
// MmapOrVec<T> is either Heap (a std::vector<T>) or Mapped (an MmapVec<T>).
// A mapped vector's file is nothing but the raw array: element i is the
// in-memory image of T at bytes [i*W, (i+1)*W), W = sizeof(T), no header, no
// padding; the file may be longer than len*W (spare capacity). So numpy reads
// these files with numpy.fromfile(path, dtype)[:len].
//
// A mapped vector grows by extending its file to max(2 x capacity, 64)
// elements and mapping it again; no element is copied, and a push that fits
// in the capacity makes no system call.
//
// Files are never truncated or rewritten in place while another graph copy
// may map them: create, create_zeroed, from_vec_to_file and save_to write a
// new file beside the target and rename it into place (mode 0600). save_to
// into the vector's own path leaves the vector mapped over the new file,
// trimmed to its used length, so a later push grows it normally.
//
// Copying a MmapOrVec (copy constructor, clone, clone_into_heap) always makes
// a Heap vector with a copy of the used elements: a copy never maps, shares
// or copies the file. Moving keeps the form.
//
// Threads: no lock of its own. One writer at a time under its owner's
// exclusive access; any number of concurrent readers of the used elements.
//
// Failures: constructors, save_to and trim return an I/O error. push and
// extend_from_slice have no error result: when the file cannot be extended or
// mapped again the process stops with "ftruncate failed: ..." or "mmap remap
// failed for <path>: ..." (the vector is left unchanged until then). Callers
// that can report an error use try_push / try_extend_from_slice / reserve,
// which return it instead. get/set beyond len stop with "MmapOrVec index out
// of bounds".
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/fs.h"
#include "graph/error.h"

namespace ombrix {

namespace mmap_detail {

// Stops the process with an internal error message on stderr. Used where the
// operation has no error result (push, index out of bounds).
[[noreturn]] void fatal(const std::string& message);
[[noreturn]] void index_out_of_bounds();

// The element-type-independent core: one file, open read/write, mapped whole
// from offset 0, shared, readable and writable.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();  // unmaps and closes; the file stays as it is

  // A new file of `bytes` bytes (zero-filled, sparse) at `path`, written
  // beside it and renamed into place. If `init` is given, its `init_bytes`
  // bytes are copied to the start of the mapping before the rename and an
  // asynchronous flush is requested.
  static Result<MappedFile> create(const fs::Path& path, uint64_t bytes,
                                   const void* init = nullptr, uint64_t init_bytes = 0);
  // Maps an existing regular file whole. Fails with an invalid-data I/O error
  // when the file holds fewer than len x width bytes: "File too small: {S}
  // bytes for {len} elements of size {width}", or "File too small for byte
  // buffer" when `byte_buffer`.
  static Result<MappedFile> open(const fs::Path& path, uint64_t len, uint64_t width,
                                 bool byte_buffer);
  // The same over a descriptor opened read-only and a private mapping: the
  // file is never written. Changes stay in this process's pages; growing
  // moves the contents to anonymous memory; trim does nothing; save_to always
  // writes a new file at `dest`; flushes do nothing.
  static Result<MappedFile> open_private(const fs::Path& path, uint64_t len, uint64_t width,
                                         bool byte_buffer);
  bool is_private() const { return private_; }

  uint8_t* data() const { return data_; }
  uint64_t mapped_bytes() const { return mapped_bytes_; }
  const fs::Path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // The file's length as this object last set or found it.
  uint64_t file_bytes() const { return file_bytes_; }

  // Extends the file to `new_bytes` and maps it anew; the old mapping is
  // released only after the new one exists. On failure nothing changes; the
  // error is an internal error with the fixed growth messages.
  Status grow(uint64_t new_bytes);
  // Flushes, maps the first `used_bytes` anew, sets the file length to
  // `used_bytes` and releases the old mapping. The new mapping is made before
  // the file shrinks, so every failure (flush, "trim remap failed for <path>:
  // ...", length) returns an error with nothing changed.
  Status trim(uint64_t used_bytes);
  // Flushes, writes the first `used_bytes` bytes to a new file at `dest` and
  // renames it into place. When `dest` is this file's own path, this object
  // switches to the new file (mapped with exactly `used_bytes` bytes) and the
  // old one is released; otherwise this file is left as flushed.
  // `own` tells which case applies.
  Status save_to(const fs::Path& dest, uint64_t used_bytes, bool own);

  // Whether `dest` names the same directory entry as this file's path: equal
  // component by component, or the same file name in the same directory
  // reached another way ("./x" for "x"). A renaming save into that entry
  // would replace this file, so it counts as the own path.
  bool is_own_entry(const fs::Path& dest) const;

  Status flush_sync() const;
  Status flush_async() const;
  // madvise over the page-aligned mapping; failures are ignored.
  void advise(int advice) const;

 private:
  static Result<MappedFile> open_as(const fs::Path& path, uint64_t len, uint64_t width, bool byte_buffer,
                                    bool priv);
  Status remap(uint64_t bytes);  // maps the whole file anew; replaces the old mapping
  void release();

  fs::Path path_;
  fs::UniqueFd fd_;
  bool private_ = false;
  uint8_t* data_ = nullptr;
  uint64_t mapped_bytes_ = 0;  // the length asked of mmap (>= 1 when mapped)
  uint64_t file_bytes_ = 0;
};

// Writes `n` bytes to `dest` through a new file renamed into place.
Status save_bytes(const fs::Path& dest, const void* data, uint64_t n);

// Page-advice selectors for MappedFile::advise.
int advice_dont_need();
int advice_sequential();

// len * width, or none when it overflows 64 bits.
inline bool mul_bytes(uint64_t n, uint64_t width, uint64_t& out) {
  return !__builtin_mul_overflow(n, width, &out);
}

}  // namespace mmap_detail

template <class T>
class MmapOrVec;
struct MmapBytes;

// The Mapped form: one file, mapped whole.
template <class T>
class MmapVec {
  static_assert(std::is_trivially_copyable_v<T>, "MmapVec elements are raw images");

 public:
  static constexpr uint64_t kWidth = sizeof(T);
  static constexpr uint64_t kMinCapacity = 64;

  MmapVec(MmapVec&&) noexcept = default;
  MmapVec& operator=(MmapVec&&) noexcept = default;
  MmapVec(const MmapVec&) = delete;
  MmapVec& operator=(const MmapVec&) = delete;

  // Maps an existing file holding at least `len` elements. capacity = file
  // size / W (a trailing partial element is ignored). Too short: invalid-data
  // error "File too small: {S} bytes for {len} elements of size {W}".
  static Result<MmapVec> open(const fs::Path& path, uint64_t len) {
    OB_ASSIGN_OR_RETURN(auto file, mmap_detail::MappedFile::open(path, len, kWidth, false));
    return MmapVec(std::move(file), len);
  }
  // The same, read-only on disk (MappedFile::open_private): a saved file
  // that this vector must never change.
  static Result<MmapVec> open_private(const fs::Path& path, uint64_t len) {
    OB_ASSIGN_OR_RETURN(auto file, mmap_detail::MappedFile::open_private(path, len, kWidth, false));
    return MmapVec(std::move(file), len);
  }
  // A new file with room for max(capacity, 64) elements; len 0.
  static Result<MmapVec> create(const fs::Path& path, uint64_t capacity) {
    return make_new(path, std::max<uint64_t>(capacity, kMinCapacity), 0);
  }
  // A new file holding n zero elements (capacity max(n, 64)); len n.
  static Result<MmapVec> create_zeroed(const fs::Path& path, uint64_t n) {
    return make_new(path, std::max<uint64_t>(n, kMinCapacity), n);
  }
  // Second names.
  static Result<MmapVec> create_for_ntriples(const fs::Path& path, uint64_t n) {
    return create_zeroed(path, n);
  }
  static Result<MmapVec> create_csr_scratch16(const fs::Path& path, uint64_t capacity)
    requires(sizeof(T) == 16)
  {
    return create(path, capacity);
  }
  // Turns a Heap vector into a Mapped one over a new file at `path`, in place
  // (capacity max(len, 64)); a Mapped vector is left as it is. On failure the
  // vector keeps its Heap form and contents.
  static Status from_vec_to_file(MmapOrVec<T>& v, const fs::Path& path);

  uint64_t len() const { return len_; }
  uint64_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  uint64_t capacity() const { return cap_; }
  uint64_t mapped_bytes() const { return file_.mapped_bytes(); }
  const fs::Path& path() const { return file_.path(); }
  // Whether the mapping is private (a saved file): its changed pages are
  // this process's own, and release_pages would lose them.
  bool is_private() const { return file_.is_private(); }
  // The file length this vector last set or found.
  uint64_t file_bytes() const { return file_.file_bytes(); }

  const T* data() const { return ptr(); }
  T* data() { return ptr(); }
  std::span<const T> as_slice() const { return {ptr(), static_cast<size_t>(len_)}; }
  std::span<T> as_mut_slice() { return {ptr(), static_cast<size_t>(len_)}; }

  T get(uint64_t i) const {
    if (i >= len_) mmap_detail::index_out_of_bounds();
    return ptr()[i];
  }
  void set(uint64_t i, const T& v) {
    if (i >= len_) mmap_detail::index_out_of_bounds();
    ptr()[i] = v;
  }

  void push(const T& v) {
    if (len_ >= cap_) [[unlikely]] grow_or_die(grown_capacity());
    ptr()[len_++] = v;
  }
  [[nodiscard]] Status try_push(const T& v) {
    if (len_ >= cap_) [[unlikely]] OB_TRY(grow_to(grown_capacity()));
    ptr()[len_++] = v;
    return {};
  }
  // Makes room for `additional` more elements with one growth at most.
  [[nodiscard]] Status reserve(uint64_t additional) {
    uint64_t want = len_ + additional;
    if (want <= cap_) return {};
    return grow_to(std::max(want, grown_capacity()));
  }

  // Appends raw bytes (1-byte elements only). Growth: max(2 x capacity, 2 x
  // new length) bytes, which is 2 x the new length; no minimum of 64.
  void extend_from_slice(std::span<const uint8_t> bytes)
    requires(sizeof(T) == 1)
  {
    if (auto s = try_extend_from_slice(bytes); !s) mmap_detail::fatal(s.error().message());
  }
  [[nodiscard]] Status try_extend_from_slice(std::span<const uint8_t> bytes)
    requires(sizeof(T) == 1)
  {
    uint64_t end = len_ + bytes.size();
    if (end > cap_) OB_TRY(grow_to(std::max(2 * cap_, 2 * end)));
    if (!bytes.empty()) std::memcpy(file_.data() + len_, bytes.data(), bytes.size());
    len_ = end;
    return {};
  }

  // Drops the elements from n on (len = min(len, n)); the file and the
  // mapping keep their size (the dropped elements become spare capacity).
  void truncate(uint64_t n) {
    if (n < len_) len_ = n;
  }

  // Flushes (MS_SYNC) and writes the used elements to `dest` (a new file
  // renamed into place). Into its own path (the same directory entry, see
  // MappedFile::is_own_entry): the vector then maps the new file with
  // capacity = len. Elsewhere: its own file is left as flushed.
  [[gnu::noinline]] Status save_to(const fs::Path& dest) {
    const bool own = file_.is_own_entry(dest);
    OB_TRY(file_.save_to(dest, used_bytes(), own));
    if (own) cap_ = len_;
    return {};
  }
  // Shrinks the file and the mapping to len elements; capacity = len. The
  // next push grows to max(2 x len, 64).
  [[gnu::noinline]] Status trim() {
    OB_TRY(file_.trim(used_bytes()));
    cap_ = len_;
    return {};
  }
  // Paging hints over the whole mapping; nothing for an empty vector.
  void release_pages() const {
    if (len_ != 0) file_.advise(mmap_detail::advice_dont_need());
  }
  void advise_sequential() const {
    if (len_ != 0) file_.advise(mmap_detail::advice_sequential());
  }
  Status flush() const { return file_.flush_sync(); }

  // A Heap copy of the used elements.
  MmapOrVec<T> clone_into_heap() const;

 private:
  MmapVec(mmap_detail::MappedFile f, uint64_t len)
      : file_(std::move(f)), len_(len), cap_(file_.file_bytes() / kWidth) {}

  static Result<MmapVec> make_new(const fs::Path& path, uint64_t capacity, uint64_t len,
                                  const T* init = nullptr, uint64_t init_len = 0) {
    uint64_t bytes = 0;
    if (!mmap_detail::mul_bytes(capacity, kWidth, bytes))
      return unexpected(fs::io_error("capacity too large for a file"));
    OB_ASSIGN_OR_RETURN(auto file, mmap_detail::MappedFile::create(
                                       path, bytes, init, init_len * kWidth));
    return MmapVec(std::move(file), len);
  }

  T* ptr() const { return reinterpret_cast<T*>(file_.data()); }
  uint64_t used_bytes() const { return len_ * kWidth; }
  uint64_t grown_capacity() const { return std::max<uint64_t>(2 * cap_, kMinCapacity); }
  Status grow_to(uint64_t new_cap) {
    uint64_t bytes = 0;
    if (!mmap_detail::mul_bytes(new_cap, kWidth, bytes))
      return unexpected(GraphError::internal("MmapVec::push", "capacity overflow"));
    OB_TRY(file_.grow(bytes));
    cap_ = new_cap;
    return {};
  }
  [[gnu::noinline]] void grow_or_die(uint64_t new_cap) {
    if (auto s = grow_to(new_cap); !s) mmap_detail::fatal(s.error().message());
  }

  mmap_detail::MappedFile file_;
  uint64_t len_ = 0;
  uint64_t cap_ = 0;

  friend class MmapOrVec<T>;
  friend struct MmapBytes;
};

// Either a std::vector<T> (Heap) or an MmapVec<T> (Mapped); reads do not care
// which.
template <class T>
class MmapOrVec {
  static_assert(std::is_trivially_copyable_v<T>, "MmapOrVec elements are raw images");

 public:
  using value_type = T;
  static constexpr uint64_t kWidth = sizeof(T);

  MmapOrVec() = default;
  MmapOrVec(std::vector<T> v) : v_(std::in_place_index<0>, std::move(v)) {}
  MmapOrVec(MmapVec<T> m) : v_(std::in_place_index<1>, std::move(m)) {}
  static MmapOrVec from_vec(std::vector<T> v) { return MmapOrVec(std::move(v)); }

  // Copies are Heap copies of the used elements (see clone).
  MmapOrVec(const MmapOrVec& o) : v_(std::in_place_index<0>, o.to_vector()) {}
  MmapOrVec& operator=(const MmapOrVec& o) {
    if (this != &o) v_.template emplace<0>(o.to_vector());
    return *this;
  }
  MmapOrVec(MmapOrVec&&) noexcept = default;
  MmapOrVec& operator=(MmapOrVec&&) noexcept = default;

  bool is_heap() const { return v_.index() == 0; }
  bool is_mapped() const { return v_.index() == 1; }
  const MmapVec<T>* mapped() const { return std::get_if<1>(&v_); }
  MmapVec<T>* mapped() { return std::get_if<1>(&v_); }
  const std::vector<T>* heap() const { return std::get_if<0>(&v_); }
  std::vector<T>* heap() { return std::get_if<0>(&v_); }

  uint64_t len() const {
    if (auto* h = heap()) return h->size();
    return mapped()->len();
  }
  uint64_t size() const { return len(); }
  bool empty() const { return len() == 0; }

  std::span<const T> as_slice() const {
    if (auto* h = heap()) return {h->data(), h->size()};
    return mapped()->as_slice();
  }
  std::span<T> as_mut_slice() {
    if (auto* h = heap()) return {h->data(), h->size()};
    return mapped()->as_mut_slice();
  }
  // The used elements in place (heap or mapping).
  const T* data() const {
    if (auto* h = heap()) return h->data();
    return mapped()->data();
  }
  T* data() {
    if (auto* h = heap()) return h->data();
    return mapped()->data();
  }
  std::vector<T> to_vector() const {
    auto s = as_slice();
    return std::vector<T>(s.begin(), s.end());
  }

  T get(uint64_t i) const {
    if (auto* h = heap()) {
      if (i >= h->size()) mmap_detail::index_out_of_bounds();
      return (*h)[i];
    }
    return mapped()->get(i);
  }
  void set(uint64_t i, const T& v) {
    if (auto* h = heap()) {
      if (i >= h->size()) mmap_detail::index_out_of_bounds();
      (*h)[i] = v;
      return;
    }
    mapped()->set(i, v);
  }

  void push(const T& v) {
    if (auto* h = heap()) {
      h->push_back(v);
      return;
    }
    mapped()->push(v);
  }
  [[nodiscard]] Status try_push(const T& v) {
    if (auto* h = heap()) {
      h->push_back(v);
      return {};
    }
    return mapped()->try_push(v);
  }
  [[nodiscard]] Status reserve(uint64_t additional) {
    if (auto* h = heap()) {
      size_t want = h->size() + additional;
      if (want > h->capacity()) h->reserve(std::max(want, 2 * h->capacity()));
      return {};
    }
    return mapped()->reserve(additional);
  }
  void extend_from_slice(std::span<const uint8_t> bytes)
    requires(sizeof(T) == 1)
  {
    if (auto* h = heap()) {
      const T* p = reinterpret_cast<const T*>(bytes.data());
      h->insert(h->end(), p, p + bytes.size());
      return;
    }
    mapped()->extend_from_slice(bytes);
  }
  [[nodiscard]] Status try_extend_from_slice(std::span<const uint8_t> bytes)
    requires(sizeof(T) == 1)
  {
    if (heap()) {
      extend_from_slice(bytes);
      return {};
    }
    return mapped()->try_extend_from_slice(bytes);
  }

  // len = min(len, n); a Heap vector keeps its allocation.
  void truncate(uint64_t n) {
    if (auto* h = heap()) {
      if (n < h->size()) h->resize(n);
      return;
    }
    mapped()->truncate(n);
  }

  // Writes the len x W used bytes to `dest` (new file renamed into place).
  Status save_to(const fs::Path& dest) {
    if (auto* h = heap()) return mmap_detail::save_bytes(dest, h->data(), h->size() * kWidth);
    return mapped()->save_to(dest);
  }
  // Mapped: shrinks file and mapping to len. Heap: nothing.
  Status trim() {
    if (auto* m = mapped()) return m->trim();
    return {};
  }
  void release_pages() const {
    if (auto* m = mapped()) m->release_pages();
  }
  void advise_sequential() const {
    if (auto* m = mapped()) m->advise_sequential();
  }

  // A new Heap vector with a copy of the used elements (capacity len). Never
  // maps, shares or copies the file.
  MmapOrVec clone() const { return MmapOrVec(to_vector()); }
  MmapOrVec clone_into_heap() const { return clone(); }

  // Heap -> Mapped over a new file at `path` (see MmapVec::from_vec_to_file).
  Status to_file(const fs::Path& path) { return MmapVec<T>::from_vec_to_file(*this, path); }

 private:
  std::variant<std::vector<T>, MmapVec<T>> v_;
};

template <class T>
Status MmapVec<T>::from_vec_to_file(MmapOrVec<T>& v, const fs::Path& path) {
  auto* h = v.heap();
  if (!h) return {};
  uint64_t n = h->size();
  OB_ASSIGN_OR_RETURN(auto m, make_new(path, std::max<uint64_t>(n, kMinCapacity), n,
                                       h->data(), n));
  v = MmapOrVec<T>(std::move(m));
  return {};
}

template <class T>
MmapOrVec<T> MmapVec<T>::clone_into_heap() const {
  auto s = as_slice();
  return MmapOrVec<T>(std::vector<T>(s.begin(), s.end()));
}

// Whole files opened as byte vectors.
struct MmapBytes {
  // Maps an existing file holding at least `len` bytes; len = `len`.
  // Too short: invalid-data error "File too small for byte buffer".
  static Result<MmapOrVec<uint8_t>> open(const fs::Path& path, uint64_t len);
  // The same over a private, read-only-on-disk mapping.
  static Result<MmapOrVec<uint8_t>> open_private(const fs::Path& path, uint64_t len);
};

using ByteVec = MmapOrVec<uint8_t>;

}  // namespace ombrix
