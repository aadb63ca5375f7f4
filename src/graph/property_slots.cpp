/*
 * Numbers property keys in order of first appearance, keeping a key vector and a key-to-slot map
 * in step, and looks for a known key before testing capacity so that repeats succeed even when
 * full.
 */
#include "graph/property_slots.h"

#include <string>

namespace ombrix {

namespace {
GraphError layout_full() {
  return GraphError::invalid(
      "a node type can hold at most " + std::to_string(PropertySlots::kMaxKeys) +
      " distinct property names; no slot is left for another one");
}
}  // namespace

Result<PropertySlots> PropertySlots::from_keys(std::vector<InternedKey> keys) {
  PropertySlots s;
  s.slots_.reserve(keys.size());
  for (InternedKey k : keys) {
    if (s.slots_.contains(k)) continue;
    if (s.keys_.size() >= kMaxKeys) return unexpected(layout_full());
    s.slots_.emplace(k, static_cast<uint16_t>(s.keys_.size()));
    s.keys_.push_back(k);
  }
  return s;
}

Result<uint16_t> PropertySlots::slot_or_insert(InternedKey key) {
  if (auto it = slots_.find(key); it != slots_.end()) return it->second;
  if (keys_.size() >= kMaxKeys) return unexpected(layout_full());
  auto slot = static_cast<uint16_t>(keys_.size());
  // With 65,535 keys present the new slot is 65535, the largest uint16_t.
  slots_.emplace(key, slot);
  keys_.push_back(key);
  return slot;
}

}  // namespace ombrix
