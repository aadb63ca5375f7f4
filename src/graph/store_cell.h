// The cell through which the node records of a columnar type share its
// column store, its one-pointer shared handle, and the remap that gives a
// graph copy cells of its own (see schema.h for how records hold them).
//
// The count is atomic: cells are shared and released from any thread; the
// store behind a cell is written only under the graph's exclusive access.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "common/cow.h"
#include "graph/storage/column_store.h"

namespace ombrix {

// A type's store, shared by the graph's column-store entry and every node
// record of the type. The count is intrusive so that a columnar node record
// holds a single pointer (the records are the bulk of a graph's memory).
struct ColumnStoreCell {
  Cow<ColumnStore> store;

  ColumnStoreCell() = default;
  explicit ColumnStoreCell(Cow<ColumnStore> s) : store(std::move(s)) {}
  ColumnStoreCell(const ColumnStoreCell&) = delete;
  ColumnStoreCell& operator=(const ColumnStoreCell&) = delete;

 private:
  friend class SharedStoreCell;
  mutable std::atomic<uint32_t> refs_{0};
};

// Shared ownership of a ColumnStoreCell (one pointer wide).
class SharedStoreCell {
 public:
  SharedStoreCell() = default;
  SharedStoreCell(std::nullptr_t) {}
  SharedStoreCell(const SharedStoreCell& o) : p_(o.p_) { retain(); }
  SharedStoreCell(SharedStoreCell&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  SharedStoreCell& operator=(const SharedStoreCell& o) {
    SharedStoreCell(o).swap(*this);
    return *this;
  }
  SharedStoreCell& operator=(SharedStoreCell&& o) noexcept {
    SharedStoreCell(std::move(o)).swap(*this);
    return *this;
  }
  ~SharedStoreCell() { release(); }

  // A new cell holding `store`.
  static SharedStoreCell make(Cow<ColumnStore> store = Cow<ColumnStore>()) {
    return SharedStoreCell(new ColumnStoreCell(std::move(store)));
  }

  ColumnStoreCell* get() const { return p_; }
  ColumnStoreCell* operator->() const { return p_; }
  ColumnStoreCell& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const SharedStoreCell& a, const SharedStoreCell& b) { return a.p_ == b.p_; }
  void swap(SharedStoreCell& o) noexcept { std::swap(p_, o.p_); }

 private:
  explicit SharedStoreCell(ColumnStoreCell* p) : p_(p) { retain(); }
  void retain() const {
    if (p_) p_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void release() {
    if (p_ && p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
    p_ = nullptr;
  }
  ColumnStoreCell* p_ = nullptr;
};

// Maps the cells of one graph to fresh cells of a copy that share the same
// stores (no store is copied). One remap per graph copy.
class StoreCellRemap {
 public:
  const SharedStoreCell& remap(const SharedStoreCell& cell);

 private:
  absl::flat_hash_map<const ColumnStoreCell*, SharedStoreCell> cells_;
};

}  // namespace ombrix
