// The checksum list of a saved disk-graph directory: the size and CRC-32 of
// every file the save wrote, kept in one file beside them, so that a file
// that went missing or was damaged fails with its name (at the load, or for
// the arrays the load only maps at the first call: deferred_file_checks.h)
// instead of reading as an empty graph or as nulls.
//
// The list is written last, after every other file of the staged tree, and
// protects itself with a CRC-32 of its own bytes. A directory without it
// (written before the lists were kept) loads unchecked.
//
// The check is one call per file (verify), so a reader may run it when it
// first touches a file instead of at open; verify_all checks every listed
// file at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/fs.h"
#include "common/result.h"

namespace ombrix {

inline constexpr std::string_view kDirChecksumsFile = "file_checksums.bin";

class DirChecksums {
 public:
  struct Entry {
    uint64_t size = 0;
    uint32_t crc = 0;
  };

  // The list of every regular file under `dir` (its subdirectories too),
  // names relative to `dir` with '/' between components; the files are
  // read on the worker pool. With `sync`, every file and directory of the
  // tree is synced too (the tree's writers deferred it: DeferredTreeSync).
  static Expected<DirChecksums, std::string> of_tree(const fs::Path& dir, bool sync = false);
  // The list saved in `dir`; none when the directory has no list. A list
  // that cannot be read (short, damaged) is an error naming it.
  static Expected<std::optional<DirChecksums>, std::string> read(const fs::Path& dir);

  // Writes the list into `dir` under kDirChecksumsFile.
  Expected<void, std::string> write(const fs::Path& dir) const;

  // Whether the file `name` of `dir` is as listed; a name the list does not
  // hold passes. The error names the file and what is wrong with it.
  Expected<void, std::string> verify(const fs::Path& dir, std::string_view name) const;
  // verify for every listed file, in name order.
  Expected<void, std::string> verify_all(const fs::Path& dir) const;

  const absl::flat_hash_map<std::string, Entry>& files() const { return files_; }

 private:
  absl::flat_hash_map<std::string, Entry> files_;
};

// The CRC-32 and size of one file's contents.
Expected<DirChecksums::Entry, std::string> checksum_file(const fs::Path& path);
// The CRC-32 of the first `size` bytes of an open file, its pieces read on
// the worker pool; the error says what went wrong (a read failed, the file
// is shorter).
Expected<uint32_t, std::string> crc_of_open_file(int fd, uint64_t size);

}  // namespace ombrix
