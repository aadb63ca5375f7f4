// TypeIndices: for every node type, the list of the indices of its nodes.
//
// A type's list lives in one of two places:
// - the heap map, for lists built or changed in this process;
// - the mapped part, a read-only mapping of a whole `type_indices.bin` file
//   (written by a disk-mode save), served in place and never written.
// A removed set hides mapped lists that must no longer be seen. The first
// change of a mapped type copies its list into the heap (copy on write); a
// heap list always wins over the mapped list of the same name, and a removed
// name hides only the mapped list, never a heap list.
//
// Copies of a TypeIndices copy the heap map and the removed set and share the
// mapped part (it is immutable; the last holder unmaps the file).
//
// Type names are the keys everywhere here (the file's own directory stores
// InternedKeys; the reader resolves them to names through the graph's
// StringInterner). No operation of TypeIndices fails; a mapped list that does
// not lie inside its file reads as absent, while contains / type_count /
// type_names still count its type.
//
// Views (IdList, the names of entries()) stay valid while the TypeIndices is
// not changed; the reference from get_mut_or_insert stays valid until the
// next change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/fs.h"
#include "graph/error.h"
#include "graph/interned_key.h"
#include "graph/storage/mapped/mmap_vec.h"

namespace ombrix {

// Where a node list handed out by TypeIndices lives.
enum class ListSource : uint8_t { Heap, Mapped };

// A read-only view of one type's node indices, on the heap or in a mapping.
struct IdList {
  std::span<const uint32_t> ids;
  ListSource source = ListSource::Heap;

  size_t size() const { return ids.size(); }
  bool empty() const { return ids.empty(); }
  uint32_t operator[](size_t i) const { return ids[i]; }
  auto begin() const { return ids.begin(); }
  auto end() const { return ids.end(); }
  bool is_mapped() const { return source == ListSource::Mapped; }
  // A new owned copy of the indices, whichever form the list has.
  std::vector<uint32_t> to_vec() const { return {ids.begin(), ids.end()}; }
};

// ---- the mapped part --------------------------------------------------------

// Layout of type_indices.bin (all integers little-endian):
//   0  8  magic "OBQTIDXR"
//   8  4  version, u32, 1
//  12  4  N, the number of types, u32
//  16  8  total number of node indices, u64 (written, not read)
//  24  8  offset of the first list, 32 + 24 N, u64 (written, not read)
//  32     N directory entries of 24 bytes: InternedKey of the type name,
//         byte offset of its list from the start of the file, byte length
//         of the list (4 x count); each u64
//  then   the lists, each a run of u32 node indices
inline constexpr std::string_view kTypeIndicesFileName = "type_indices.bin";
inline constexpr std::string_view kTypeIndicesMagic = "OBQTIDXR";
inline constexpr uint32_t kTypeIndicesVersion = 1;
inline constexpr uint64_t kTypeIndicesHeaderBytes = 32;
inline constexpr uint64_t kTypeIndicesEntryBytes = 24;

// Where one type's list lies in the file. `count` is the entry's byte length
// divided by 4; it is kept at 64 bits so that no declared length is silently
// cut down.
struct MappedListRef {
  uint64_t offset = 0;
  uint64_t count = 0;
};

class MappedTypeIndex;
using SharedMappedTypeIndex = std::shared_ptr<const MappedTypeIndex>;

// A whole type_indices.bin file with its directory resolved to type names.
// Immutable once built.
class MappedTypeIndex {
 public:
  using Directory = absl::flat_hash_map<std::string, MappedListRef>;

  // Reads the header and directory of `bytes` (the whole file):
  // - fewer than 32 bytes, another magic or another version than 1: the file
  //   is not to be used; the result is none (no mapped part);
  // - fewer than 32 + 24 N bytes: the invalid-data I/O error
  //   "type_indices.bin truncated at directory";
  // - otherwise each entry's key is resolved through `interner`; an entry
  //   whose key the interner lacks is skipped, and a later entry of the same
  //   name replaces an earlier one.
  // The lists themselves are not checked here: one that does not lie inside
  // the file reads as absent (see list()).
  static Result<std::optional<SharedMappedTypeIndex>> from_bytes(ByteVec bytes,
                                                                 const StringInterner& interner);
  // Maps the file at `path` (whole, in place) and reads it as from_bytes
  // does. A file that cannot be opened or mapped is its I/O error; a file too
  // short to be used is not mapped at all.
  static Result<std::optional<SharedMappedTypeIndex>> open(const fs::Path& path,
                                                           const StringInterner& interner);

  MappedTypeIndex(const MappedTypeIndex&) = delete;
  MappedTypeIndex& operator=(const MappedTypeIndex&) = delete;

  // The list of a directory entry as a view into the file. Count 0: an empty
  // list (wherever its offset points). None when the list's end overflows 64
  // bits or lies past the end of the file, or when its offset is not a
  // multiple of 4 (no writer produces one, and the indices could not be read
  // as aligned u32 values).
  std::optional<IdList> list(const MappedListRef& ref) const;
  // The list of a type name, or none when the directory lacks the name or
  // the list does not lie inside the file.
  std::optional<IdList> lookup(std::string_view name) const;
  bool has(std::string_view name) const {
    return directory_.contains(absl::string_view(name.data(), name.size()));
  }

  const Directory& directory() const { return directory_; }
  std::span<const uint8_t> bytes() const { return bytes_.as_slice(); }
  bool is_mapped() const { return bytes_.is_mapped(); }

 private:
  MappedTypeIndex(ByteVec bytes, Directory dir)
      : bytes_(std::move(bytes)), directory_(std::move(dir)) {}

  ByteVec bytes_;
  Directory directory_;
};

// ---- TypeIndices ------------------------------------------------------------

class TypeIndices {
 public:
  using NodeList = std::vector<uint32_t>;
  using HeapMap = absl::flat_hash_map<std::string, NodeList>;
  using RemovedSet = absl::flat_hash_set<std::string>;

  // One item of entries(): a type name and a view of its list.
  struct Entry {
    std::string_view name;
    IdList list;
  };

  TypeIndices() = default;

  // Empty heap map and removed set, with `mapped` as the mapped part (none
  // when null).
  static TypeIndices with_mapped(SharedMappedTypeIndex mapped);

  // The type's list in the mapped part (ignoring the heap map and the
  // removed set), or none.
  std::optional<IdList> lookup_mapped(std::string_view name) const;
  // The heap list; else none when the name is removed; else the mapped list.
  std::optional<IdList> get(std::string_view name) const;
  // Heap → true; removed → false; else whether the mapped directory has the
  // name (whether its list lies inside the file plays no part).
  bool contains(std::string_view name) const;
  // The type's heap list for appending or editing. The first change of a
  // mapped type that was never removed copies the mapped list; a removed
  // type starts again from an empty list. Takes the name out of the removed
  // set.
  NodeList& get_mut_or_insert(std::string_view name);
  // Takes the type's list out (heap or mapped), leaving no such type: the
  // heap entry is dropped and a mapped name is marked removed.
  NodeList take(std::string_view name);

  // Distinct node types: directory names not removed plus heap names not in
  // the directory.
  size_t type_count() const;
  // Every heap entry (heap view) first; then every directory name neither in
  // the heap map nor removed whose list lies inside the file (mapped view).
  // Within each part the order is the map's, which is not defined.
  std::vector<Entry> entries() const;
  // Every heap name first; then every directory name neither in the heap map
  // nor removed. Order within each part not defined.
  std::vector<std::string> type_names() const;

  // Forgets every type: drops the heap lists and hides every mapped name.
  // The mapped part stays attached.
  void clear();
  // `map` becomes the only source: the removed set is emptied and the mapped
  // part released.
  void replace_all(HeapMap map);

  const HeapMap& heap() const { return heap_; }
  const RemovedSet& removed() const { return removed_; }
  const SharedMappedTypeIndex& mapped() const { return mapped_; }

 private:
  HeapMap heap_;
  RemovedSet removed_;
  SharedMappedTypeIndex mapped_;
};

}  // namespace ombrix
