// is_alternative<T, V>: whether T is one of the alternatives of the
// std::variant V, checked on the type alone. Variant owners use it to
// constrain a converting constructor, which then cannot recurse through the
// owner's own constructors (as std::is_constructible on the variant could
// while the owner is still incomplete).
#pragma once

#include <type_traits>
#include <variant>

namespace ombrix {

template <class T, class V>
struct is_alternative : std::false_type {};
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

}  // namespace ombrix
