// PropertySlots: the per-node-type layout that numbers property keys.
//
// Compact node records keep one value per slot and column stores one column
// per slot; both share their type's layout through a Cow handle. Keys are only
// ever appended, so a slot number keeps naming the same key for the life of
// the layout and of every copy made from it. A layout holds at most 65,536
// keys (slots 0..65535); adding one more is refused, never wrapped.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/cow.h"
#include "graph/error.h"
#include "graph/interned_key.h"

namespace ombrix {

class PropertySlots {
 public:
  static constexpr size_t kMaxKeys = 65536;
  static constexpr size_t kScanKeys = 8;

  PropertySlots() = default;
  // Slots follow the first occurrence of each key; later duplicates are
  // dropped. Fails when the list holds more than kMaxKeys distinct keys.
  static Result<PropertySlots> from_keys(std::vector<InternedKey> keys);

  // The key's slot, appending the key when new. Fails, leaving the layout
  // unchanged, when the layout is full.
  Result<uint16_t> slot_or_insert(InternedKey key);
  std::optional<uint16_t> slot_of(InternedKey key) const {
    // Most types hold a handful of properties, read on every node: a scan of
    // the few keys beats hashing the key.
    if (keys_.size() <= kScanKeys) {
      for (size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == key) return static_cast<uint16_t>(i);
      return std::nullopt;
    }
    auto it = slots_.find(key);
    if (it == slots_.end()) return std::nullopt;
    return it->second;
  }
  size_t len() const { return keys_.size(); }
  const std::vector<InternedKey>& keys() const { return keys_; }

 private:
  std::vector<InternedKey> keys_;
  absl::flat_hash_map<InternedKey, uint16_t> slots_;
};

using SharedSlots = Cow<PropertySlots>;

}  // namespace ombrix
