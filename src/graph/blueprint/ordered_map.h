// A map from names to values that keeps its names in the order they were
// first inserted. Inserting a name again replaces its value in place, which
// is how blueprint documents treat a key written twice.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"

namespace ombrix::blueprint {

template <class V>
class OrderedMap {
 public:
  struct Entry {
    std::string key;
    V value;
  };

  // Sets `key` to `value`; a new key goes last, a known one keeps its place.
  void insert_or_assign(std::string key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      entries_[it->second].value = std::move(value);
      return;
    }
    index_.emplace(key, entries_.size());
    entries_.push_back(Entry{std::move(key), std::move(value)});
  }

  const V* find(std::string_view key) const {
    auto it = index_.find(absl::string_view(key.data(), key.size()));
    return it == index_.end() ? nullptr : &entries_[it->second].value;
  }
  V* find(std::string_view key) {
    auto it = index_.find(absl::string_view(key.data(), key.size()));
    return it == index_.end() ? nullptr : &entries_[it->second].value;
  }
  bool contains(std::string_view key) const { return index_.contains(absl::string_view(key.data(), key.size())); }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  absl::flat_hash_map<std::string, size_t> index_;
};

}  // namespace ombrix::blueprint
