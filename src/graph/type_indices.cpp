/*
 * Finds the u32 node indices of a node type by name, from heap vectors laid over a read-only file
 * image. MappedTypeIndex parses the header and directory once, and checks a list's bounds only
 * when that list is asked for. TypeIndices reads heap_ first, then removed_, then the mapped
 * directory. Edits never write to the file's bytes, so copies can share the mapped part. A name in
 * heap_ is never also in removed_, and each changing method has to keep it so.
 */
#include "graph/type_indices.h"

#include <bit>
#include <cstring>

namespace ombrix {

static_assert(std::endian::native == std::endian::little,
              "type_indices.bin lists are served in place as native u32 values");

namespace {

// memcpy works at any alignment, which a pointer cast would not; the caller must already know that
// the bytes are there.
uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint64_t read_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The installed absl has its own string_view type, which its string-keyed
// maps need for lookups without building a std::string.
absl::string_view as_absl(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

// ---- MappedTypeIndex --------------------------------------------------------

Result<std::optional<SharedMappedTypeIndex>> MappedTypeIndex::from_bytes(
    ByteVec bytes, const StringInterner& interner) {
  const std::span<const uint8_t> b = bytes.as_slice();
  // Has to come before the magic and version reads, which touch the first 16 bytes. The empty
  // optional is a success meaning no mapped part, distinct from the error returned below.
  if (b.size() < kTypeIndicesHeaderBytes) return std::optional<SharedMappedTypeIndex>{};
  if (std::memcmp(b.data(), kTypeIndicesMagic.data(), kTypeIndicesMagic.size()) != 0 ||
      read_u32(b.data() + 8) != kTypeIndicesVersion)
    return std::optional<SharedMappedTypeIndex>{};

  // N is at most 2^32 - 1, so the directory's end fits easily in 64 bits.
  const uint64_t n = read_u32(b.data() + 12);
  // For n = 3 this is 32 + 72 = 104 bytes. Testing it before reserve(n) keeps a large declared
  // count in a short file from causing a large allocation.
  const uint64_t dir_end = kTypeIndicesHeaderBytes + kTypeIndicesEntryBytes * n;
  if (b.size() < dir_end)
    return unexpected(fs::io_error("type_indices.bin truncated at directory"));

  Directory dir;
  dir.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* e = b.data() + kTypeIndicesHeaderBytes + kTypeIndicesEntryBytes * i;
    const std::string* name = interner.try_resolve(read_u64(e));
    if (name == nullptr) continue;
    // Offset and length are stored unchecked; list() tests them. The division rounds down, so a
    // byte length of 14 gives 3 indices.
    dir.insert_or_assign(*name, MappedListRef{read_u64(e + 8), read_u64(e + 16) / 4});
  }
  return std::optional<SharedMappedTypeIndex>(
      SharedMappedTypeIndex(new MappedTypeIndex(std::move(bytes), std::move(dir))));
}

Result<std::optional<SharedMappedTypeIndex>> MappedTypeIndex::open(
    const fs::Path& path, const StringInterner& interner) {
  uint64_t size = 0;
  {
    OB_ASSIGN_OR_RETURN(auto fd, fs::open_read(path));
    OB_ASSIGN_OR_RETURN(size, fs::file_size(fd.get()));
  }
  if (size < kTypeIndicesHeaderBytes) return std::optional<SharedMappedTypeIndex>{};
  OB_ASSIGN_OR_RETURN(auto bytes, MmapBytes::open(path, size));
  return from_bytes(std::move(bytes), interner);
}

std::optional<IdList> MappedTypeIndex::list(const MappedListRef& ref) const {
  if (ref.count == 0) return IdList{{}, ListSource::Mapped};
  const std::span<const uint8_t> b = bytes();
  // count is a byte length divided by 4, so 4 x count cannot overflow.
  const uint64_t len = ref.count * 4;
  uint64_t end = 0;
  // An offset of 2^64 - 4 with count 2 would wrap to an end of 4 and pass a plain size comparison,
  // hence the overflow check.
  if (__builtin_add_overflow(ref.offset, len, &end) || end > b.size()) return std::nullopt;
  const uint8_t* p = b.data() + ref.offset;
  // Tests the address itself, so the start of the buffer counts as well as the offset.
  if (reinterpret_cast<uintptr_t>(p) % alignof(uint32_t) != 0) return std::nullopt;
  return IdList{{reinterpret_cast<const uint32_t*>(p), static_cast<size_t>(ref.count)},
                ListSource::Mapped};
}

std::optional<IdList> MappedTypeIndex::lookup(std::string_view name) const {
  auto it = directory_.find(as_absl(name));
  if (it == directory_.end()) return std::nullopt;
  return list(it->second);
}

// ---- TypeIndices ------------------------------------------------------------

TypeIndices TypeIndices::with_mapped(SharedMappedTypeIndex mapped) {
  TypeIndices t;
  t.mapped_ = std::move(mapped);
  return t;
}

std::optional<IdList> TypeIndices::lookup_mapped(std::string_view name) const {
  if (!mapped_) return std::nullopt;
  return mapped_->lookup(name);
}

std::optional<IdList> TypeIndices::get(std::string_view name) const {
  if (auto it = heap_.find(as_absl(name)); it != heap_.end())
    return IdList{{it->second.data(), it->second.size()}, ListSource::Heap};
  if (removed_.contains(as_absl(name))) return std::nullopt;
  return lookup_mapped(name);
}

bool TypeIndices::contains(std::string_view name) const {
  if (heap_.contains(as_absl(name))) return true;
  if (removed_.contains(as_absl(name))) return false;
  return mapped_ && mapped_->has(name);
}

TypeIndices::NodeList& TypeIndices::get_mut_or_insert(std::string_view name) {
  if (auto it = heap_.find(as_absl(name)); it != heap_.end()) {
    removed_.erase(as_absl(name));  // keeps the invariant; normally a no-op
    return it->second;
  }
  NodeList list;
  if (auto r = removed_.find(as_absl(name)); r != removed_.end()) {
    removed_.erase(r);  // a removed type starts again from an empty list
  } else if (auto mapped = lookup_mapped(name)) {
    // Copies the whole list, so its cost grows with the type's size, but only on the first change.
    // A mapped list that fails its checks leaves the new heap list empty.
    list = mapped->to_vec();
  }
  // flat_hash_map moves its values when it grows, so the returned reference must not be kept
  // across another insertion.
  return heap_.emplace(std::string(name), std::move(list)).first->second;
}

TypeIndices::NodeList TypeIndices::take(std::string_view name) {
  NodeList list;
  if (auto it = heap_.find(as_absl(name)); it != heap_.end()) {
    list = std::move(it->second);
    heap_.erase(it);
  } else if (!removed_.contains(as_absl(name))) {
    if (auto mapped = lookup_mapped(name)) list = mapped->to_vec();
  }
  // Needed even when the list came from the heap. If mapped {1, 2} was edited to {1, 2, 3},
  // dropping the heap copy without this mark would make get return {1, 2} again.
  if (mapped_ && mapped_->has(name)) removed_.insert(std::string(name));
  return list;
}

// With directory {A, B, C}, removed {B} and heap {A, D}, the first loop counts A and C and the
// second only D, giving 3. A directory name in both heap_ and removed_ would be missed by both
// loops.
size_t TypeIndices::type_count() const {
  size_t n = 0;
  if (mapped_) {
    for (const auto& [name, ref] : mapped_->directory())
      if (!removed_.contains(name)) ++n;
  }
  for (const auto& [name, list] : heap_)
    if (!mapped_ || !mapped_->has(name)) ++n;
  return n;
}

std::vector<TypeIndices::Entry> TypeIndices::entries() const {
  std::vector<Entry> out;
  // An upper bound, since names in both parts or removed ones are listed once or not at all.
  out.reserve(heap_.size() + (mapped_ ? mapped_->directory().size() : 0));
  for (const auto& [name, list] : heap_)
    out.push_back(Entry{name, IdList{{list.data(), list.size()}, ListSource::Heap}});
  if (mapped_) {
    for (const auto& [name, ref] : mapped_->directory()) {
      if (heap_.contains(name) || removed_.contains(name)) continue;
      if (auto view = mapped_->list(ref)) out.push_back(Entry{name, *view});
    }
  }
  return out;
}

std::vector<std::string> TypeIndices::type_names() const {
  std::vector<std::string> out;
  out.reserve(heap_.size() + (mapped_ ? mapped_->directory().size() : 0));
  for (const auto& [name, list] : heap_) out.push_back(name);
  if (mapped_) {
    for (const auto& [name, ref] : mapped_->directory())
      if (!heap_.contains(name) && !removed_.contains(name)) out.push_back(name);
  }
  return out;
}

void TypeIndices::clear() {
  heap_.clear();
  if (mapped_) {
    // Without these marks, emptying the heap would bring the mapped lists back into view.
    for (const auto& [name, ref] : mapped_->directory()) removed_.insert(name);
  }
}

void TypeIndices::replace_all(HeapMap map) {
  heap_ = std::move(map);
  removed_.clear();
  // Drops only this object's share; copies keep the mapping alive. Views of mapped lists obtained
  // here may dangle afterwards.
  mapped_.reset();
}

}  // namespace ombrix
