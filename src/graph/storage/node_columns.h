// One stored property of a node type laid out as a column over the type's
// node list, for scans that read that property on every node: integers with
// a mask of the nodes that hold one, or texts as codes into the distinct
// texts, or, for a property no node holds as an integer or a text, floats
// with such a mask. A few bytes a node instead of the whole node record, which is what
// a scan over a million records spends its time reading.
//
// Built by readers on first use, kept by the backend and dropped whole by
// every change to its nodes (see mutations.cpp), so a kept column always
// describes the records as they are. Entries are immutable and shared; a
// reader keeps its entry alive by its reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "graph/interned_key.h"

namespace ombrix {

struct NodePropertyColumn {
  enum class Kind : uint8_t { Int, Text, Float };
  static constexpr uint32_t kAbsent = ~uint32_t{0};

  Kind kind = Kind::Int;
  // The node list the column runs over: entry i describes node (*nodes)[i].
  // Columns built together share it.
  std::shared_ptr<const std::vector<uint32_t>> nodes;
  // Int: present[i] != 0 where ints[i] is the node's stored integer.
  // Float: present[i] != 0 where floats[i] is the node's stored float.
  std::vector<uint8_t> present;
  std::vector<int64_t> ints;
  std::vector<double> floats;
  // Text: the code of the node's stored text in `texts`, kAbsent where the
  // node holds no text. Each distinct text has one code.
  std::vector<uint32_t> codes;
  std::deque<std::string> texts;

};

class NodeColumnCache {
 public:
  using Key = std::pair<InternedKey, InternedKey>;  // (node type, property)

  std::shared_ptr<const NodePropertyColumn> find(Key key) const {
    if (!filled_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }
  // What keep() needs to tell whether the nodes changed since the read that
  // built an entry began.
  uint64_t stamp() const { return changes_.load(std::memory_order_acquire); }
  // Keeps `column` unless the nodes changed since `stamp`; a column already
  // kept under the key stays.
  void keep(Key key, uint64_t stamp, std::shared_ptr<const NodePropertyColumn> column) const {
    std::lock_guard lock(mu_);
    if (changes_.load(std::memory_order_relaxed) != stamp) return;
    map_.try_emplace(key, std::move(column));
    filled_.store(true, std::memory_order_release);
  }
  // Whether a scan already asked for `key` since the last change (and notes
  // this ask otherwise). A column is built on the second ask: a graph
  // written between every two scans would pay each build and never read
  // the column again.
  bool asked_before(Key key, uint64_t stamp) const {
    std::lock_guard lock(mu_);
    auto [it, fresh] = asked_.try_emplace(key, stamp);
    if (fresh || it->second != stamp) {
      it->second = stamp;
      return false;
    }
    return true;
  }
  // Drops one entry (one whose node list no longer matches the type's).
  void forget(Key key) const {
    std::lock_guard lock(mu_);
    map_.erase(key);
  }
  // Every change to the nodes calls this: cheap when nothing is kept.
  void clear() {
    changes_.fetch_add(1, std::memory_order_acq_rel);
    if (!filled_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    map_.clear();
    filled_.store(false, std::memory_order_release);
  }

 private:
  mutable std::atomic<uint64_t> changes_{0};
  mutable std::atomic<bool> filled_{false};
  mutable std::mutex mu_;
  mutable absl::flat_hash_map<Key, std::shared_ptr<const NodePropertyColumn>> map_;
  mutable absl::flat_hash_map<Key, uint64_t> asked_;  // the stamp of each key's last ask
};

}  // namespace ombrix
