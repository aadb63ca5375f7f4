// Calendar arithmetic for Date: the civil <-> day-number conversions use the
// era-based algorithm (400-year eras of 146097 days, the year starting on
// 1 March so that the leap day is the last day of the year), which is exact
// for the whole supported range without any table.
#include "datatypes/date.h"

#include <charconv>
#include <cstdio>

namespace ombrix {

namespace {

constexpr int64_t civil_days(int32_t year, uint32_t month, uint32_t day) {
  int64_t y = int64_t(year) - (month <= 2 ? 1 : 0);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;                                          // [0, 399]
  int64_t mp = month > 2 ? int64_t(month) - 3 : int64_t(month) + 9;     // March = 0
  int64_t doy = (153 * mp + 2) / 5 + int64_t(day) - 1;                  // [0, 365]
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                  // [0, 146096]
  return era * 146097 + doe - 719468;
}

// Days before the first of each month in a common year.
constexpr uint32_t kDaysBeforeMonth[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

uint32_t ordinal_of(int32_t year, uint32_t month, uint32_t day) {
  uint32_t ord = kDaysBeforeMonth[month] + day;
  if (month > 2 && is_leap_year(year)) ++ord;
  return ord;
}

// Day numbers of the first and the last supported date.
constexpr int64_t kMinDays = civil_days(Date::kMinYear, 1, 1);
constexpr int64_t kMaxDays = civil_days(Date::kMaxYear, 12, 31);

// Appends the year with a sign and zero-padded to `min_digits` when it lies
// outside 0..9999, else as four digits.
void append_year(std::string& out, int32_t year, int min_digits) {
  char buf[16];
  int n;
  if (year >= 0 && year <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04d", year);
  } else {
    long long mag = year < 0 ? -static_cast<long long>(year) : year;
    n = std::snprintf(buf, sizeof buf, "%c%0*lld", year < 0 ? '-' : '+', min_digits, mag);
  }
  out.append(buf, static_cast<size_t>(n));
}

std::string format_with(Date d, int min_signed_digits) {
  YearMonthDay ymd = d.ymd();
  std::string out;
  out.reserve(16);
  append_year(out, ymd.year, min_signed_digits);
  char buf[8];
  int n = std::snprintf(buf, sizeof buf, "-%02u-%02u", ymd.month, ymd.day);
  out.append(buf, static_cast<size_t>(n));
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly two digits at `pos`.
bool two_digits(std::string_view s, size_t pos, uint32_t& out) {
  if (pos + 2 > s.size() || !is_digit(s[pos]) || !is_digit(s[pos + 1])) return false;
  out = uint32_t(s[pos] - '0') * 10 + uint32_t(s[pos + 1] - '0');
  return true;
}

}  // namespace

bool is_leap_year(int32_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint32_t days_in_month(int32_t year, uint32_t month) {
  static constexpr uint32_t kLen[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap_year(year)) return 29;
  return kLen[month];
}

int64_t days_from_civil(int32_t year, uint32_t month, uint32_t day) {
  return civil_days(year, month, day);
}

YearMonthDay civil_from_days(int64_t days) {
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;                                       // [0, 146096]
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  uint32_t day = uint32_t(doy - (153 * mp + 2) / 5 + 1);
  uint32_t month = uint32_t(mp < 10 ? mp + 3 : mp - 9);
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return YearMonthDay{int32_t(year), month, day};
}

std::optional<Date> Date::from_ymd(int32_t year, uint32_t month, uint32_t day) {
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  return from_repr(year * 512 + int32_t(ordinal_of(year, month, day)));
}

std::optional<Date> Date::from_days(int64_t days_since_epoch) {
  if (days_since_epoch < kMinDays || days_since_epoch > kMaxDays) return std::nullopt;
  YearMonthDay ymd = civil_from_days(days_since_epoch);
  return from_repr(ymd.year * 512 + int32_t(ordinal_of(ymd.year, ymd.month, ymd.day)));
}

YearMonthDay Date::ymd() const {
  int32_t y = year();
  uint32_t ord = ordinal();
  bool leap = is_leap_year(y);
  uint32_t month = 12;
  while (month > 1) {
    uint32_t before = kDaysBeforeMonth[month] + (leap && month > 2 ? 1 : 0);
    if (ord > before) {
      return YearMonthDay{y, month, ord - before};
    }
    --month;
  }
  return YearMonthDay{y, 1, ord};
}

int32_t Date::days_since_epoch() const {
  YearMonthDay d = ymd();
  return int32_t(days_from_civil(d.year, d.month, d.day));
}

std::string format_date(Date d) { return format_with(d, 4); }

std::string format_date_debug(Date d) { return format_with(d, 5); }

std::optional<Date> parse_date(std::string_view s) {
  size_t pos = 0;
  bool negative = false;
  bool signed_year = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    signed_year = true;
    pos = 1;
  }
  size_t digits_start = pos;
  while (pos < s.size() && is_digit(s[pos])) ++pos;
  size_t ndigits = pos - digits_start;
  // Unsigned years have exactly four digits (0000..9999); a signed year needs
  // at least four. Seven digits already exceed the supported range, the cap
  // only keeps the arithmetic below from overflowing.
  if (ndigits < 4 || (!signed_year && ndigits != 4) || ndigits > 9) return std::nullopt;
  int64_t year = 0;
  std::from_chars(s.data() + digits_start, s.data() + pos, year);
  if (negative) year = -year;
  if (year < Date::kMinYear || year > Date::kMaxYear) return std::nullopt;

  uint32_t month = 0, day = 0;
  if (pos >= s.size() || s[pos] != '-' || !two_digits(s, pos + 1, month)) return std::nullopt;
  pos += 3;
  if (pos >= s.size() || s[pos] != '-' || !two_digits(s, pos + 1, day)) return std::nullopt;
  pos += 3;
  if (pos != s.size()) return std::nullopt;
  return Date::from_ymd(int32_t(year), month, day);
}

}  // namespace ombrix
