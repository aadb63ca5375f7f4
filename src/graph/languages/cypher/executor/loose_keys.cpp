/*
 * Builds the probe list by switching on the value's tag: the value itself goes in first, then its
 * equivalents in other numeric kinds or text forms.
 */
#include "graph/languages/cypher/executor/loose_keys.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace ombrix::cypher {
namespace {

constexpr double kTwo53 = 9007199254740992.0;
constexpr int64_t kMaxUniqueId = int64_t{std::numeric_limits<uint32_t>::max()};

}  // namespace

std::optional<std::vector<Value>> loose_equal_keys(const Value& v) {
  std::vector<Value> keys;
  switch (v.tag()) {
    case ValueTag::Null: return keys;
    case ValueTag::Int64: {
      int64_t i = v.as_int64();
      keys.push_back(v);
      // Above 2^53 this cast may round, so 9007199254740993 yields the key 9007199254740992.0.
      keys.push_back(Value::float64(static_cast<double>(i)));
      // Without the range test the cast would wrap, turning 4294967296 into id 0.
      if (i >= 0 && i <= kMaxUniqueId) keys.push_back(Value::unique_id(static_cast<uint32_t>(i)));
      return keys;
    }
    case ValueTag::UniqueId: {
      uint32_t u = v.as_unique_id();
      keys.push_back(v);
      keys.push_back(Value::int64(u));
      keys.push_back(Value::float64(u));
      return keys;
    }
    case ValueTag::Float64: {
      double f = v.as_float64();
      if (std::isnan(f)) return keys;
      keys.push_back(v);
      if (f == 0.0) keys.push_back(Value::float64(-f));  // the other signed zero
      // For an infinity the difference is NaN, which is unequal to 0.0, so it returns here before
      // the magnitude test.
      if (f - std::trunc(f) != 0.0) return keys;         // no integer equals it (infinities too)
      // Must precede the int64 cast, which is undefined for out-of-range doubles.
      if (std::fabs(f) >= kTwo53) return std::nullopt;
      keys.push_back(Value::int64(static_cast<int64_t>(f)));
      if (f >= 0 && f <= static_cast<double>(kMaxUniqueId)) keys.push_back(Value::unique_id(static_cast<uint32_t>(f)));
      return keys;
    }
    case ValueTag::String: {
      const std::string& s = v.as_string();
      keys.push_back(v);
      keys.push_back(Value::string("[\"" + s + "\"]"));
      // Four characters keep the two quotes distinct and size() - 4 from underflowing; ["a"] gives
      // a, and [""] gives the empty text.
      if (s.size() >= 4 && s[0] == '[' && s[1] == '"' && s[s.size() - 2] == '"' && s.back() == ']')
        keys.push_back(Value::string(s.substr(2, s.size() - 4)));
      return keys;
    }
    default: keys.push_back(v); return keys;
  }
}

}  // namespace ombrix::cypher
