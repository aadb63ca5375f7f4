// The graph's cache of parsed WKT texts, shared by every query on the graph
// (and its copies). Bounded: at most kCapacity texts; when full, the quarter
// used least recently is dropped. Thread-safe: lookups take the read lock
// (a hit only stamps the entry's use), inserts the write lock, and parsing
// runs with no lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "graph/core/geometry/geometry.h"

namespace ombrix {

class WktCache {
 public:
  static constexpr size_t kCapacity = 8192;

  explicit WktCache(size_t capacity = kCapacity) : capacity_(capacity < 4 ? 4 : capacity) {}

  // The parsed geometry of `text`, parsing it on a miss. A text that does
  // not parse gives the parser's message and is not cached.
  geo::GeoResult<geo::SharedGeometry> get_or_parse(std::string_view text);
  size_t size() const;

 private:
  struct Entry {
    geo::SharedGeometry geometry;
    std::unique_ptr<std::atomic<uint64_t>> last_use;
  };
  void evict_locked();

  size_t capacity_;
  std::atomic<uint64_t> clock_{0};
  mutable std::shared_mutex mu_;
  absl::flat_hash_map<std::string, Entry> map_;
};

}  // namespace ombrix
