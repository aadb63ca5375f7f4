/*
 * Keeps parsed geometries by their WKT text, with a use stamp drawn from one rising counter. A hit
 * only needs the shared lock because its stamp is atomic; a miss parses unlocked, then evicts if
 * needed and stores under the exclusive lock.
 */
#include "graph/core/wkt_cache.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace ombrix {

geo::GeoResult<geo::SharedGeometry> WktCache::get_or_parse(std::string_view text) {
  {
    std::shared_lock lock(mu_);
    auto it = map_.find(absl::string_view(text.data(), text.size()));
    if (it != map_.end()) {
      it->second.last_use->store(clock_.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
      return it->second.geometry;
    }
  }
  OB_ASSIGN_OR_RETURN(geo::Geometry g, geo::parse_wkt(text));
  auto shared = std::make_shared<const geo::ParsedGeometry>(std::move(g));
  std::unique_lock lock(mu_);
  // A text that is already present replaces its own entry, so it needs no room and evicts nothing.
  if (map_.size() >= capacity_ && !map_.contains(absl::string_view(text.data(), text.size()))) evict_locked();
  // Another thread may have parsed the same text meanwhile; the later entry
  // replaces the earlier, equal one.
  Entry e{shared, std::make_unique<std::atomic<uint64_t>>(clock_.fetch_add(1, std::memory_order_relaxed))};
  map_.insert_or_assign(std::string(text), std::move(e));
  return shared;
}

size_t WktCache::size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

void WktCache::evict_locked() {
  std::vector<uint64_t> stamps;
  stamps.reserve(map_.size());
  for (const auto& [text, e] : map_) stamps.push_back(e.last_use->load(std::memory_order_relaxed));
  // With 8192 entries drop is 2048, and the cutoff is the 2048th smallest stamp. Stamps are
  // distinct, so exactly that many entries go.
  const size_t drop = std::max<size_t>(1, map_.size() / 4);
  std::nth_element(stamps.begin(), stamps.begin() + (drop - 1), stamps.end());
  const uint64_t cutoff = stamps[drop - 1];
  absl::erase_if(map_, [&](const auto& kv) { return kv.second.last_use->load(std::memory_order_relaxed) <= cutoff; });
}

}  // namespace ombrix
