// The shapes a record's own properties take: a hash map from key to value,
// (key, value) pairs in the record's order, and the same pairs held the
// compact way a connection record keeps them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "datatypes/values.h"
#include "graph/interned_key.h"

namespace ombrix {

using PropertyMap = absl::flat_hash_map<InternedKey, Value>;
using PropertyPairs = std::vector<std::pair<InternedKey, Value>>;

// A connection's (key, value) pairs in its order: a pointer and two 32-bit
// counts, 16 bytes where a vector takes 24 (a graph holds one per
// connection, most of them with one or two pairs). The reading side is a
// vector's; a list built elsewhere moves in whole.
class EdgePairs {
 public:
  using Pair = std::pair<InternedKey, Value>;
  using value_type = Pair;
  using iterator = Pair*;
  using const_iterator = const Pair*;

  EdgePairs() = default;
  EdgePairs(PropertyPairs pairs);  // NOLINT: a built list moves in
  EdgePairs(const EdgePairs& o) { copy_from(o); }
  EdgePairs(EdgePairs&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  EdgePairs& operator=(const EdgePairs& o) {
    if (this != &o) {
      release();
      copy_from(o);
    }
    return *this;
  }
  EdgePairs& operator=(EdgePairs&& o) noexcept {
    if (this != &o) {
      release();
      data_ = o.data_;
      size_ = o.size_;
      cap_ = o.cap_;
      o.data_ = nullptr;
      o.size_ = o.cap_ = 0;
    }
    return *this;
  }
  ~EdgePairs() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Pair* data() { return data_; }
  const Pair* data() const { return data_; }
  Pair* begin() { return data_; }
  Pair* end() { return data_ + size_; }
  const Pair* begin() const { return data_; }
  const Pair* end() const { return data_ + size_; }
  Pair& operator[](size_t i) { return data_[i]; }
  const Pair& operator[](size_t i) const { return data_[i]; }
  Pair& front() { return data_[0]; }
  const Pair& front() const { return data_[0]; }
  Pair& back() { return data_[size_ - 1]; }
  const Pair& back() const { return data_[size_ - 1]; }
  operator std::span<const Pair>() const { return {data_, size_}; }

  template <class... Args>
  Pair& emplace_back(Args&&... args) {
    if (size_ == cap_) reallocate(cap_ ? size_t{cap_} * 2 : 1);
    Pair* p = std::construct_at(data_ + size_, std::forward<Args>(args)...);
    ++size_;
    return *p;
  }
  void push_back(Pair p) { emplace_back(std::move(p)); }
  // Room for exactly `n` pairs when there is less.
  void reserve(size_t n) {
    if (n > cap_) reallocate(n);
  }
  void clear() { release(); }
  // Removes one pair, the later ones moving up; returns the position after.
  Pair* erase(const Pair* pos);
  // The pairs as a vector, moved out; leaves the list empty.
  PropertyPairs take();
  PropertyPairs to_vector() const { return PropertyPairs(begin(), end()); }

  friend bool operator==(const EdgePairs& a, const EdgePairs& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  void reallocate(size_t cap);
  void copy_from(const EdgePairs& o);
  void release();
  Pair* data_ = nullptr;
  uint32_t size_ = 0, cap_ = 0;
};

}  // namespace ombrix
