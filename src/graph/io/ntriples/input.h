// The decoded byte stream of an N-Triples input: gzip, bzip2
// (parallel_bz2.h), zstd or plain text, told by the file's first bytes; the
// name's ending (".gz", ".bz2", ".zst", ".zstd", any letter case) only
// says that the file must be compressed.
//
// Every reader reports damage: a truncated or corrupt compressed stream and
// a failed read are errors, never a quiet end of input.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/result.h"

namespace ombrix::ntriples {

using ReadResult = Expected<size_t, std::string>;

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Copies up to `n` bytes; 0 means the end. After an error the reader is
  // at its end.
  virtual ReadResult read(char* buf, size_t n) = 0;
};

// Opens `path` for the loader; failures are the load's error text
// ("Cannot open {}: {}", "zstd decoder error: {}", and "Read error in {}:
// {}" for a file named as compressed whose content is not).
Expected<std::unique_ptr<ByteReader>, std::string> open_ntriples_input(const std::string& path);

// A reader over an open descriptor (closed when the reader goes).
std::unique_ptr<ByteReader> fd_reader(int fd);

}  // namespace ombrix::ntriples
