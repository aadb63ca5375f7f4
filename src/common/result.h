// A value-or-error result, the return type of every fallible engine function.
//
// Errors inside the engine are values, never exceptions. `Expected<T, E>`
// holds either a T or an E; `Expected<void, E>` holds nothing or an E. Code
// propagates failures with OB_TRY / OB_ASSIGN_OR_RETURN. (libstdc++ 12's
// <expected> does not compile under clang, which the sanitizer and fuzzing
// builds use, hence this small type of our own.)
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ombrix {

template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::remove_cvref_t<U>, Expected>)
  Expected(U&& v) : data_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Expected(Unexpected<G> u) : data_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const noexcept { return data_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(data_); }
  const T& value() const& { assert(has_value()); return std::get<0>(data_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(data_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(data_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(data_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> data_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Expected(Unexpected<G> u) : error_(std::move(u.error)) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(!has_value()); return *error_; }
  const E& error() const& { assert(!has_value()); return *error_; }
  E&& error() && { assert(!has_value()); return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace ombrix

#define OB_CONCAT_INNER_(a, b) a##b
#define OB_CONCAT_(a, b) OB_CONCAT_INNER_(a, b)

// Returns the error of `expr` from the enclosing function when it failed.
#define OB_TRY(expr)                                                   \
  do {                                                                 \
    auto&& ob_try_result_ = (expr);                                    \
    if (!ob_try_result_)                                               \
      return ::ombrix::unexpected(std::move(ob_try_result_).error());  \
  } while (0)

// `OB_ASSIGN_OR_RETURN(auto x, f());` declares x from a successful result or
// returns the error from the enclosing function.
#define OB_ASSIGN_OR_RETURN(lhs, expr) \
  OB_ASSIGN_OR_RETURN_IMPL_(OB_CONCAT_(ob_result_, __LINE__), lhs, expr)
#define OB_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)            \
  auto tmp = (expr);                                         \
  if (!tmp) return ::ombrix::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
