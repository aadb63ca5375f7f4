/*
 * Hashes statement text and keeps parsed trees in a map guarded by a shared mutex. A hit needs the
 * shared lock alone; a miss parses unlocked, then takes the exclusive lock to evict and store. The
 * map and the queue of keys hold the same keys, so they must change together under that lock.
 */
#include "graph/languages/cypher/parse_cache.h"

#include <mutex>


namespace ombrix::cypher {

namespace {

// b must lie between 1 and 63: a shift by 64 is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

// SipHash with C compression and D finalisation rounds.
template <int C, int D>
uint64_t siphash(std::string_view bytes, uint64_t k0, uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    // Builds the word lowest byte first whatever the host's byte order.
    for (int j = 7; j >= 0; --j) m = (m << 8) | p[i + static_cast<size_t>(j)];
    s.v3 ^= m;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= m;
  }
  // The final word holds the length's low byte on top and the 0 to 7 leftover bytes below: "abc"
  // gives 0x0300000000636261.
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  for (size_t j = 0; i + j < n; ++j) last |= static_cast<uint64_t>(p[i + j]) << (8 * j);
  s.v3 ^= last;
  for (int r = 0; r < C; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int r = 0; r < D; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

uint64_t siphash13(std::string_view bytes, uint64_t k0, uint64_t k1) { return siphash<1, 3>(bytes, k0, k1); }
uint64_t siphash24(std::string_view bytes, uint64_t k0, uint64_t k1) { return siphash<2, 4>(bytes, k0, k1); }

uint64_t parse_cache_key(std::string_view text) {
  std::string bytes(text);
  bytes.push_back(static_cast<char>(0xFF));
  return siphash13(bytes);
}

Expected<Query, GraphError> ParseCache::get_or_parse(std::string_view text, const ParseFn& parse) {
  const uint64_t key = key_(text);
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    // The clone is made under the lock, since another thread could evict the entry once it is
    // released.
    if (it != entries_.end() && it->second.text == text) return it->second.query.clone();
  }
  auto parsed = parse(text);
  if (!parsed) return parsed;
  std::unique_lock lock(mu_);
  // Looked up again because another thread may have stored the key during the parse; then nothing
  // is evicted or queued twice.
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // At capacity 2 with A and B held, C drops A, however recently A was hit.
    if (entries_.size() >= capacity_ && !order_.empty()) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
  }
  // A colliding text takes the slot over: its key keeps its place in line.
  entries_.insert_or_assign(key, Entry{std::string(text), parsed->clone()});
  return parsed;
}

size_t ParseCache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

bool ParseCache::contains(std::string_view text) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(key_(text));
  return it != entries_.end() && it->second.text == text;
}

ParseCache& global_parse_cache() {
  static ParseCache* cache = new ParseCache();  // lives until the process ends
  return *cache;
}

Expected<Query, GraphError> parse_cypher_cached(std::string_view text) {
  static const ParseCache::ParseFn parse = [](std::string_view t) { return parse_cypher(t); };
  return global_parse_cache().get_or_parse(text, parse);
}

}  // namespace ombrix::cypher
