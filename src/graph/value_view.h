// ValueView: what a property read gives back, either a reference into the
// record or the column that holds the value, or a value of its own when it
// had to be decoded (a column store's packed cells).
//
// A referring view is valid as long as the record it was read from is not
// changed; an owned one as long as the view lives.
#pragma once

#include <optional>
#include <utility>

#include "datatypes/values.h"

namespace ombrix {

// A property read: a reference to a value held in the record, or an owned
// value read out of a column store.
class ValueView {
 public:
  static ValueView ref(const Value& v) { return ValueView(&v); }
  static ValueView owned(Value v) { return ValueView(std::move(v)); }
  ValueView(const ValueView& o) : ref_(o.ref_), owned_(o.owned_) {}
  ValueView(ValueView&& o) noexcept : ref_(o.ref_), owned_(std::move(o.owned_)) {}
  ValueView& operator=(const ValueView&) = delete;

  const Value& get() const { return ref_ ? *ref_ : *owned_; }
  const Value& operator*() const { return get(); }
  const Value* operator->() const { return &get(); }
  bool is_owned() const { return ref_ == nullptr; }
  Value to_owned() const { return get(); }

 private:
  explicit ValueView(const Value* ref) : ref_(ref) {}
  explicit ValueView(Value&& owned) : owned_(std::move(owned)) {}
  const Value* ref_ = nullptr;
  std::optional<Value> owned_;
};

}  // namespace ombrix
