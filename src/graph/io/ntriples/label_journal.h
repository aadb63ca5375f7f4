// The label journal "labels.bin" of an N-Triples load: one record per
// Q-numbered subject (u32 Q-number, u16 length, the title's first bytes, all
// little-endian, no header), from which the labels of the classes used as
// node types are read back after Phase 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/fs.h"
#include "common/result.h"

namespace ombrix::ntriples {

// Appends records through a 64 KiB buffer. Write errors are remembered and
// make later writes no-ops: a journal that misses records only leaves some
// types with their Q-code names.
class LabelJournalWriter {
 public:
  explicit LabelJournalWriter(fs::UniqueFd fd) : fd_(std::move(fd)) { buf_.reserve(kBuffer); }
  void write(uint32_t qnum, std::string_view title);
  // Writes the buffer out; the file's size.
  uint64_t flush();

 private:
  static constexpr size_t kBuffer = 64 * 1024;
  fs::UniqueFd fd_;
  std::string buf_;
  uint64_t written_ = 0;
  bool failed_ = false;
};

// The labels of the wanted Q-numbers (a later record replaces an earlier
// one); invalid UTF-8 (a text cut at 65,535 bytes) is repaired with U+FFFD.
// An end of file inside a record's length or wanted text is an error.
Expected<absl::flat_hash_map<uint32_t, std::string>, std::string> read_label_journal(
    const fs::Path& path, const absl::flat_hash_set<uint32_t>& wanted);

}  // namespace ombrix::ntriples
