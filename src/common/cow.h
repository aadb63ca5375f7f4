// Cow<T>: a shared, reference-counted part of a graph that is copied on the
// first write while other holders still share it.
//
// Holders read through get(); a holder that changes the part calls make_mut(),
// which copies it first when it is shared, so the other holders keep the old
// state. Mutation requires exclusive access to the holder (the graph's own
// exclusive claim); the reference count itself is thread-safe.
#pragma once

#include <memory>
#include <utility>

namespace ombrix {

template <class T>
class Cow {
 public:
  Cow() : p_(std::make_shared<T>()) {}
  explicit Cow(T value) : p_(std::make_shared<T>(std::move(value))) {}
  explicit Cow(std::shared_ptr<T> p) : p_(std::move(p)) {}

  const T& get() const { return *p_; }
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }

  // The part for writing; copies it first when another holder shares it.
  T& make_mut() {
    if (p_.use_count() != 1) p_ = std::make_shared<T>(*p_);
    return *p_;
  }

  bool is_shared() const { return p_.use_count() > 1; }
  bool same_as(const Cow& o) const { return p_ == o.p_; }
  long use_count() const { return p_.use_count(); }

 private:
  std::shared_ptr<T> p_;
};

}  // namespace ombrix
