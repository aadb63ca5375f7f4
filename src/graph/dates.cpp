#include "graph/dates.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <vector>

#include "date/tz.h"

namespace ombrix {

namespace {

// The UTF-8 encodings of the Unicode White_Space characters.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",                                              // U+0085
    "\xC2\xA0",                                              // U+00A0
    "\xE1\x9A\x80",                                          // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",                                          // U+2000..U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9",                          // U+2028, U+2029
    "\xE2\x80\xAF",                                          // U+202F
    "\xE2\x81\x9F",                                          // U+205F
    "\xE3\x80\x80",                                          // U+3000
};

// Matching whole encodings at either end is enough: UTF-8 is
// self-synchronising, so a complete encoding at the end of valid text is a
// whole code point; invalid bytes never match and stop the trim.
std::string_view trim_white_space(std::string_view s) {
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (std::string_view w : kWhiteSpace) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        again = true;
        break;
      }
    }
  }
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (std::string_view w : kWhiteSpace) {
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        again = true;
        break;
      }
    }
  }
  return s;
}

// A run of decimal digits with an optional leading "+", nothing else, that
// fits in [0, limit].
std::optional<uint64_t> read_decimal(std::string_view s, uint64_t limit) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    if (v > limit) return std::nullopt;  // limit < 2^33, so no wrap
  }
  return v;
}

std::string quoted_part_error(const char* what, std::string_view part, std::string_view input) {
  std::string m = "Invalid ";
  m += what;
  m += " '";
  m += part;
  m += "' in date string '";
  m += input;
  m += "'";
  return m;
}

// The zone named by TZ when the tz database knows it, else the system's
// zone; nullptr when neither can be found (no database, no /etc/localtime).
const date::time_zone* find_local_zone() {
  try {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
      std::string_view name(tz);
      if (name.front() == ':') name.remove_prefix(1);
      try {
        return date::locate_zone(name);
      } catch (const std::exception&) {
        // Not a zone name (a POSIX rule, say): the system zone decides.
      }
    }
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Looked up once per process: a failed lookup throws inside the tz library,
// which is too dear to repeat for every row.
const date::time_zone* local_zone() {
  static const date::time_zone* const zone = find_local_zone();
  return zone;
}

}  // namespace

Expected<DateQuery, std::string> parse_date_query(std::string_view input) {
  std::string_view text = trim_white_space(input);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dash = text.find('-', start);
    if (dash == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, dash - start));
    start = dash + 1;
  }
  if (parts.size() > 3) {
    return unexpected("Invalid date string '" + std::string(input) +
                      "'. Expected: 'YYYY', 'YYYY-M', or 'YYYY-M-D'");
  }

  // A year is written with four digits, or with a "+" before any other
  // count (as dates beyond 9999 are shown): "201507" is no year 201507.
  const bool signed_year = !parts[0].empty() && parts[0][0] == '+';
  auto year = read_decimal(parts[0], uint64_t(std::numeric_limits<int32_t>::max()));
  if (!year || (!signed_year && parts[0].size() != 4)) return unexpected(quoted_part_error("year", parts[0], input));
  uint32_t month = 1, day = 1;
  if (parts.size() >= 2) {
    auto m = read_decimal(parts[1], std::numeric_limits<uint32_t>::max());
    if (!m) return unexpected(quoted_part_error("month", parts[1], input));
    month = uint32_t(*m);
  }
  if (parts.size() == 3) {
    auto d = read_decimal(parts[2], std::numeric_limits<uint32_t>::max());
    if (!d) return unexpected(quoted_part_error("day", parts[2], input));
    day = uint32_t(*d);
  }

  int32_t y = int32_t(*year);
  std::optional<Date> date = Date::from_ymd(y, month, day);
  if (!date) {
    std::string m = "Invalid date: ";
    if (parts.size() == 1) m += "year ";
    m += std::to_string(y);
    if (parts.size() >= 2) m += "-" + std::to_string(month);
    if (parts.size() == 3) m += "-" + std::to_string(day);
    m += " out of range";
    return unexpected(std::move(m));
  }
  auto precision = parts.size() == 1   ? DatePrecision::Year
                   : parts.size() == 2 ? DatePrecision::Month
                                       : DatePrecision::Day;
  return DateQuery{*date, precision};
}

Date date_period_end(Date d, DatePrecision precision) {
  switch (precision) {
    case DatePrecision::Year:
      return *Date::from_ymd(d.year(), 12, 31);
    case DatePrecision::Month: {
      YearMonthDay ymd = d.ymd();
      std::optional<Date> next_first =
          ymd.month == 12 ? Date::from_ymd(ymd.year + 1, 1, 1) : Date::from_ymd(ymd.year, ymd.month + 1, 1);
      if (!next_first) return d;
      return *Date::from_days(int64_t(next_first->days_since_epoch()) - 1);
    }
    case DatePrecision::Day:
      break;
  }
  return d;
}

DateKeySearch binary_search_date_keys(std::span<const Date> keys, Date wanted) {
  // One past the last key not after `wanted`: the insertion point that keeps
  // the keys sorted, and just behind the last equal key when there is one.
  size_t after = size_t(std::upper_bound(keys.begin(), keys.end(), wanted) - keys.begin());
  if (after > 0 && keys[after - 1] == wanted) return DateKeySearch{true, after - 1};
  return DateKeySearch{false, after};
}

Expected<void, std::string> validate_timeseries_resolution(std::string_view resolution) {
  if (resolution == "year" || resolution == "month" || resolution == "day") return {};
  return unexpected("Unknown timeseries resolution '" + std::string(resolution) +
                    "'. Expected: year, month, or day");
}

Date today_local_date() {
  const auto now = std::chrono::system_clock::now();
  int64_t days = std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
  if (const date::time_zone* zone = local_zone()) {
    try {
      const auto local = date::make_zoned(zone, now).get_local_time();
      days = date::floor<date::days>(local).time_since_epoch().count();
    } catch (const std::exception&) {
      // Keep the UTC date.
    }
  }
  return Date::from_days(days).value_or(Date());
}


}  // namespace ombrix
