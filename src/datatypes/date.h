// Calendar dates (proleptic Gregorian, no time of day, no time zone).
//
// A Date is stored as year * 512 + ordinal day (1..366), so the plain signed
// 32-bit order of `repr` is chronological order. Years run from -262143 to
// 262142. Day numbers (signed days from 1970-01-01) are the binary form that
// the storage layer keeps.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix {

struct YearMonthDay {
  int32_t year;
  uint32_t month;  // 1..12
  uint32_t day;    // 1..31
};

class Date {
 public:
  static constexpr int32_t kMinYear = -262143;
  static constexpr int32_t kMaxYear = 262142;

  constexpr Date() = default;  // 1970-01-01
  // None for an impossible date or a year out of range.
  static std::optional<Date> from_ymd(int32_t year, uint32_t month, uint32_t day);
  // None when the day number lies outside the supported years.
  static std::optional<Date> from_days(int64_t days_since_epoch);
  static constexpr Date from_repr(int32_t repr) { Date d; d.repr_ = repr; return d; }

  YearMonthDay ymd() const;
  int32_t year() const { return floor_div512(repr_); }
  uint32_t ordinal() const { return uint32_t(repr_ - year() * 512); }
  int32_t days_since_epoch() const;
  constexpr int32_t repr() const { return repr_; }

  friend constexpr auto operator<=>(Date a, Date b) = default;

 private:
  static constexpr int32_t floor_div512(int32_t r) { return r >= 0 ? r / 512 : -((-r + 511) / 512); }
  int32_t repr_ = 1970 * 512 + 1;
};

bool is_leap_year(int32_t year);
uint32_t days_in_month(int32_t year, uint32_t month);
// Days from 1970-01-01 to the given civil date (any valid date).
int64_t days_from_civil(int32_t year, uint32_t month, uint32_t day);
YearMonthDay civil_from_days(int64_t days);

// "2024-03-05"; a year outside 0..9999 with an explicit sign and at least four
// digits ("+10000-01-01", "-0001-12-31"). The stored text form of dates.
std::string format_date(Date d);
// The debug form: four digits for years 0..9999, otherwise a sign and at least
// five digits ("+10000-01-01", "-00001-01-01").
std::string format_date_debug(Date d);
// Parses the stored text form (an optional sign, at least four year digits, a
// two-digit month and day). None when the text is not such a date.
std::optional<Date> parse_date(std::string_view text);

}  // namespace ombrix
