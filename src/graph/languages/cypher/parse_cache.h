// The process-wide cache of parsed Cypher statements.
//
// Applications send the same text again and again; a hit skips tokenizing
// and parsing and hands out a deep copy of the stored tree, which the caller
// may change freely. Entries are keyed by the SipHash-1-3 digest of the text,
// and a hit is confirmed against the stored text, so two texts whose digests
// collide never serve each other's statement. Eviction is first-in
// first-out by first insertion; failures are never cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "common/result.h"
#include "graph/error.h"
#include "graph/languages/cypher/parser/mod.h"

namespace ombrix::cypher {

inline constexpr size_t kParseCacheCapacity = 256;

// SipHash-1-3 of `bytes` with the 128-bit key (k0, k1).
uint64_t siphash13(std::string_view bytes, uint64_t k0 = 0, uint64_t k1 = 0);
// The same construction with 2 and 4 rounds (checked against published vectors).
uint64_t siphash24(std::string_view bytes, uint64_t k0 = 0, uint64_t k1 = 0);
// The cache key of a text: SipHash-1-3 with a zero key over its UTF-8 bytes
// followed by one 0xFF byte.
uint64_t parse_cache_key(std::string_view text);

class ParseCache {
 public:
  using ParseFn = std::function<Expected<Query, GraphError>(std::string_view)>;

  using KeyFn = uint64_t (*)(std::string_view);

  // `key` is replaceable so that tests can force digest collisions.
  explicit ParseCache(size_t capacity = kParseCacheCapacity, KeyFn key = parse_cache_key)
      : capacity_(capacity), key_(key) {
    entries_.reserve(capacity);
  }

  // The caller's own copy of the parsed text: from the cache when the text
  // is held, else parsed by `parse` (outside any lock) and stored.
  Expected<Query, GraphError> get_or_parse(std::string_view text, const ParseFn& parse);

  size_t size() const;
  bool contains(std::string_view text) const;

 private:
  struct Entry {
    std::string text;
    Query query;
  };
  size_t capacity_;
  KeyFn key_;
  mutable std::shared_mutex mu_;
  absl::flat_hash_map<uint64_t, Entry> entries_;
  std::deque<uint64_t> order_;
};

// The one cache of the process, created on first use.
ParseCache& global_parse_cache();

// parse_cypher through the process-wide cache: every Cypher entry point
// parses this way and gets its own copy to change.
Expected<Query, GraphError> parse_cypher_cached(std::string_view text);

}  // namespace ombrix::cypher
