/*
 * Turns a path into an in-memory graph or a complete error message. A directory goes straight to
 * the disk-graph loader; a regular file becomes one contiguous span of bytes, read into a buffer
 * when small and mapped when large. Both routes end in the same check of the leading bytes, which
 * picks the parser or a refusal. Buffer and mapping are released when the load returns, so the
 * resulting graph must not point into them.
 */
#include "graph/io/graph_load.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "graph/dir_graph.h"
#include "graph/error.h"
#include "graph/io/disk_dir.h"
#include "graph/io/graph_file.h"

namespace ombrix {

namespace {

constexpr std::string_view kTooSmall = "File is too small to be a valid ombrix file.";
constexpr std::string_view kOldFormat =
    "ombrix .obq file format v3 is not supported by this binary. ombrix 0.10+ uses v4 — the Value enum "
    "gained structured Node / Relationship / Path / List / Map variants, which changes the serialised "
    "property representation. Rebuild your graph from its original source (CSV, DataFrame, dataset loader) "
    "and save again, or downgrade ombrix to the 0.9.x line if you need to read this file.";
constexpr std::string_view kUnrecognized =
    "Unrecognized file format. This file was saved with an older version of ombrix. Please rebuild the "
    "graph with the current version and save again.";

std::string os_error(int err) { return IoError::from_errno(err).message(); }

// Closes the descriptor and releases the mapping on every path out.
struct OpenFile {
  int fd = -1;
  // MAP_FAILED, not null, marks "no mapping", so a failed mmap leaves the destructor nothing to
  // unmap.
  void* map = MAP_FAILED;
  size_t map_len = 0;
  ~OpenFile() {
    if (map != MAP_FAILED) munmap(map, map_len);
    if (fd >= 0) close(fd);
  }
};

Expected<DirGraph, std::string> from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return unexpected(std::string(kTooSmall));
  // The magic is compared before the format byte, so a foreign file whose fourth byte happens to
  // match still gets the unrecognized message.
  if (bytes[0] == kGraphFileMagic[0] && bytes[1] == kGraphFileMagic[1] && bytes[2] == kGraphFileMagic[2]) {
    if (bytes[3] == kGraphFileOldFormat) return unexpected(std::string(kOldFormat));
    if (bytes[3] == kGraphFileFormat) return read_graph_v3(bytes);
  }
  return unexpected(std::string(kUnrecognized));
}

}  // namespace

Expected<DirGraph, std::string> load_graph_path(const fs::Path& path) {
  struct stat st{};
  // A failed stat is not reported here; the open below meets the path again and supplies the
  // error.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return load_disk_dir(path);
  }
  OpenFile f;
  // Opened without blocking: a FIFO or a device would otherwise wait for a
  // writer for ever. Only a regular file is read; O_NONBLOCK does nothing
  // to one.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) return unexpected(os_error(errno));
  // Refills st from the descriptor, since the path may have been replaced after the first stat.
  if (::fstat(f.fd, &st) != 0) return unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode))
    return unexpected(path.string() + ": not a regular file or a directory, so not a saved graph");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max()))
    return unexpected(std::string("memory map length overflows isize"));

  // An empty file takes this branch too and is refused as too small; mmap would reject a zero
  // length.
  if (size < kLoadMapThreshold) {
    std::vector<uint8_t> buf(static_cast<size_t>(size));
    size_t got = 0;
    // One read may deliver less than asked: if 4096 of 10000 bytes arrive, the next call asks for
    // 5904 at offset 4096.
    while (got < buf.size()) {
      ssize_t n = ::read(f.fd, buf.data() + got, buf.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(os_error(errno));
      }
      if (n == 0) break;  // the file shrank meanwhile: read what is there
      got += static_cast<size_t>(n);
    }
    // Drops the zero-filled tail after a short read, so it is not parsed as file content.
    buf.resize(got);
    return from_bytes(buf);
  }
  f.map_len = static_cast<size_t>(size);
  f.map = ::mmap(nullptr, f.map_len, PROT_READ, MAP_PRIVATE, f.fd, 0);
  if (f.map == MAP_FAILED) return unexpected(os_error(errno));
  return from_bytes(std::span<const uint8_t>(static_cast<const uint8_t*>(f.map), f.map_len));
}

Expected<std::shared_ptr<DirGraph>, std::string> load_shared_graph_path(const fs::Path& path) {
  Expected<DirGraph, std::string> graph = load_graph_path(path);
  if (!graph) return unexpected(std::move(graph).error());
  return std::make_shared<DirGraph>(std::move(*graph));
}

}  // namespace ombrix
