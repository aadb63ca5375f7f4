// Date operations shared by the temporal features: reading the partial dates
// users type into temporal queries ("2024", "2024-3", "2024-3-5"), the last
// day of the period such a date names, finding a date among the sorted date
// keys of a timeseries, and checking a timeseries resolution name.
//
// Errors are plain message texts: callers turn them into the error of their
// own Python call or Cypher function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "datatypes/date.h"

namespace ombrix {

// How much of a date the user gave; ordered Year < Month < Day.
enum class DatePrecision : uint8_t { Year = 0, Month = 1, Day = 2 };

struct DateQuery {
  Date start;  // the first day of the year, month or day given
  DatePrecision precision = DatePrecision::Day;
};

// Reads "YYYY", "YYYY-M" or "YYYY-M-D" (Unicode white space around it is
// ignored; each number may start with "+"; month and day need not have two
// digits; a year has four digits unless it starts with "+"). Fails with one of:
//   "Invalid date string '{input}'. Expected: 'YYYY', 'YYYY-M', or 'YYYY-M-D'"
//   "Invalid year|month|day '{part}' in date string '{input}'"
//   "Invalid date: year {y} out of range" / "Invalid date: {y}-{m} out of range" /
//   "Invalid date: {y}-{m}-{d} out of range"
// where {input} is the text as given, before trimming.
Expected<DateQuery, std::string> parse_date_query(std::string_view text);

// The last date of the period that `d` starts at the given precision:
// Dec 31 of its year, the last day of its month, or `d` itself. For the
// December of the last supported year (whose following month lies outside
// the date range) the month end is `d` itself.
Date date_period_end(Date d, DatePrecision precision);

struct DateKeySearch {
  bool found = false;
  // When found: the position of the last key equal to the wanted date.
  // Otherwise: where the wanted date would be inserted to keep keys sorted.
  size_t position = 0;
  friend bool operator==(const DateKeySearch&, const DateKeySearch&) = default;
};

// Binary search over ascending (duplicates allowed) timeseries date keys.
DateKeySearch binary_search_date_keys(std::span<const Date> keys, Date wanted);

// Today in the local time zone: the zone TZ names when the tz database
// knows it, else the system zone, else UTC.
Date today_local_date();

// Accepts exactly "year", "month" or "day"; otherwise fails with
// "Unknown timeseries resolution '{}'. Expected: year, month, or day".
Expected<void, std::string> validate_timeseries_resolution(std::string_view resolution);

}  // namespace ombrix
